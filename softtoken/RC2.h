#pragma once
// RC2 (RFC 2268) over whole messages: mode 2 is CBC, every other mode ECB.

#include <cstddef>
#include <cstdint>

namespace nexa {

class RC2 {
public:
    RC2() = default;
    ~RC2();
    RC2(const RC2&) = delete;
    RC2& operator=(const RC2&) = delete;

    // Expands a key of 1 to 128 bytes to effectiveBits (1 to 1024) and keeps the IV for CBC (the
    // IV is ignored in ECB). False, and nothing to encrypt with, for a key or bit count out of
    // range or CBC without an IV.
    bool init(uint8_t mode, const unsigned char* key, size_t keyLength, unsigned effectiveBits,
              const unsigned char* iv);
    // Whole 8-byte blocks only; out may be in. False without a usable init or for a length that
    // is not a multiple of 8.
    bool encrypt(const unsigned char* in, size_t length, unsigned char* out) const;
    bool decrypt(const unsigned char* in, size_t length, unsigned char* out) const;
    // The length rounded up to whole blocks.
    size_t outputLength(size_t length) const { return (length + 7) & ~size_t{7}; }
    uint8_t getMode() const { return mode; }

private:
    void encryptBlock(uint16_t* r) const;
    void decryptBlock(uint16_t* r) const;
    void clear();

    uint8_t mode = 0;
    bool ready = false;
    uint16_t k[64] = {};
    uint8_t iv[8] = {};
};

} // namespace nexa
