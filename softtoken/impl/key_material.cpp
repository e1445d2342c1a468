/*
 * Reads key material out of token objects by asking for their concrete class with dynamic_cast, so
 * an object of an unexpected class ends in an empty result rather than an error.
 */
#include "impl/key_material.h"

#include "PKCS11RSAPrivateKey.h"
#include "PKCS11RSAPublicKey.h"
#include "PKCS11SecretKeys.h"
#include "RSAPrivateKey.h"
#include "RSAPublicKey.h"

namespace nexa::impl {

std::optional<RsaKeyMaterial> rsaKeyOf(const PKCS11Object& object) {
    RsaKeyMaterial m;
    if (const auto* pub = dynamic_cast<const PKCS11RSAPublicKey*>(&object)) {
        m.key = pub->toKey();
        m.k = pub->getModulusLength();
    } else if (const auto* priv = dynamic_cast<const PKCS11RSAPrivateKey*>(&object)) {
        m.key = priv->toKey();
        m.k = priv->getModulusLength();
        m.isPrivate = true;
    }
    // An object whose toKey gave no key is refused here, and so is a modulus length of zero, so a
    // caller who gets a result can use key and k without checking them again.
    if (!m.key || m.k == 0)
        return std::nullopt;
    return m;
}

std::optional<SecretBytes> secretValueOf(const PKCS11Object& object, bool rc2) {
    if (const auto* k = dynamic_cast<const PKCS11GenericSecretKey*>(&object))
        return k->getValue();
    if (const auto* k = dynamic_cast<const PKCS11DESSecretKey*>(&object))
        return k->getValue();
    if (const auto* k = dynamic_cast<const PKCS11DES2SecretKey*>(&object))
        return k->getValue();
    if (const auto* k = dynamic_cast<const PKCS11DES3SecretKey*>(&object))
        return k->getValue();
    // Without rc2 an RC2 key falls through to the empty result, just like an object that holds no
    // secret.
    if (const auto* k = dynamic_cast<const PKCS11RC2SecretKey*>(&object); k != nullptr && rc2)
        return k->getValue();
    return std::nullopt;
}

CK_KEY_TYPE keyTypeOf(const PKCS11Object& object) {
    if (const auto* key = dynamic_cast<const PKCS11Key*>(&object))
        return key->getKeyType();
    return CK_UNAVAILABLE_INFORMATION;
}

}  // namespace nexa::impl
