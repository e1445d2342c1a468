// The material shared by DESKey, DES2Key and DES3Key: one to three 8-byte key parts and an 8-byte
// IV, each of which may be absent, with odd parity, the weak-key test, generation and the
// toolkit's own DER form:
//   BIT STRING (0 unused bits) { SEQUENCE { BIT STRING part (8 bytes) ..., BIT STRING iv } }
// An absent part or IV is written as NULL (05 00), which reads back as absent.
#pragma once

#include "OwnedBytes.h"

#include <cstdint>

class Buffer;
class RandomGenerator;

class DESKeyParts {
public:
    static constexpr uint32_t partBytes = 8;

    explicit DESKeyParts(int count);

    // Part i from bytes 8i..8i+7 of key with odd parity; the IV is copied, or eight zero bytes
    // when iv is null. A null key leaves everything absent.
    void set(const unsigned char* key, const unsigned char* iv);
    void setParity(int part);
    // 255 when the part is present and is one of the weak or semi-weak keys.
    unsigned char isWeak(int part) const;
    unsigned char isAnyWeak() const;
    // New copies (delete[]); null when absent.
    unsigned char* getPart(int part) const;
    unsigned char* getKeyBytes() const;
    unsigned char* getIv() const { return iv.copy(); }
    // IV byte i; 0 when absent or out of range.
    unsigned char getIvByte(int i) const;
    uint32_t getKeyLength() const { return partBytes * uint32_t(count); }
    // A random IV, then each part drawn again until it is not weak. 255, or 0 without a
    // generator or when it keeps giving weak keys.
    unsigned char generate(RandomGenerator* random);

    // encode and decode mark the buffer secret.
    void encode(Buffer* b) const;
    uint32_t encodedLength(Buffer* b) const;
    // Replaces everything; inner bit strings must hold exactly 8 bytes. 1 or 0.
    unsigned char decode(Buffer* b);

    // Sets the lowest bit of each of the 8 bytes so that every byte has odd parity.
    static void setOddParity(unsigned char* part);

private:
    uint32_t sequenceContentLength(Buffer* b) const;
    const OwnedBytes* field(int i) const { return i < count ? &parts[i] : &iv; }

    int count;
    OwnedBytes parts[3];
    OwnedBytes iv;
};
