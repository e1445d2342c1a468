/*
 * Builds the list empty or from one entry, and decodes it with decodeDefinite under tag 0x30.
 */
#include "RevokedCertificates.h"

RevokedCertificates::RevokedCertificates() = default;

RevokedCertificates::RevokedCertificates(const RevokedCertificate* element) : PkiList(element) {}

RevokedCertificates::~RevokedCertificates() = default;

int RevokedCertificates::decode(Buffer* b) {
    return decodeDefinite(b, 0x30);
}
