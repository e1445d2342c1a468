/*
 * Supplies the parts of a signed certificate-plus-attributes pair that are not inline: a copy made
 * without the received body, and signature checking handed on to SignedStructure.
 */
#include "ExtendedCertificate.h"

ExtendedCertificate::ExtendedCertificate() = default;

ExtendedCertificate::~ExtendedCertificate() = default;

ExtendedCertificate* ExtendedCertificate::clone() const {
    auto* copy = new ExtendedCertificate();
    copyInto(copy, Received::drop);
    return copy;
}

unsigned char ExtendedCertificate::verifySignature(CryptoDevice* device,
                                                   const SubjectPublicKeyInfo* issuerKey) {
    return verifyOverDigest(device, issuerKey, false);
}
