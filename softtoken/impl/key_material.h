#pragma once
// Key material of token objects as the token's operations take it: the toolkit RSA key of an RSA
// key object and the value bytes of a secret key.

#include "Key.h"
#include "PKCS11Object.h"
#include "SecretBytes.h"

#include <memory>
#include <optional>

namespace nexa::impl {

struct RsaKeyMaterial {
    std::unique_ptr<Key> key;
    // Significant bytes of the modulus.
    size_t k = 0;
    bool isPrivate = false;
};

// The RSA key of a public or private RSA key object; nothing for an incomplete key or another
// class.
std::optional<RsaKeyMaterial> rsaKeyOf(const PKCS11Object& object);

// The value of a generic secret, DES, DES2 or DES3 key (and of an RC2 key when asked); nothing for
// any other object.
std::optional<SecretBytes> secretValueOf(const PKCS11Object& object, bool rc2);

// The key type of a key object; CK_UNAVAILABLE_INFORMATION for any other object.
CK_KEY_TYPE keyTypeOf(const PKCS11Object& object);

}  // namespace nexa::impl
