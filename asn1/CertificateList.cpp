#include "CertificateList.h"

#include "AlgorithmIdentifier.h"
#include "BitString.h"
#include "Buffer.h"
#include "TBSCertList.h"
#include "derElement.h"
#include "ownedCopy.h"

namespace {
constexpr unsigned char tagSequence = 0x30;
}

CertificateList::CertificateList() = default;

CertificateList::~CertificateList() = default;

CertificateList* CertificateList::clone() const {
    auto* copy = new CertificateList();
    copy->setTbsCertList(tbsCertList.get());
    copy->setSignatureAlgorithm(signatureAlgorithm.get());
    copy->setSignature(signature.get());
    return copy;
}

TBSCertList* CertificateList::getTbsCertList() const {
    return cloneOf(tbsCertList);
}

void CertificateList::setTbsCertList(const TBSCertList* body) {
    keepCopy(&tbsCertList, body);
}

TBSCertList* CertificateList::releaseTbsCertList() {
    return tbsCertList.release();
}

AlgorithmIdentifier* CertificateList::getSignatureAlgorithm() const {
    return cloneOf(signatureAlgorithm);
}

void CertificateList::setSignatureAlgorithm(const AlgorithmIdentifier* algorithm) {
    keepCopy(&signatureAlgorithm, algorithm);
}

BitString* CertificateList::getSignature() const {
    return cloneOf(signature);
}

void CertificateList::setSignature(const BitString* value) {
    keepCopy(&signature, value);
}

uint32_t CertificateList::contentLength(Buffer* b) const {
    return (tbsCertList ? tbsCertList->encodedLength(b) : 0) +
           (signatureAlgorithm ? signatureAlgorithm->encodedLength(b) : 0) +
           (signature ? signature->encodedLength(b) : 0);
}

uint32_t CertificateList::encodedLength(Buffer* b) const {
    return b->sequenceEncodedLength(contentLength(b));
}

void CertificateList::encode(Buffer* b) const {
    b->writeSequenceHeader(contentLength(b));
    if (tbsCertList)
        tbsCertList->encode(b);
    if (signatureAlgorithm)
        signatureAlgorithm->encode(b);
    if (signature)
        signature->encode(b);
}

int CertificateList::decode(Buffer* b) {
    uint32_t end;
    if (!readElementHeader(b, tagSequence, &end))
        return 0;
    tbsCertList.reset(new TBSCertList());
    signatureAlgorithm.reset(new AlgorithmIdentifier());
    signature.reset(new BitString());
    return tbsCertList->decode(b) && signatureAlgorithm->decode(b) && signature->decode(b) &&
                   b->getPosition() == end
               ? 1
               : 0;
}
