/*
 * Gives a revocation list its deep copy and two signature checks, handing the work to the helpers
 * inherited from SignedStructure: one check goes over a digest, the other over the encoding of a
 * body the caller passes.
 */
#include "CertificateList.h"

CertificateList::CertificateList() = default;

CertificateList::~CertificateList() = default;

CertificateList* CertificateList::clone() const {
    auto* copy = new CertificateList();
    copyInto(copy, Received::copy);
    return copy;
}

unsigned char CertificateList::verifySignature(CryptoDevice* device,
                                               const SubjectPublicKeyInfo* issuerKey) {
    return verifyOverDigest(device, issuerKey, false);
}

unsigned char CertificateList::verifySignatureOverData(
    CryptoDevice* device, const TBSCertList* signedBody,
    const SubjectPublicKeyInfo* issuerKey) const {
    return verifyOverEncoding(device, signedBody, issuerKey);
}
