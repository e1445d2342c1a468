/*
 * Reads revocation lists so that the CRLs also keep the digest of their bodies; the untagged entry
 * point only supplies the SET tag 0x31 to the tagged one.
 */
#include "CertificateRevocationLists.h"

#include "SecureBuffer.h"

CertificateRevocationLists::CertificateRevocationLists() = default;

CertificateRevocationLists::CertificateRevocationLists(const CertificateList* element)
    : CmsList(element) {}

CertificateRevocationLists::~CertificateRevocationLists() = default;

int CertificateRevocationLists::decodeWithTbsDigest(SecureBuffer* b) {
    return decodeTaggedWithTbsDigest(0x31, b);
}

int CertificateRevocationLists::decodeTaggedWithTbsDigest(unsigned char tag, SecureBuffer* b) {
    // The list code walks the elements and passes in the CRL alone, so the lambda brings the
    // buffer along.
    return decodeEitherFormWith(b, tag,
                                [b](CertificateList* crl) { return crl->decodeWithTbsDigest(b); });
}
