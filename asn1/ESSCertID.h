// RFC 2634 ESSCertID ::= SEQUENCE { certHash OCTET STRING (SHA-1 of the certificate), issuerSerial
// IssuerSerial OPTIONAL }. Either length form is read; DER is written.
#pragma once

#include "ESSCertIDCore.h"

class ESSCertID : public ESSCertIDCore {
public:
    ESSCertID();
    ~ESSCertID();

    ESSCertID* clone() const;
    uint32_t encodedLength(Buffer* b) const;
    void encode(Buffer* b) const;
    int decode(Buffer* b);

private:
    ESSCertID(const ESSCertID& other);
};
