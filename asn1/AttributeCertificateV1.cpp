/*
 * Supplies the clone and the signature check for the older form of attribute certificate, passing
 * both to the SignedStructure base, as its counterpart for the newer form does.
 */
#include "AttributeCertificateV1.h"

AttributeCertificateV1::AttributeCertificateV1() = default;

AttributeCertificateV1::~AttributeCertificateV1() = default;

AttributeCertificateV1* AttributeCertificateV1::clone() const {
    auto* copy = new AttributeCertificateV1();
    copyInto(copy, Received::drop);
    return copy;
}

unsigned char AttributeCertificateV1::verifySignature(CryptoDevice* device,
                                                      const SubjectPublicKeyInfo* issuerKey) {
    return verifyOverDigest(device, issuerKey, false);
}
