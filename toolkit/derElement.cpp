/*
 * Checks each read of a BER element against the bytes that remain in the Buffer, as bytesLeft
 * counts them.
 */
#include "derElement.h"

#include "Buffer.h"
#include "OwnedBytes.h"

#include <algorithm>

uint32_t bytesLeft(const Buffer* b) {
    uint32_t end = std::min(b->getCapacity(), b->getLength());
    return b->getPosition() < end ? end - b->getPosition() : 0;
}

int readElementHeader(Buffer* b, unsigned char tag, uint32_t* end) {
    unsigned char found, definite;
    uint32_t length;
    // Checking length against the bytes left first also keeps the sum below from wrapping: with 5
    // bytes left, a length of 6 is refused.
    if (!b->readHeaderForm(&found, &length, &definite) || found != tag || !definite ||
        length > bytesLeft(b))
        return 0;
    *end = b->getPosition() + length;
    return 1;
}

int atEndOfContents(const Buffer* b) {
    return bytesLeft(b) > 0 && b->peekByte() == 0 ? 1 : 0;
}

int readEndOfContentsWithin(Buffer* b) {
    return bytesLeft(b) >= 2 && b->readEndOfContents() ? 1 : 0;
}

int readOctetStringWithin(Buffer* b, uint32_t end, OwnedBytes* out) {
    unsigned char* bytes;
    uint32_t n;
    int read = b->readOctetString(&bytes, &n);
    out->adopt(bytes, n);
    return read && b->getPosition() <= end ? 1 : 0;
}
