/*
 * Keeps the bits as an owned byte array and hands the DER work to Buffer; decode adopts the array
 * the reader allocated instead of copying it.
 */
#include "BitString.h"

#include "Buffer.h"

BitString::BitString() = default;

BitString::BitString(const unsigned char* from, unsigned n) {
    bytes.set(from, n);
}

BitString::~BitString() = default;

BitString* BitString::clone() const {
    return new BitString(*this);
}

void BitString::setBytes(const unsigned char* from, unsigned n) {
    bytes.set(from, n);
}

void BitString::encode(Buffer* b) const {
    b->writeBitString(bytes.get(), bytes.size(), 0);
}

// Must branch as the writer does: absent bytes go out as NULL, not as a BIT STRING.
uint32_t BitString::encodedLength(Buffer* b) const {
    return bytes.present() ? b->bitStringEncodedLength(bytes.size()) : b->nullEncodedLength();
}

int BitString::decode(Buffer* b) {
    unsigned char* read;
    uint32_t n;
    unsigned char unused;
    int result = b->readBitString(&read, &n, &unused);
    bytes.adopt(read, n);
    return result;
}
