// ESS IssuerSerial ::= SEQUENCE { issuer GeneralNames, serialNumber CertificateSerialNumber }: the
// certificate a signing-certificate attribute names. It is the RFC 3281 structure, so an
// issuerUID, when one follows, is read and written back too.
#pragma once

#include "AttCertIssuerSerial.h"

class IssuerSerial : public AttCertIssuerSerial {
public:
    IssuerSerial();
    ~IssuerSerial();

    IssuerSerial* clone() const;
    void setSerialNumber(const BigInteger& value) { setSerial(value); }
    void setSerialNumber(unsigned long value) { setSerialWord(value); }
    BigInteger getSerialNumber() const { return getSerial(); }
    // New text (delete[]) in radix 16 or 10; null for any other radix.
    char* getSerialNumberText(int radix) const { return getSerialText(radix); }
};
