/*
 * Holds, copies and converts PKCS#7 SignedData, adding the content, certificates, revocation data
 * and signers to the head that SignedData handles. The [1] field has two possible holders, crls
 * and revocationInfo, and at most one is set: the setters clear the other, and decoding falls back
 * to the second only after dropping the first. Both decode entry points run decodeWith, which
 * reads the fields in encoding order and passes one BerFrame along to track the outer SEQUENCE.
 */
#include "PKCS7SignedData.h"

#include "CertificateRevocationLists.h"
#include "ContentInfo.h"
#include "ExtendedCertificatesAndCertificates.h"
#include "PKCS7SignerInfos.h"
#include "RevocationInfoChoices.h"
#include "ownedCopy.h"

PKCS7SignedData::PKCS7SignedData() : SignedData(1) {}

// Each member is cloned, so a copy can be changed or destroyed without touching the original.
PKCS7SignedData::PKCS7SignedData(const PKCS7SignedData& other)
    : SignedData(other),
      contentInfo(cloneOf(other.contentInfo)),
      certificates(cloneOf(other.certificates)),
      crls(cloneOf(other.crls)),
      revocationInfo(cloneOf(other.revocationInfo)),
      signerInfos(cloneOf(other.signerInfos)) {}

PKCS7SignedData::~PKCS7SignedData() = default;

PKCS7SignedData* PKCS7SignedData::clone() const {
    return new PKCS7SignedData(*this);
}

ContentInfo* PKCS7SignedData::getContentInfo() const {
    return cloneOf(contentInfo);
}

void PKCS7SignedData::setContentInfo(const ContentInfo* value) {
    keepCopy(&contentInfo, value);
}

ExtendedCertificatesAndCertificates* PKCS7SignedData::getCertificates() const {
    return cloneOf(certificates);
}

void PKCS7SignedData::setCertificates(const ExtendedCertificatesAndCertificates* list) {
    keepCopy(&certificates, list);
}

CertificateRevocationLists* PKCS7SignedData::getCrls() const {
    return cloneOf(crls);
}

// The other holder is cleared even when list is null, so setCrls(nullptr) leaves no [1] field at
// all. setRevocationInfo does the same the other way round.
void PKCS7SignedData::setCrls(const CertificateRevocationLists* list) {
    keepCopy(&crls, list);
    revocationInfo.reset();
}

RevocationInfoChoices* PKCS7SignedData::getRevocationInfo() const {
    return cloneOf(revocationInfo);
}

void PKCS7SignedData::setRevocationInfo(const RevocationInfoChoices* list) {
    keepCopy(&revocationInfo, list);
    crls.reset();
}

PKCS7SignerInfos* PKCS7SignedData::getSignerInfos() const {
    return cloneOf(signerInfos);
}

void PKCS7SignedData::setSignerInfos(const PKCS7SignerInfos* list) {
    keepCopy(&signerInfos, list);
}

// Adding both revocation holders does not count [1] twice, because at most one of them is set.
uint32_t PKCS7SignedData::contentLength(Buffer* b) const {
    return headLength(b) + (contentInfo ? contentInfo->encodedLength(b) : 0) +
           tailLength(b, certificates.get(), crls.get(), signerInfos.get()) +
           (revocationInfo ? revocationInfo->encodedLength(b) : 0);
}

uint32_t PKCS7SignedData::encodedLength(Buffer* b) const {
    return b->sequenceEncodedLength(contentLength(b));
}

void PKCS7SignedData::encode(Buffer* b) const {
    b->writeSequenceHeader(contentLength(b));
    encodeHead(b);
    if (contentInfo)
        contentInfo->encode(b);
    if (certificates)
        certificates->encodeTagged(tagCertificates, b);
    // Both holders are written under the same tag, so a reader can tell them apart only by the
    // content.
    if (crls)
        crls->encodeTagged(tagCrls, b);
    else if (revocationInfo)
        revocationInfo->encodeTagged(tagCrls, b);
    if (signerInfos)
        signerInfos->encode(b);
}

int PKCS7SignedData::decode(Buffer* b) {
    return decodeWith(b, false);
}

int PKCS7SignedData::decodeInPlace(Buffer* b) {
    return decodeWith(b, true);
}

int PKCS7SignedData::decodeWith(Buffer* b, bool inPlace) {
    // Everything is reset before reading, so that optional fields missing from this input do not
    // keep values from an earlier decode.
    contentInfo.reset(new ContentInfo());
    certificates.reset();
    crls.reset();
    revocationInfo.reset();
    signerInfos.reset();
    BerFrame frame;
    if (!decodeHead(b, &frame))
        return 0;
    // After a 2 the position is inside the inner content: nothing more is read.
    int inner = contentInfo->decodeSignedContent(b, inPlace);
    // On this path certificates, crls, revocationInfo and signerInfos are still null from the
    // resets above.
    if (inner != 1)
        return inner;
    if (frame.nextTag(b) == tagCertificates) {
        // Remembered because a failed decode may leave the position somewhere inside the field,
        // while certificatesFailure is given where it began.
        const uint32_t start = b->getPosition();
        certificates.reset(new ExtendedCertificatesAndCertificates());
        if (!(inPlace ? certificates->decodeTaggedInPlace(tagCertificates, b)
                      : certificates->decodeTagged(tagCertificates, b))) {
            // A partly read list is dropped, so certificates is null after this failure.
            certificates.reset();
            return certificatesFailure(b, start);
        }
    }
    // The signers are read only once the revocation field has been dealt with, as they follow it
    // in the encoding.
    return decodeRevocationLists(b, frame, inPlace) ? decodeSigners(b, frame, &signerInfos) : 0;
}

// Tries the field as plain CRLs first and, if that fails, reads the same bytes again as
// revocation-info choices. A [1] holding an OCSP response takes the second way.
int PKCS7SignedData::decodeRevocationLists(Buffer* b, const BerFrame& frame, bool inPlace) {
    const uint32_t start = b->getPosition();
    if (decodeCrls(b, frame, inPlace, &crls))
        return 1;
    crls.reset();
    // Without going back to start, the second attempt would begin wherever the first one stopped.
    b->setPosition(start);
    return decodeCrls(b, frame, inPlace, &revocationInfo);
}
