// What DESKey, DES2Key and DES3Key share: Count 8-byte keys and an 8-byte IV over DESKeyParts,
// with the Key operations. The named classes add their own accessors for the parts.
#pragma once

#include "DESKeyParts.h"
#include "Key.h"

template <class Derived, int Count, unsigned char Type>
class DESFamilyKey : public Key {
public:
    // New 8-byte copy of the IV (delete[]), null when absent.
    unsigned char* getIv() const { return parts.getIv(); }
    // IV byte i; 0 when absent or out of range.
    unsigned char getIvByte(int i) const { return parts.getIvByte(i); }
    // A random IV, then each key random with parity and drawn again while weak (the keys are not
    // compared with each other). 255, or 0 without a generator or when it gives only weak keys.
    unsigned char generate(RandomGenerator* random) { return parts.generate(random); }

    unsigned char isValid() const override { return 255; }
    // The 8 x Count key bytes, first key first; null when a key is absent.
    unsigned char* getKeyBytes() const override { return parts.getKeyBytes(); }
    unsigned getKeyLength() const override { return parts.getKeyLength(); }
    Key* clone() const override { return new Derived(static_cast<const Derived&>(*this)); }
    void encode(Buffer* b) const override { parts.encode(b); }
    unsigned encodedLength(Buffer* b) const override { return parts.encodedLength(b); }
    unsigned char decode(Buffer* b) override { return parts.decode(b); }

protected:
    DESFamilyKey() : Key(Type), parts(Count) {}
    // From 8 x Count key bytes with odd parity; the IV is eight zero bytes unless given.
    DESFamilyKey(const unsigned char* key, const unsigned char* iv) : DESFamilyKey() {
        parts.set(key, iv);
    }
    DESFamilyKey(const DESFamilyKey&) = default;
    DESFamilyKey& operator=(const DESFamilyKey&) = delete;

    DESKeyParts parts;
};
