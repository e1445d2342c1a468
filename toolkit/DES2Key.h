// Two-key triple DES key (keyType 4): key1, key2 and an 8-byte IV, each of which may be absent.
// Key bytes always get odd parity; the material is wiped when freed.
#pragma once

#include "DESFamilyKey.h"

class DES2Key : public DESFamilyKey<DES2Key, 2, Key::des2KeyType> {
public:
    DES2Key() = default;
    // From 16 key bytes, key1 first; the IV is eight zero bytes unless given.
    explicit DES2Key(const unsigned char* key) : DESFamilyKey(key, nullptr) {}
    DES2Key(const unsigned char* key, const unsigned char* iv) : DESFamilyKey(key, iv) {}

    void setParity1() { parts.setParity(0); }
    void setParity2() { parts.setParity(1); }
    // New 8-byte copies (delete[]), null when absent.
    unsigned char* getKey1() const { return parts.getPart(0); }
    unsigned char* getKey2() const { return parts.getPart(1); }
    // 255 when that key is a weak or semi-weak DES key; isWeak: when either is.
    unsigned char isWeak1() const { return parts.isWeak(0); }
    unsigned char isWeak2() const { return parts.isWeak(1); }
    unsigned char isWeak() const { return parts.isAnyWeak(); }
};
