/*
 * Holds a status number with an optional text list and optional failure bits, and converts them to
 * and from a DER SEQUENCE. Values are copied on the way in and out, so callers never share the
 * owned text list except through the const peek. contentLength and encode must apply the same
 * presence tests, or the header would disagree with the bytes after it.
 */
#include "PKIStatusInfo.h"

#include "Buffer.h"
#include "PKIFreeText.h"
#include "derSpan.h"
#include "namedBits.h"
#include "ownedCopy.h"

#include <cstring>

namespace {
constexpr unsigned char tagSequence = 0x30;
constexpr unsigned char tagBitString = 0x03;
}  // namespace

PKIStatusInfo::PKIStatusInfo() = default;

// Defined here because unique_ptr needs the complete PKIFreeText to delete it, and the header only
// declares that class.
PKIStatusInfo::~PKIStatusInfo() = default;

PKIStatusInfo* PKIStatusInfo::clone() const {
    auto* copy = new PKIStatusInfo();
    copy->status = status;
    copy->setStatusString(statusString.get());
    copy->failInfo = failInfo;
    return copy;
}

void PKIStatusInfo::setStatusString(const PKIFreeText* text) {
    keepCopy(&statusString, text);
}

PKIFreeText* PKIStatusInfo::getStatusString() const {
    return cloneOf(statusString);
}

unsigned char* PKIStatusInfo::getFailInfo() const {
    auto* bytes = new unsigned char[failInfo.size()];
    // memcpy must not be given a null pointer even for zero bytes, so an empty value skips it.
    if (failInfo.size())
        std::memcpy(bytes, failInfo.get(), failInfo.size());
    return bytes;
}

uint32_t PKIStatusInfo::peekSequenceLength(Buffer* b) {
    // The leading :: selects the free function; without it this member would call itself without
    // end.
    return ::peekSequenceLength(b);
}

uint32_t PKIStatusInfo::contentLength(Buffer* b) const {
    // With status 0 and nothing else this is 3 (02 01 00), and the whole element is 30 03 02 01
    // 00.
    return b->integerEncodedLength(status) + (statusString ? statusString->encodedLength(b) : 0) +
           (failInfo.present() ? namedBitsLength(b, tagBitString, failInfo.size()) : 0);
}

uint32_t PKIStatusInfo::encodedLength(Buffer* b) const {
    return b->sequenceEncodedLength(contentLength(b));
}

void PKIStatusInfo::encode(Buffer* b) const {
    b->writeSequenceHeader(contentLength(b));
    b->writeInteger(status);
    if (statusString)
        statusString->encode(b);
    if (failInfo.present())
        writeNamedBits(b, tagBitString, failInfo.get(), failInfo.size());
}

int PKIStatusInfo::decode(Buffer* b) {
    // Both optional members are emptied first, since the steps below touch them only when their
    // elements are present.
    statusString.reset();
    failInfo.clear();
    uint32_t end;
    if (!readElementHeader(b, tagSequence, &end) || !b->readInteger(&status))
        return 0;
    // The tag tells which optional element comes next. The position is tested first so that a byte
    // after the SEQUENCE is not taken for one of its elements.
    if (b->getPosition() < end && b->peekByte() == tagSequence) {
        statusString.reset(new PKIFreeText());
        if (!statusString->decode(b))
            return 0;
    }
    unsigned char unused;
    if (b->getPosition() < end && !readNamedBits(b, tagBitString, &failInfo, &unused))
        return 0;
    return b->getPosition() == end ? 1 : 0;
}
