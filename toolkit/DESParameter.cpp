/*
 * Holds an IV and converts it to and from a SEQUENCE around one OCTET STRING.
 */
#include "DESParameter.h"

#include "Buffer.h"
#include "derElement.h"

namespace {
constexpr unsigned char tagSequence = 0x30;
}

DESParameter::DESParameter() = default;

void DESParameter::setIv(const unsigned char* bytes, unsigned n) {
    iv.set(bytes, n);
}

void DESParameter::setIv8(const unsigned char* bytes) {
    iv.set(bytes, 8);
}

AlgorithmParameter* DESParameter::clone() const {
    return new DESParameter(*this);
}

uint32_t DESParameter::encodedLength(Buffer* b) const {
    return b->sequenceEncodedLength(b->octetStringEncodedLength(iv.get(), iv.size()));
}

void DESParameter::encode(Buffer* b) const {
    b->writeSequenceHeader(b->octetStringEncodedLength(iv.get(), iv.size()));
    b->writeOctetString(iv.get(), iv.size());
}

// The IV has to end exactly where the SEQUENCE ends. That is tested last, so when something
// follows the IV the result is 0 although the member has already been read into.
unsigned char DESParameter::decode(Buffer* b) {
    uint32_t end;
    return readElementHeader(b, tagSequence, &end) && readOctetStringWithin(b, end, &iv) &&
                   b->getPosition() == end
               ? 1
               : 0;
}
