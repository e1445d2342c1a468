/*
 * Defines the constructors and destructor of the certificate set; its list behaviour comes from
 * the CmsList base.
 */
#include "ExtendedCertificatesAndCertificates.h"

ExtendedCertificatesAndCertificates::ExtendedCertificatesAndCertificates() = default;

ExtendedCertificatesAndCertificates::ExtendedCertificatesAndCertificates(
    const ExtendedCertificateOrCertificate* element)
    : CmsList(element) {}

ExtendedCertificatesAndCertificates::~ExtendedCertificatesAndCertificates() = default;
