// PKCS#7 ExtendedCertificatesAndCertificates ::= SET OF ExtendedCertificateOrCertificate; signed
// data carries it under [0] IMPLICIT.
#pragma once

#include "CmsList.h"
#include "ExtendedCertificateOrCertificate.h"

class ExtendedCertificatesAndCertificates
    : public CmsList<ExtendedCertificatesAndCertificates, ExtendedCertificateOrCertificate, 0x31> {
public:
    ExtendedCertificatesAndCertificates();
    explicit ExtendedCertificatesAndCertificates(const ExtendedCertificateOrCertificate* element);
    ~ExtendedCertificatesAndCertificates();
};
