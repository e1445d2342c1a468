// The revoked-certificate entries of a CRL, SEQUENCE OF RevokedCertificate; a CRL may hold
// hundreds of thousands of them.
#pragma once

#include "PkiList.h"
#include "RevokedCertificate.h"

class RevokedCertificates : public PkiList<RevokedCertificates, RevokedCertificate, 0x30> {
public:
    RevokedCertificates();
    explicit RevokedCertificates(const RevokedCertificate* element);
    ~RevokedCertificates();

    int decode(Buffer* b);
};
