/*
 * Defines construction and destruction only; the list behaviour comes from CmsList.
 */
#include "SignerInfos.h"

SignerInfos::SignerInfos() = default;

SignerInfos::SignerInfos(const SignerInfo* element) : CmsList(element) {}

SignerInfos::~SignerInfos() = default;
