/*
 * Encodes and decodes a CMS DigestedData by putting the encapsulated content between the parts its
 * base class handles: the head first, then the content, then the digest. The length count and the
 * writer go through the same three parts in the same order, and both decode entry points share one
 * routine. The object owns its content, so the getter and setter pass copies.
 */
#include "CMSDigestedData.h"

#include "BerFrame.h"
#include "Buffer.h"
#include "EncapsulatedContentInfo.h"
#include "ownedCopy.h"

CMSDigestedData::CMSDigestedData() : DigestedData(4) {}

CMSDigestedData::CMSDigestedData(const CMSDigestedData& other)
    : DigestedData(other), encapContentInfo(cloneOf(other.encapContentInfo)) {}

CMSDigestedData::~CMSDigestedData() = default;

CMSDigestedData* CMSDigestedData::clone() const {
    return new CMSDigestedData(*this);
}

EncapsulatedContentInfo* CMSDigestedData::getEncapContentInfo() const {
    return cloneOf(encapContentInfo);
}

void CMSDigestedData::setEncapContentInfo(const EncapsulatedContentInfo* value) {
    keepCopy(&encapContentInfo, value);
}

uint32_t CMSDigestedData::contentLength(Buffer* b) const {
    return headLength(b) + (encapContentInfo ? encapContentInfo->encodedLength(b) : 0) +
           digestLength(b);
}

uint32_t CMSDigestedData::encodedLength(Buffer* b) const {
    return b->sequenceEncodedLength(contentLength(b));
}

// The header carries the content length, so contentLength must count exactly what the following
// calls write, including nothing for an absent content.
void CMSDigestedData::encode(Buffer* b) const {
    b->writeSequenceHeader(contentLength(b));
    encodeHead(b);
    if (encapContentInfo)
        encapContentInfo->encode(b);
    encodeDigest(b);
}

int CMSDigestedData::decode(Buffer* b) {
    return decodeWith(b, false);
}

int CMSDigestedData::decodeInPlace(Buffer* b) {
    return decodeWith(b, true);
}

int CMSDigestedData::decodeWith(Buffer* b, bool inPlace) {
    // The old content is dropped before the head is read, so a failed decode never leaves it in
    // place.
    encapContentInfo.reset(new EncapsulatedContentInfo());
    BerFrame frame;
    return decodeHead(b, &frame) &&
                   (inPlace ? encapContentInfo->decodeInPlace(b) : encapContentInfo->decode(b)) &&
                   decodeDigest(b, frame)
               ? 1
               : 0;
}
