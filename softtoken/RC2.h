#pragma once
// RC2 (RFC 2268) over whole messages: mode 2 is CBC, every other mode ECB.

#include "Cipher.h"

#include <cstddef>
#include <cstdint>

namespace nexa {

class RC2 : public Cipher {
public:
    RC2() = default;
    ~RC2() override;

    using Cipher::decrypt;
    using Cipher::encrypt;

    // From an RC2Key: its key bytes, effective bits and, in mode 2, its IV. Decryption prepares
    // the same expanded key.
    unsigned char initEncrypt(Key* key, uint8_t mode) override;
    unsigned char initDecrypt(Key* key, uint8_t mode) override;

    // Expands a key of 1 to 128 bytes to effectiveBits (1 to 1024) and keeps the IV for CBC (the
    // IV is ignored in ECB). False, and nothing to encrypt with, for a key or bit count out of
    // range or CBC without an IV.
    bool init(uint8_t mode, const unsigned char* key, size_t keyLength, unsigned effectiveBits,
              const unsigned char* iv);
    // Whole 8-byte blocks only; out may be in. False without a usable init or for a length that
    // is not a multiple of 8.
    bool encrypt(const unsigned char* in, size_t length, unsigned char* out) const override;
    bool decrypt(const unsigned char* in, size_t length, unsigned char* out) const override;
    // The length rounded up to whole blocks.
    unsigned long outputLength(unsigned long length) const override { return (length + 7) & ~7ul; }

private:
    void encryptBlock(uint16_t* r) const;
    void decryptBlock(uint16_t* r) const;
    void clear();

    bool ready = false;
    uint16_t k[64] = {};
    uint8_t iv[8] = {};
};

}  // namespace nexa
