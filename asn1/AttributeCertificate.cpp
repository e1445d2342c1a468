/*
 * Supplies the clone and the signature check of a signed attribute certificate, leaving the work
 * of both to the SignedStructure base, which holds the body being copied.
 */
#include "AttributeCertificate.h"

AttributeCertificate::AttributeCertificate() = default;

AttributeCertificate::~AttributeCertificate() = default;

AttributeCertificate* AttributeCertificate::clone() const {
    auto* copy = new AttributeCertificate();
    copyInto(copy, Received::drop);
    return copy;
}

unsigned char AttributeCertificate::verifySignature(CryptoDevice* device,
                                                    const SubjectPublicKeyInfo* issuerKey) {
    return verifyOverDigest(device, issuerKey, false);
}
