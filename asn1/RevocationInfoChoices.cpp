/*
 * Builds the set empty or from one element, on top of CmsList.
 */
#include "RevocationInfoChoices.h"

RevocationInfoChoices::RevocationInfoChoices() = default;

RevocationInfoChoices::RevocationInfoChoices(const RevocationInfoChoice* element)
    : CmsList(element) {}

RevocationInfoChoices::~RevocationInfoChoices() = default;
