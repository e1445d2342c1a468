/*
 * Holds a salt and an iteration count and converts them to and from a DER SEQUENCE, computing the
 * content length first because the header precedes the content.
 */
#include "PBEParameter.h"

#include "Buffer.h"
#include "derElement.h"

namespace {
constexpr unsigned char tagSequence = 0x30;
}

PBEParameter::PBEParameter() : iterationCount(0) {}

void PBEParameter::setSalt(const unsigned char* bytes, unsigned n) {
    salt.set(bytes, n);
}

void PBEParameter::setSalt8(const unsigned char* bytes) {
    salt.set(bytes, 8);
}

AlgorithmParameter* PBEParameter::clone() const {
    return new PBEParameter(*this);
}

// Must count exactly the fields encode writes, or the header would state a wrong length.
uint32_t PBEParameter::contentLength(Buffer* b) const {
    return b->octetStringEncodedLength(salt.get(), salt.size()) +
           b->integerEncodedLength(iterationCount);
}

uint32_t PBEParameter::encodedLength(Buffer* b) const {
    return b->sequenceEncodedLength(contentLength(b));
}

void PBEParameter::encode(Buffer* b) const {
    b->writeSequenceHeader(contentLength(b));
    b->writeOctetString(salt.get(), salt.size());
    b->writeInteger(iterationCount);
}

unsigned char PBEParameter::decode(Buffer* b) {
    uint32_t end;
    if (!readElementHeader(b, tagSequence, &end) || !readOctetStringWithin(b, end, &salt) ||
        !b->readInteger(&iterationCount))
        return 0;
    // Rejects both an integer running past the SEQUENCE and bytes left over after it.
    return b->getPosition() == end ? 1 : 0;
}
