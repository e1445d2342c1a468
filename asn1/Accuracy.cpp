/*
 * Measures, writes and reads a SEQUENCE of up to three integers, leaving out those that hold their
 * absent marker. contentLength and encode apply the same three tests; if these drift apart, the
 * header announces a wrong length.
 */
#include "Accuracy.h"

#include "Buffer.h"
#include "derSpan.h"

namespace {
constexpr unsigned char tagSequence = 0x30;
constexpr unsigned char tagInteger = 0x02;
constexpr unsigned char tagMillis = 0x80;
constexpr unsigned char tagMicros = 0x81;
}  // namespace

Accuracy::Accuracy() : AccuracyFields(-1, 0, 0) {}

Accuracy::Accuracy(const Accuracy& other) = default;

Accuracy::~Accuracy() = default;

Accuracy* Accuracy::clone() const {
    return new Accuracy(*this);
}

uint32_t Accuracy::contentLength(Buffer* b) const {
    // Seconds 0, millis 0 and micros 5 count an INTEGER for the seconds and a tagged one for the
    // micros, with nothing for millis.
    return (seconds != -1 ? b->integerEncodedLength(seconds) : 0) +
           (millis ? b->integerTaggedEncodedLength(millis, tagMillis) : 0) +
           (micros ? b->integerTaggedEncodedLength(micros, tagMicros) : 0);
}

uint32_t Accuracy::encodedLength(Buffer* b) const {
    return b->sequenceEncodedLength(contentLength(b));
}

void Accuracy::encode(Buffer* b) const {
    b->writeSequenceHeader(contentLength(b));
    if (seconds != -1)
        b->writeInteger(seconds);
    if (millis)
        b->writeIntegerTagged(millis, tagMillis);
    if (micros)
        b->writeIntegerTagged(micros, tagMicros);
}

int Accuracy::decode(Buffer* b) {
    uint32_t end;
    // The chain follows the SEQUENCE order and stops at the first failure; the position test at
    // its end turns down leftover elements.
    return readElementHeader(b, tagSequence, &end) &&
                   readOptionalInteger(b, end, tagInteger, &seconds) &&
                   readOptionalInteger(b, end, tagMillis, &millis) &&
                   readOptionalInteger(b, end, tagMicros, &micros) && b->getPosition() == end
               ? 1
               : 0;
}
