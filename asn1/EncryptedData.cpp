/*
 * Wraps an EncryptedContentInfo together with a version number as one kind of Content. Encoding
 * and decoding handle the sequence and the version here and leave the rest to the nested object,
 * passing on the choice between copied and in-place content.
 */
#include "EncryptedData.h"

#include "BerFrame.h"
#include "Buffer.h"
#include "EncryptedContentInfo.h"
#include "ownedCopy.h"

namespace {
constexpr unsigned char tagSequence = 0x30;
}

EncryptedData::EncryptedData() = default;

EncryptedData::EncryptedData(const EncryptedData& other)
    : Content(),
      version(other.version),
      encryptedContentInfo(cloneOf(other.encryptedContentInfo)) {}

EncryptedData::~EncryptedData() = default;

EncryptedData* EncryptedData::clone() const {
    return new EncryptedData(*this);
}

EncryptedContentInfo* EncryptedData::getEncryptedContentInfo() const {
    return cloneOf(encryptedContentInfo);
}

void EncryptedData::setEncryptedContentInfo(const EncryptedContentInfo* value) {
    keepCopy(&encryptedContentInfo, value);
}

// Counts the fields encode writes. Version 0 takes three bytes (02 01 00), so without an
// encryptedContentInfo the whole encoding is 30 03 02 01 00.
uint32_t EncryptedData::contentLength(Buffer* b) const {
    return b->integerEncodedLength(version) +
           (encryptedContentInfo ? encryptedContentInfo->encodedLength(b) : 0);
}

uint32_t EncryptedData::encodedLength(Buffer* b) const {
    return b->sequenceEncodedLength(contentLength(b));
}

void EncryptedData::encode(Buffer* b) const {
    b->writeSequenceHeader(contentLength(b));
    b->writeInteger(version);
    if (encryptedContentInfo)
        encryptedContentInfo->encode(b);
}

int EncryptedData::decode(Buffer* b) {
    return decodeWith(b, false);
}

int EncryptedData::decodeInPlace(Buffer* b) {
    return decodeWith(b, true);
}

// The frame is asked for a field before each read, so a sequence that ends after its version
// fails. On failure a new, possibly partly filled encryptedContentInfo stays in place of the old
// one.
int EncryptedData::decodeWith(Buffer* b, bool inPlace) {
    encryptedContentInfo.reset(new EncryptedContentInfo());
    BerFrame frame;
    return frame.open(b, tagSequence) && frame.holdsField(b) && b->readInteger(&version) &&
                   frame.holdsField(b) &&
                   (inPlace ? encryptedContentInfo->decodeInPlace(b)
                            : encryptedContentInfo->decode(b)) &&
                   frame.close(b)
               ? 1
               : 0;
}
