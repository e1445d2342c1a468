/*
 * Looks ahead at elements and reads an optional integer, so that decoders can check bounds before
 * consuming.
 */
#include "derSpan.h"

#include "Buffer.h"
#include "derElement.h"

int peekElement(Buffer* b, unsigned char* tag, uint32_t* span) {
    uint32_t start = b->getPosition();
    unsigned char definite;
    uint32_t length;
    // For 30 03 and three content bytes, the span is 2 + 3 = 5.
    int ok = b->readHeaderForm(tag, &length, &definite) && definite &&
             b->getPosition() <= b->getLength() && length <= bytesLeft(b);
    *span = ok ? b->getPosition() - start + length : 0;
    b->setPosition(start);
    return ok;
}

uint32_t peekSequenceLength(Buffer* b) {
    unsigned char tag;
    uint32_t length;
    return b->peekHeader(&tag, &length) && tag == 0x30 ? length : 0;
}

int readOptionalInteger(Buffer* b, uint32_t end, unsigned char tag, int32_t* value) {
    // At end, the next byte belongs to something else, so it is not peeked.
    if (b->getPosition() >= end || b->peekByte() != tag)
        return 1;
    return b->readIntegerTagged(value, tag);
}
