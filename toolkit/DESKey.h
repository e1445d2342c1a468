// Single DES key (keyType 3): one 8-byte key and an 8-byte IV, each of which may be absent. Key
// bytes always get odd parity; the material is wiped when freed. The toolkit's DER form is
// 03 19 00 30 16 03 09 00 key(8) 03 09 00 iv(8).
#pragma once

#include "DESFamilyKey.h"

class DESKey : public DESFamilyKey<DESKey, 1, Key::desKeyType> {
public:
    DESKey() = default;
    // From 8 key bytes; the IV is eight zero bytes unless given.
    explicit DESKey(const unsigned char* key) : DESFamilyKey(key, nullptr) {}
    DESKey(const unsigned char* key, const unsigned char* iv) : DESFamilyKey(key, iv) {}

    void setParity() { parts.setParity(0); }
    // 255 when the key is one of the weak or semi-weak DES keys.
    unsigned char isWeak() const { return parts.isWeak(0); }
};
