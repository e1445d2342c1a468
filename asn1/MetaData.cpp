/*
 * Reads and writes a SEQUENCE of a mandatory flag, two optional texts and optional attributes. The
 * tag the attributes arrived under is kept beside them and used again by encode. decode peeks at
 * the outer header before opening it, because a definite length lets it skip trailing members
 * while an indefinite one has to be closed by the frame.
 */
#include "MetaData.h"

#include "Attributes.h"
#include "BerFrame.h"
#include "Buffer.h"
#include "ownedCopy.h"

namespace {
constexpr unsigned char tagSequence = 0x30;
constexpr unsigned char tagUtf8String = 0x0C;
constexpr unsigned char tagIa5String = 0x16;
constexpr unsigned char tagSet = 0x31;
}  // namespace

MetaData::MetaData() = default;

MetaData::~MetaData() = default;

MetaData* MetaData::clone() const {
    auto* copy = new MetaData();
    copy->hashProtected = hashProtected;
    copy->fileName = fileName;
    copy->mediaType = mediaType;
    copy->setOtherMetaData(otherMetaData.get());
    // Must follow setOtherMetaData, which resets the tag to SET; the other way round, a clone of
    // attributes received as a SEQUENCE would be written as a SET.
    copy->otherMetaDataTag = otherMetaDataTag;
    return copy;
}

void MetaData::setFileName(const char* text) {
    fileName.setText(tagUtf8String, text);
}

void MetaData::setMediaType(const char* text) {
    mediaType.setText(tagIa5String, text);
}

void MetaData::setOtherMetaData(const Attributes* attributes) {
    keepCopy(&otherMetaData, attributes);
    otherMetaDataTag = tagSet;
}

Attributes* MetaData::getOtherMetaData() const {
    return cloneOf(otherMetaData);
}

// The attributes measure the same under 0x31 or 0x30, as both tags take one octet.
uint32_t MetaData::contentLength(Buffer* b) const {
    return b->booleanEncodedLength(hashProtected) + fileName.encodedLength(b) +
           mediaType.encodedLength(b) + (otherMetaData ? otherMetaData->encodedLength(b) : 0);
}

uint32_t MetaData::encodedLength(Buffer* b) const {
    return b->sequenceEncodedLength(contentLength(b));
}

void MetaData::encode(Buffer* b) const {
    b->writeSequenceHeader(contentLength(b));
    b->writeBoolean(hashProtected);
    fileName.encode(b);
    mediaType.encode(b);
    if (otherMetaData)
        otherMetaData->encodeTagged(otherMetaDataTag, b);
}

int MetaData::decode(Buffer* b) {
    fileName.clear();
    mediaType.clear();
    otherMetaData.reset();
    unsigned char tag, definite;
    uint32_t length;
    BerFrame frame;
    if (!b->peekHeaderForm(&tag, &length, &definite) || !frame.open(b, tagSequence))
        return 0;
    // Meaningful for a definite length only; the indefinite branch below returns without using it.
    const uint32_t end = b->getPosition() + length;
    if (frame.atEnd(b) || !b->readBoolean(&hashProtected))
        return 0;
    // A different tag means the text is absent, which is accepted; only a matching element that
    // cannot be read fails.
    if (frame.nextTag(b) == tagUtf8String && !fileName.read(b, tagUtf8String))
        return 0;
    if (frame.nextTag(b) == tagIa5String && !mediaType.read(b, tagIa5String))
        return 0;
    const unsigned char attributesTag = frame.nextTag(b);
    if (attributesTag == tagSet || attributesTag == tagSequence) {
        otherMetaData.reset(new Attributes());
        otherMetaDataTag = attributesTag;
        if (!otherMetaData->decodeTagged(attributesTag, b))
            return 0;
    }
    if (!frame.isDefinite())
        return frame.close(b);
    if (frame.isPast(b))
        return 0;
    // Skips members not known here. With 30 0A at offset 0 and just 01 01 FF recognised, the
    // position moves from 5 to 12.
    b->setPosition(end);
    return 1;
}
