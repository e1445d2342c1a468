// Certificates ::= SEQUENCE OF Certificate: the engine's store of trusted authorities and the
// certificates that OCSP messages carry.
#pragma once

#include "Certificate.h"
#include "PkiList.h"

class Certificates : public PkiList<Certificates, Certificate, 0x30> {
public:
    Certificates();
    explicit Certificates(const Certificate* element);
    ~Certificates();

    int decode(Buffer* b);
    // The certificates inside a header whose tag octet must be the given one.
    int decodeTagged(unsigned char tag, Buffer* b);
};
