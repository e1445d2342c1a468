/*
 * Measures, writes and reads a byte string as a BIT STRING, with bitBytesLength matching what
 * writeBitBytes appends.
 */
#include "bitBytes.h"

#include "Buffer.h"
#include "OwnedBytes.h"

uint32_t bitBytesLength(Buffer* b, const OwnedBytes& bits, bool optional) {
    if (bits.present())
        return b->bitStringEncodedLength(bits.size());
    return optional ? 0 : b->nullEncodedLength();
}

void writeBitBytes(Buffer* b, const OwnedBytes& bits, bool optional) {
    if (bits.present() || !optional)
        b->writeBitString(bits.get(), bits.size(), 0);
}

int readBitBytes(Buffer* b, OwnedBytes* bits) {
    unsigned char* bytes;
    uint32_t n;
    unsigned char unusedBits;
    int result = b->readBitString(&bytes, &n, &unusedBits);
    // Adopting replaces the old bytes; a failed read passes null, so they are not kept.
    bits->adopt(result ? bytes : nullptr, n);
    return result;
}
