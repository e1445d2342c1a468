/*
 * Adds the inner ContentInfo to what DigestedData already handles, placing it between the base's
 * head and digest when counting, writing and reading. Both decode entry points share decodeWith
 * and differ only in how the inner content is read.
 */
#include "PKCS7DigestedData.h"

#include "BerFrame.h"
#include "Buffer.h"
#include "ContentInfo.h"
#include "ownedCopy.h"

PKCS7DigestedData::PKCS7DigestedData() : DigestedData(0) {}

// The base copies its own fields; contentInfo needs cloneOf because a unique_ptr cannot be copied.
PKCS7DigestedData::PKCS7DigestedData(const PKCS7DigestedData& other)
    : DigestedData(other), contentInfo(cloneOf(other.contentInfo)) {}

PKCS7DigestedData::~PKCS7DigestedData() = default;

PKCS7DigestedData* PKCS7DigestedData::clone() const {
    return new PKCS7DigestedData(*this);
}

ContentInfo* PKCS7DigestedData::getContentInfo() const {
    return cloneOf(contentInfo);
}

void PKCS7DigestedData::setContentInfo(const ContentInfo* value) {
    keepCopy(&contentInfo, value);
}

uint32_t PKCS7DigestedData::contentLength(Buffer* b) const {
    return headLength(b) + (contentInfo ? contentInfo->encodedLength(b) : 0) + digestLength(b);
}

uint32_t PKCS7DigestedData::encodedLength(Buffer* b) const {
    return b->sequenceEncodedLength(contentLength(b));
}

void PKCS7DigestedData::encode(Buffer* b) const {
    b->writeSequenceHeader(contentLength(b));
    encodeHead(b);
    if (contentInfo)
        contentInfo->encode(b);
    encodeDigest(b);
}

int PKCS7DigestedData::decode(Buffer* b) {
    return decodeWith(b, false);
}

int PKCS7DigestedData::decodeInPlace(Buffer* b) {
    return decodeWith(b, true);
}

int PKCS7DigestedData::decodeWith(Buffer* b, bool inPlace) {
    contentInfo.reset(new ContentInfo());
    // decodeHead fills the frame and decodeDigest takes it to finish the same SEQUENCE, so the two
    // calls belong together.
    BerFrame frame;
    if (!decodeHead(b, &frame))
        return 0;
    int inner = inPlace ? contentInfo->decodeInPlace(b) : contentInfo->decode(b);
    // Any result but 1 goes to the caller unchanged, which keeps a 2 distinct from a failure, and
    // the digest is not read.
    if (inner != 1)
        return inner;
    return decodeDigest(b, frame);
}
