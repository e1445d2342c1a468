/*
 * Measures, writes and reads the accuracy form in which seconds are required and the two smaller
 * units may be missing. optionalLength and writeOptional share one test for absence, so the length
 * in the header agrees with what encode puts after it. decode takes the elements in the order in
 * which encode writes them.
 */
#include "AccuracyWithConstructedTags.h"

#include "Buffer.h"
#include "derSpan.h"

namespace {
constexpr unsigned char tagSequence = 0x30;
constexpr unsigned char tagMillis = 0xA0;
constexpr unsigned char tagMicros = 0xA1;

// Zero is a real value here: millis 0 is measured and written as an element of its own.
uint32_t optionalLength(Buffer* b, int32_t value, unsigned char tag) {
    return value != -1 ? b->integerTaggedEncodedLength(value, tag) : 0;
}

void writeOptional(Buffer* b, int32_t value, unsigned char tag) {
    if (value != -1)
        b->writeIntegerTagged(value, tag);
}
}  // namespace

// A new object therefore encodes as seconds 0 alone, 30 03 02 01 00.
AccuracyWithConstructedTags::AccuracyWithConstructedTags() : AccuracyFields(0, -1, -1) {}

AccuracyWithConstructedTags::AccuracyWithConstructedTags(const AccuracyWithConstructedTags& other) =
    default;

AccuracyWithConstructedTags::~AccuracyWithConstructedTags() = default;

AccuracyWithConstructedTags* AccuracyWithConstructedTags::clone() const {
    return new AccuracyWithConstructedTags(*this);
}

uint32_t AccuracyWithConstructedTags::contentLength(Buffer* b) const {
    return b->integerEncodedLength(seconds) + optionalLength(b, millis, tagMillis) +
           optionalLength(b, micros, tagMicros);
}

uint32_t AccuracyWithConstructedTags::encodedLength(Buffer* b) const {
    return b->sequenceEncodedLength(contentLength(b));
}

void AccuracyWithConstructedTags::encode(Buffer* b) const {
    b->writeSequenceHeader(contentLength(b));
    b->writeInteger(seconds);
    writeOptional(b, millis, tagMillis);
    writeOptional(b, micros, tagMicros);
}

int AccuracyWithConstructedTags::decode(Buffer* b) {
    uint32_t end;
    // readInteger is not told where the SEQUENCE ends, so the position is tested first; with an
    // empty SEQUENCE it would otherwise read whatever follows.
    return readElementHeader(b, tagSequence, &end) && b->getPosition() < end &&
                   b->readInteger(&seconds) && readOptionalInteger(b, end, tagMillis, &millis) &&
                   readOptionalInteger(b, end, tagMicros, &micros) && b->getPosition() == end
               ? 1
               : 0;
}
