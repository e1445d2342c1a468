// What key generation, unwrapping and derivation share when they make a key object.
#pragma once

#include "PKCS11Key.h"
#include "SecretBytes.h"

#include <p11-kit/pkcs11.h>

#include <memory>
#include <optional>

namespace nexa {

// The bytes of an array made with new[], which is wiped and freed.
SecretBytes takenBytes(unsigned char* bytes, size_t n);

// A secret-key object of the type holding the value (its first 8, 16 or 24 bytes for the DES
// types); null for another type or too few bytes.
std::unique_ptr<PKCS11SecretKey> newSecretKey(CK_KEY_TYPE keyType, const SecretBytes& value);

// The caller's template after the default of CKA_MODIFIABLE, without the length the value already
// decided; a key generated here is marked local (CKA_LOCAL), an unwrapped or derived one is not.
CK_RV applySecretTemplate(PKCS11SecretKey& key, const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                          bool modifiableByDefault, bool local);

// What a template for a new key asks for, as far as the token decides by it.
struct KeyRequest {
    std::optional<CK_ULONG> objectClass;
    std::optional<CK_ULONG> keyType;
    std::optional<CK_ULONG> valueLength;
    bool token = false;
    bool isPrivate = false;
};

// The flag of a triple; false unless it holds a true CK_BBOOL.
bool templateFlag(const CK_ATTRIBUTE& t);

// Reads class, key type, value length, token and private flags of one triple into the request;
// other attributes are left to the caller. A malformed number is refused.
CK_RV readKeyAttribute(const CK_ATTRIBUTE& t, KeyRequest& r);

}  // namespace nexa
