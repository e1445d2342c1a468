/*
 * Passes reading and writing of an OCTET STRING to its ContentOctets member.
 */
#include "PlainData.h"

#include "Buffer.h"

namespace {
constexpr unsigned char tagOctetString = 0x04;
}

PlainData::PlainData() = default;

// The base is default-constructed, not copied; only the octets carry over.
PlainData::PlainData(const PlainData& other) : Content(), data(other.data) {}

PlainData::~PlainData() = default;

PlainData* PlainData::clone() const {
    return new PlainData(*this);
}

uint32_t PlainData::encodedLength(Buffer* b) const {
    return data.writtenLength(b, tagOctetString);
}

void PlainData::encode(Buffer* b) const {
    data.write(b, tagOctetString);
}

int PlainData::decode(Buffer* b) {
    return data.read(b, false);
}

int PlainData::decodeInPlace(Buffer* b) {
    // The flag permits borrowing, so the Buffer must outlive borrowed data.
    return data.read(b, true);
}
