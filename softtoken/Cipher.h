#pragma once
// A block cipher over whole messages, chosen and keyed by mode number and key object. Every
// encrypt or decrypt call starts again from the IV given at init; no chaining state is kept
// between calls.

#include <cstddef>
#include <cstdint>

class Key;

namespace nexa {

class Cipher {
public:
    Cipher() = default;
    virtual ~Cipher() = default;
    Cipher(const Cipher&) = delete;
    Cipher& operator=(const Cipher&) = delete;

    // Store the mode and prepare the key schedule and IV from the key. 255, or 0 when the mode has
    // no algorithm or the key is not of the class the mode takes; encryption is then refused until
    // the next successful init.
    virtual unsigned char initDecrypt(Key* key, uint8_t mode);
    virtual unsigned char initEncrypt(Key* key, uint8_t mode);
    // A new array of length bytes (delete[] by the caller), or null when the cipher has no usable
    // init or refuses the length.
    unsigned char* encrypt(const unsigned char* data, unsigned long length) const;
    unsigned char* decrypt(const unsigned char* data, unsigned long length) const;
    // The same into the caller's array of length bytes (out may be in); false when refused.
    virtual bool encrypt(const unsigned char* in, size_t length, unsigned char* out) const;
    virtual bool decrypt(const unsigned char* in, size_t length, unsigned char* out) const;
    virtual unsigned long outputLength(unsigned long length) const;
    uint8_t getMode() const { return mode; }

protected:
    uint8_t mode = 0;
};

}  // namespace nexa
