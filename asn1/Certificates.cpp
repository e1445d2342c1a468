/*
 * Decodes a certificate list in definite form only, under the SEQUENCE tag or one the caller
 * names.
 */
#include "Certificates.h"

Certificates::Certificates() = default;

Certificates::Certificates(const Certificate* element) : PkiList(element) {}

Certificates::~Certificates() = default;

int Certificates::decode(Buffer* b) {
    return decodeDefinite(b, 0x30);
}

int Certificates::decodeTagged(unsigned char tag, Buffer* b) {
    return decodeDefinite(b, tag);
}
