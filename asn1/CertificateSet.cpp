/*
 * Supplies the constructors and destructor of a list inheriting its decoding.
 */
#include "CertificateSet.h"

CertificateSet::CertificateSet() = default;

CertificateSet::CertificateSet(const CertificateChoices* element) : CmsList(element) {}

CertificateSet::~CertificateSet() = default;
