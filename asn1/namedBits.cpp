/*
 * Measures, writes and reads bit strings whose unused-bit count is derived from the last octet
 * when writing.
 */
#include "namedBits.h"

#include "Buffer.h"
#include "OwnedBytes.h"

unsigned char trailingZeroBits(const unsigned char* bytes, uint32_t n) {
    // A zero last octet must return here, as the loop below would never meet a set bit. For A0 the
    // loop counts 5.
    if (n == 0 || bytes[n - 1] == 0)
        return 0;
    unsigned char count = 0;
    for (unsigned char last = bytes[n - 1]; !(last & 1); last >>= 1)
        ++count;
    return count;
}

uint32_t namedBitsLength(Buffer* b, unsigned char tag, uint32_t n) {
    // The extra octet holds the unused-bit count.
    return b->headerLength(tag, n + 1) + n + 1;
}

void writeNamedBits(Buffer* b, unsigned char tag, const unsigned char* bytes, uint32_t n) {
    b->writeHeader(tag, n + 1);
    b->appendByte(trailingZeroBits(bytes, n));
    if (n)
        b->appendBytes(bytes, n);
}

int readNamedBits(Buffer* b, unsigned char tag, OwnedBytes* bits, unsigned char* unusedBits) {
    bits->clear();
    unsigned char found, definite;
    uint32_t length;
    if (!b->peekHeaderForm(&found, &length, &definite) || found != tag || !definite)
        return 0;
    unsigned char* bytes;
    uint32_t n;
    int read = b->readBitStringTagged(&bytes, &n, unusedBits, tag);
    bits->adopt(read ? bytes : nullptr, n);
    // With no octets there are no bits to leave unused, so a nonzero count is refused.
    return read && (n > 0 || *unusedBits == 0) ? 1 : 0;
}
