#include "berElement.h"

#include "Buffer.h"
#include "derElement.h"
#include "derSpan.h"

namespace {

constexpr unsigned char constructedBit = 0x20;
constexpr unsigned char highTagNumber = 0x1F;
constexpr unsigned char moreTagBytes = 0x80;
constexpr unsigned char indefiniteLength = 0x80;

// Reads the header at the position, whose first byte is not 0. A tag number above 30 goes on in
// further bytes, each but the last with bit 8 set; tag receives the first byte, which holds the
// class and the constructed bit.
int readAnyHeader(Buffer* b, unsigned char* tag, uint32_t* length, unsigned char* definite) {
    if ((b->peekByte() & highTagNumber) != highTagNumber)
        return b->readHeaderForm(tag, length, definite);
    *tag = b->readByte();
    unsigned char next;
    do {
        if (bytesLeft(b) == 0)
            return 0;
        next = b->readByte();
    } while (next & moreTagBytes);
    if (bytesLeft(b) == 0)
        return 0;
    if (b->peekByte() == indefiniteLength) {
        b->readByte();
        *length = 0;
        *definite = 0;
        return 1;
    }
    *definite = 0xFF;
    return b->readLength(length);
}

// Walks the element; the caller restores the position.
int walkElement(Buffer* b) {
    // The walk is a loop, so any nesting the data can hold is measured.
    uint32_t open = 0;
    do {
        if (open > 0 && atEndOfContents(b)) {
            if (!readEndOfContentsWithin(b))
                return 0;
            --open;
            continue;
        }
        // A zero byte here would be skipped by the header reader and is no element.
        if (bytesLeft(b) == 0 || b->peekByte() == 0)
            return 0;
        unsigned char tag, definite;
        uint32_t length;
        if (!readAnyHeader(b, &tag, &length, &definite))
            return 0;
        if (definite) {
            if (length > bytesLeft(b))
                return 0;
            b->setPosition(b->getPosition() + length);
        } else if (tag & constructedBit) {
            ++open;
        } else {
            return 0;
        }
    } while (open > 0);
    return 1;
}

}  // namespace

int measureBerElement(Buffer* b, uint32_t* span) {
    uint32_t start = b->getPosition();
    int ok = walkElement(b);
    *span = ok ? b->getPosition() - start : 0;
    b->setPosition(start);
    return ok;
}
