// RC2 key (keyType 6): key bytes of any length, the RFC 2268 effective key bits and an 8-byte IV;
// key and IV may be absent and are wiped when freed. It has no DER form: encode writes nothing,
// encodedLength is 1 and decode succeeds without reading.
#pragma once

#include "Key.h"
#include "OwnedBytes.h"

class RandomGenerator;

class RC2Key : public Key {
public:
    RC2Key();
    RC2Key(const RC2Key&) = default;
    RC2Key& operator=(const RC2Key&) = delete;

    // A copy of n bytes; null clears (no key, length 0).
    void setKey(const unsigned char* key, unsigned n);
    void setEffectiveBits(int bits) { effectiveBits = bits; }
    unsigned getEffectiveBits() const { return unsigned(effectiveBits); }
    // A copy of 8 bytes; null clears.
    void setIv(const unsigned char* iv);
    // New 8-byte copy (delete[]), null when absent.
    unsigned char* getIv() const { return iv.copy(); }
    // n random key bytes; the IV becomes absent and the effective bits stay. 255, or 0 without a
    // generator.
    unsigned char generate(RandomGenerator* random, unsigned n);

    unsigned char isValid() const override;
    // Copy of the key bytes, null when absent.
    unsigned char* getKeyBytes() const override;
    unsigned getKeyLength() const override;
    Key* clone() const override;
    void encode(Buffer* b) const override;
    unsigned encodedLength(Buffer* b) const override;
    unsigned char decode(Buffer* b) override;

private:
    OwnedBytes key;
    int32_t effectiveBits;
    OwnedBytes iv;
};
