/*
 * Encodes and decodes a CMS SignedData whose head and tail are handled by the base class, while
 * this class owns the content, certificates, CRLs and signer infos. Encoding counts the parts
 * first and then writes them in the same order. Decoding clears the old state, reads head and
 * content, then takes the optional certificates by their tag and leaves the CRLs and signers to
 * the base class. Getters and setters pass copies, so a caller's object is never shared.
 */
#include "CMSSignedData.h"

#include "CertificateSet.h"
#include "EncapsulatedContentInfo.h"
#include "RevocationInfoChoices.h"
#include "SignerInfos.h"
#include "ownedCopy.h"

CMSSignedData::CMSSignedData() : SignedData(4) {}

CMSSignedData::CMSSignedData(int32_t version) : SignedData(version) {}

CMSSignedData::CMSSignedData(const CMSSignedData& other)
    : SignedData(other),
      encapContentInfo(cloneOf(other.encapContentInfo)),
      certificates(cloneOf(other.certificates)),
      crls(cloneOf(other.crls)),
      signerInfos(cloneOf(other.signerInfos)) {}

CMSSignedData::~CMSSignedData() = default;

CMSSignedData* CMSSignedData::clone() const {
    return new CMSSignedData(*this);
}

EncapsulatedContentInfo* CMSSignedData::getEncapContentInfo() const {
    return cloneOf(encapContentInfo);
}

void CMSSignedData::setEncapContentInfo(const EncapsulatedContentInfo* value) {
    keepCopy(&encapContentInfo, value);
}

CertificateSet* CMSSignedData::getCertificates() const {
    return cloneOf(certificates);
}

void CMSSignedData::setCertificates(const CertificateSet* list) {
    keepCopy(&certificates, list);
}

RevocationInfoChoices* CMSSignedData::getCrls() const {
    return cloneOf(crls);
}

void CMSSignedData::setCrls(const RevocationInfoChoices* list) {
    keepCopy(&crls, list);
}

SignerInfos* CMSSignedData::getSignerInfos() const {
    return cloneOf(signerInfos);
}

void CMSSignedData::setSignerInfos(const SignerInfos* list) {
    keepCopy(&signerInfos, list);
}

// Must stay in step with encode: tailLength gets the same three pointers as encodeTail, nulls
// included, and an absent content counts as 0.
uint32_t CMSSignedData::contentLength(Buffer* b) const {
    return headLength(b) + (encapContentInfo ? encapContentInfo->encodedLength(b) : 0) +
           tailLength(b, certificates.get(), crls.get(), signerInfos.get());
}

uint32_t CMSSignedData::encodedLength(Buffer* b) const {
    return b->sequenceEncodedLength(contentLength(b));
}

void CMSSignedData::encode(Buffer* b) const {
    b->writeSequenceHeader(contentLength(b));
    encodeHead(b);
    if (encapContentInfo)
        encapContentInfo->encode(b);
    encodeTail(b, certificates.get(), crls.get(), signerInfos.get());
}

int CMSSignedData::decode(Buffer* b) {
    return decodeWith(b, false);
}

int CMSSignedData::decodeInPlace(Buffer* b) {
    return decodeWith(b, true);
}

int CMSSignedData::decodeCertificates(Buffer* b, bool inPlace) {
    certificates.reset(new CertificateSet());
    // Remembered because a failed first attempt may already have read past the tag.
    uint32_t start = b->getPosition();
    if (inPlace ? certificates->decodeTaggedInPlace(tagCertificates, b)
                : certificates->decodeTagged(tagCertificates, b))
        return 1;
    // The second attempt starts again at the [0] tag. In the IMPLICIT form the certificates follow
    // the A0 header directly; in the EXPLICIT form a whole SET (31 ...) stands inside it, so the
    // outer tag is opened as a frame, the set is read with its own tag, and the frame is closed.
    b->setPosition(start);
    BerFrame explicitTag;
    return explicitTag.open(b, tagCertificates) &&
                   (inPlace ? certificates->decodeInPlace(b) : certificates->decode(b)) &&
                   explicitTag.close(b)
               ? 1
               : 0;
}

int CMSSignedData::decodeWith(Buffer* b, bool inPlace) {
    encapContentInfo.reset(new EncapsulatedContentInfo());
    // The optional fields are cleared so that one absent from this input does not survive from an
    // earlier decode.
    certificates.reset();
    crls.reset();
    signerInfos.reset();
    BerFrame frame;
    if (!decodeHead(b, &frame) ||
        !(inPlace ? encapContentInfo->decodeInPlace(b) : encapContentInfo->decode(b)))
        return 0;
    // Taken before the tag is looked at, so that certificatesFailure gets the position where the
    // certificates began.
    const uint32_t certificatesStart = b->getPosition();
    // Another tag here means the certificates are absent, which is no error: the member stays null
    // and reading goes on with the CRLs.
    if (frame.nextTag(b) == tagCertificates && !decodeCertificates(b, inPlace)) {
        // Drops the partly read set, so that a failed read leaves no certificates to peek at.
        certificates.reset();
        return certificatesFailure(b, certificatesStart);
    }
    return decodeCrls(b, frame, inPlace, &crls) ? decodeSigners(b, frame, &signerInfos) : 0;
}
