// A BIT STRING value held as whole bytes (signature values, key usage bits, unique identifiers).
// Written with 0 unused bits; unused bits read from DER are dropped after the last byte is masked.
// No bytes is written as NULL (05 00).
#pragma once

#include "OwnedBytes.h"

#include <cstdint>

class Buffer;

class BitString {
public:
    BitString();
    // A copy of n bytes; null bytes give an empty bit string.
    BitString(const unsigned char* bytes, unsigned n);
    BitString& operator=(const BitString&) = delete;
    ~BitString();

    BitString* clone() const;
    // Keeps a copy; null clears.
    void setBytes(const unsigned char* bytes, unsigned n);
    // New copy (delete[]), null when none.
    unsigned char* getBytes() const { return bytes.copy(); }
    const unsigned char* peekBytes() const { return bytes.get(); }
    uint32_t getLength() const { return bytes.size(); }

    void encode(Buffer* b) const;
    uint32_t encodedLength(Buffer* b) const;
    // A BIT STRING, or NULL for no bytes; 1 or 0.
    int decode(Buffer* b);

private:
    BitString(const BitString&) = default;

    OwnedBytes bytes;
};
