// Secret-key generation of the software token: random DES, DES2, DES3, RC2 and generic keys, the
// PKCS#5 / PKCS#12 password-based keys and PBKDF2 keys. Every derivation runs on digests of its
// own, so no operation of the session is disturbed, and every intermediate byte is wiped.

#include "SoftToken.h"

#include "DES2Key.h"
#include "DES3Key.h"
#include "DESKey.h"
#include "DESKeyParts.h"
#include "KeyMaking.h"
#include "PKCS11SecretKeys.h"
#include "PKCS12PBE.h"
#include "pkcs11_params.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <optional>
#include <vector>

namespace nexa {

namespace {

// Both limits are in bytes: 128 bytes are 1024 bits, the longest key RC2 takes. They hold for
// random keys and for PBKDF2 keys alike.
constexpr CK_ULONG maxRc2Bytes = 128;
constexpr CK_ULONG maxGenericBytes = 1024;

// A secret-key template, in template order: a value or a flag only the token sets is refused at
// once.
CK_RV readSecretTemplate(const CK_ATTRIBUTE* t, CK_ULONG n, KeyRequest& r) {
    // The request is filled while scanning, and a repeated attribute overrides the earlier one.
    // The class is judged only after the loop, so a bad attribute is reported before a wrong
    // class; a missing class counts as a secret key.
    for (CK_ULONG i = 0; i < n; ++i) {
        switch (t[i].type) {
        case CKA_VALUE:
            return CKR_TEMPLATE_INCONSISTENT;
        case CKA_LOCAL:
        case CKA_NEVER_EXTRACTABLE:
        case CKA_ALWAYS_SENSITIVE:
            return CKR_ATTRIBUTE_READ_ONLY;
        default:
            if (CK_RV rv = readKeyAttribute(t[i], r); rv != CKR_OK)
                return rv;
        }
    }
    return r.objectClass.value_or(CKO_SECRET_KEY) == CKO_SECRET_KEY ? CKR_OK
                                                                    : CKR_TEMPLATE_INCONSISTENT;
}

// A key made here: its type and value, and the IV a password-based mechanism hands back.
struct MadeKey {
    CK_KEY_TYPE keyType = 0;
    SecretBytes value;
    // Stays empty for mechanisms that return no IV; generateKey writes to the caller's buffer only
    // when it is set.
    std::optional<SecretBytes> iv;
};

// A request without a key type fits any mechanism, since the mechanism then decides the type. A
// type that is given must be one of the accepted ones.
bool typeIs(const KeyRequest& r, std::initializer_list<CK_KEY_TYPE> accepted) {
    if (!r.keyType)
        return true;
    for (CK_KEY_TYPE type : accepted)
        if (*r.keyType == type)
            return true;
    return false;
}

// DesKey picks the one, two or three part class. The type is passed separately because it becomes
// the type of the finished object.
template <class DesKey>
CK_RV randomDes(RandomGenerator* random, CK_KEY_TYPE type, MadeKey& made) {
    DesKey key;
    if (!key.generate(random))
        return CKR_FUNCTION_FAILED;
    made.keyType = type;
    made.value = takenBytes(key.getKeyBytes(), key.getKeyLength());
    return CKR_OK;
}

// Callers cap n at 128 or 1024 before this, so the cast to 32 bits loses nothing. The bytes are
// used as they come, as these key types have no parity bits.
CK_RV randomBytes(RandomGenerator* random, CK_KEY_TYPE type, CK_ULONG n, MadeKey& made) {
    made.keyType = type;
    made.value.assign(n, 0);
    random->fill(made.value.data(), uint32_t(n));
    return CKR_OK;
}

// Odd parity on every 8-byte part; a weak part refuses the key.
CK_RV desValue(SecretBytes bytes, size_t parts, CK_KEY_TYPE type, MadeKey& made) {
    // No length goes along with the pointer, so bytes must hold at least 8 bytes for each part.
    // For password-based keys a refusal is final: the same password, salt and iteration count
    // derive the same weak key again.
    DESKeyParts key(static_cast<int>(parts));
    key.set(bytes.data(), nullptr);
    if (key.isAnyWeak())
        return CKR_FUNCTION_FAILED;
    made.keyType = type;
    made.value = takenBytes(key.getKeyBytes(), key.getKeyLength());
    return CKR_OK;
}

// Checks the request against the mechanism before any random bytes are drawn. RC2 and generic keys
// need a non-zero CKA_VALUE_LEN, while the DES family takes its length from the mechanism. For
// RC2, 128 is accepted and 129 gives CKR_KEY_SIZE_RANGE.
CK_RV randomKey(CK_MECHANISM_TYPE mechanism, const KeyRequest& r, RandomGenerator* random,
                MadeKey& made) {
    switch (mechanism) {
    case CKM_RC2_KEY_GEN:
        if (!typeIs(r, {CKK_RC2}) || !r.valueLength || *r.valueLength == 0)
            return CKR_TEMPLATE_INCONSISTENT;
        if (*r.valueLength > maxRc2Bytes)
            return CKR_KEY_SIZE_RANGE;
        return randomBytes(random, CKK_RC2, *r.valueLength, made);
    case CKM_DES_KEY_GEN:
        return typeIs(r, {CKK_DES}) ? randomDes<DESKey>(random, CKK_DES, made)
                                    : CKR_TEMPLATE_INCONSISTENT;
    // Either of the two types is accepted in the request, but the mechanism alone decides what is
    // made: here a CKK_DES2 key even if CKK_DES3 was asked for.
    case CKM_DES2_KEY_GEN:
        return typeIs(r, {CKK_DES2, CKK_DES3}) ? randomDes<DES2Key>(random, CKK_DES2, made)
                                               : CKR_TEMPLATE_INCONSISTENT;
    case CKM_DES3_KEY_GEN:
        return typeIs(r, {CKK_DES2, CKK_DES3}) ? randomDes<DES3Key>(random, CKK_DES3, made)
                                               : CKR_TEMPLATE_INCONSISTENT;
    // This branch stands for CKM_GENERIC_SECRET_KEY_GEN, the only other mechanism makeKey sends
    // here. A mechanism added there without a case of its own would be treated as generic.
    default:
        if (!typeIs(r, {CKK_GENERIC_SECRET}) || !r.valueLength || *r.valueLength == 0)
            return CKR_TEMPLATE_INCONSISTENT;
        if (*r.valueLength > maxGenericBytes)
            return CKR_KEY_SIZE_RANGE;
        return randomBytes(random, CKK_GENERIC_SECRET, *r.valueLength, made);
    }
}

// A password-based mechanism: the key type it makes, the key length and whether an IV comes back.
struct PbeScheme {
    CK_MECHANISM_TYPE mechanism;
    CK_KEY_TYPE keyType;
    size_t keyBytes;
    bool withIv;
};
// The DES rows must keep lengths that are multiples of 8, since passwordKey divides by 8 to get
// the number of parts. The 20 bytes of the last row are the length of a SHA-1 digest.
const PbeScheme pbeSchemes[] = {
    {CKM_PBE_MD5_DES_CBC, CKK_DES, 8, true},
    {CKM_PBE_SHA1_DES3_EDE_CBC, CKK_DES3, 24, true},
    {CKM_PBE_SHA1_DES2_EDE_CBC, CKK_DES2, 16, true},
    {CKM_PBE_SHA1_RC2_128_CBC, CKK_RC2, 16, true},
    {CKM_PBE_SHA1_RC2_40_CBC, CKK_RC2, 5, true},
    {CKM_PBA_SHA1_WITH_SHA1_HMAC, CKK_GENERIC_SECRET, 20, false},
};

// The pointer refers to the static table and stays valid. For a mechanism not listed, nullptr lets
// makeKey answer CKR_MECHANISM_INVALID.
const PbeScheme* pbeScheme(CK_MECHANISM_TYPE mechanism) {
    for (const PbeScheme& scheme : pbeSchemes)
        if (scheme.mechanism == mechanism)
            return &scheme;
    return nullptr;
}

// Pointer and length pairs of a caller's parameter: a length needs its bytes.
bool bytesGiven(const void* p, CK_ULONG n) {
    return n == 0 || p != nullptr;
}

// Returns the caller's own structure, not a copy, or nullptr if it cannot be used. Empty passwords
// and salts pass. The IV buffer is required only when the scheme returns one, and the iteration
// limit keeps the later cast to int32_t from overflowing.
const CK_PBE_PARAMS* pbeParameters(const CK_MECHANISM& m, bool withIv) {
    if (!m.pParameter || m.ulParameterLen != sizeof(CK_PBE_PARAMS))
        return nullptr;
    const auto* p = static_cast<const CK_PBE_PARAMS*>(m.pParameter);
    if (!bytesGiven(p->pPassword, p->ulPasswordLen) || !bytesGiven(p->pSalt, p->ulSaltLen) ||
        (withIv && !p->pInitVector) || p->ulIteration > CK_ULONG(INT32_MAX))
        return nullptr;
    return p;
}

CK_RV passwordKey(const CK_MECHANISM& m, const PbeScheme& scheme, const KeyRequest& r,
                  MadeKey& made) {
    if (!typeIs(r, {scheme.keyType}))
        return CKR_TEMPLATE_INCONSISTENT;
    // The length of this key is fixed by the digest, so a requested length may be left out but
    // must be 20 if given.
    if (scheme.mechanism == CKM_PBA_SHA1_WITH_SHA1_HMAC && r.valueLength && *r.valueLength != 20)
        return CKR_TEMPLATE_INCONSISTENT;
    const CK_PBE_PARAMS* p = pbeParameters(m, scheme.withIv);
    if (!p)
        return CKR_MECHANISM_PARAM_INVALID;
    PKCS12PBE pbe;
    pbe.setPassword(p->pPassword, p->ulPasswordLen, p->pSalt, p->ulSaltLen,
                    int32_t(p->ulIteration));
    SecretBytes key;
    // PBKDF1 yields one 16-byte MD5 block that serves twice: bytes 0 to 7 become the DES key and
    // bytes 8 to 15 the IV.
    if (scheme.mechanism == CKM_PBE_MD5_DES_CBC) {
        std::optional<SecretBytes> block = pbe.pbkdf1(pbe.getMd5(), 16);
        if (!block)
            return CKR_FUNCTION_FAILED;
        key.assign(block->begin(), block->begin() + 8);
        made.iv = SecretBytes(block->begin() + 8, block->end());
    } else {
        // The second argument is the purpose number of the PKCS#12 derivation: 1 for an encryption
        // key, 2 for an IV, 3 for a MAC key. It makes the same password and salt give unrelated
        // bytes for key and IV.
        key = pbe.pkcs12Derive(scheme.keyBytes, scheme.withIv ? 1 : 3, pbe.getSha1());
        if (scheme.withIv)
            made.iv = pbe.pkcs12Derive(8, 2, pbe.getSha1());
    }
    // RC2 and generic keys have no parity or weak parts to deal with, so they bypass desValue. A
    // DES3 key goes on with 24 / 8 = 3 parts.
    if (scheme.keyType == CKK_RC2 || scheme.keyType == CKK_GENERIC_SECRET) {
        made.keyType = scheme.keyType;
        made.value = std::move(key);
        return CKR_OK;
    }
    return desValue(std::move(key), scheme.keyBytes / 8, scheme.keyType, made);
}

const CK_PKCS5_PBKD2_PARAMS* pbkdf2Parameters(const CK_MECHANISM& m) {
    if (!m.pParameter || m.ulParameterLen != sizeof(CK_PKCS5_PBKD2_PARAMS))
        return nullptr;
    const auto* p = static_cast<const CK_PKCS5_PBKD2_PARAMS*>(m.pParameter);
    // Only a salt given by the caller and the HMAC-SHA1 function are supported. Unlike the PBE
    // parameters, an empty password is refused here, while an empty salt passes.
    if (p->saltSource != CKZ_SALT_SPECIFIED || p->prf != CKP_PKCS5_PBKD2_HMAC_SHA1 ||
        !p->pPrfData || p->ulPrfDataLen == 0 ||
        !bytesGiven(p->pSaltSourceData, p->ulSaltSourceDataLen) ||
        p->iterations > CK_ULONG(INT32_MAX))
        return nullptr;
    return p;
}

// The derived length a key type takes; 0 for one that needs a length it was not given.
size_t pbkdf2Length(const KeyRequest& r) {
    // The caller must have made sure that keyType is set. The DES types ignore a requested length:
    // CKK_DES3 with CKA_VALUE_LEN 16 still derives 24 bytes.
    switch (*r.keyType) {
    case CKK_DES:
        return 8;
    case CKK_DES2:
        return 16;
    case CKK_DES3:
        return 24;
    default:
        return r.valueLength.value_or(0);
    }
}

// PBKDF2 can produce keys of several types, so unlike the other mechanisms this one cannot do
// without CKA_KEY_TYPE.
CK_RV pbkdf2Key(const CK_MECHANISM& m, const KeyRequest& r, MadeKey& made) {
    if (!r.keyType)
        return CKR_TEMPLATE_INCOMPLETE;
    const CK_PKCS5_PBKD2_PARAMS* p = pbkdf2Parameters(m);
    if (!p)
        return CKR_MECHANISM_PARAM_INVALID;
    const size_t length = pbkdf2Length(r);
    if (length == 0)
        return CKR_TEMPLATE_INCOMPLETE;
    // A length of 200 is too long for RC2 but fine for a generic secret. The fixed DES lengths
    // stay below both limits.
    if ((*r.keyType == CKK_RC2 && length > maxRc2Bytes) || length > maxGenericBytes)
        return CKR_KEY_SIZE_RANGE;
    // The password is carried in the two members after the PRF.
    PKCS12PBE pbe;
    pbe.setPassword(static_cast<const unsigned char*>(p->pPrfData), p->ulPrfDataLen,
                    static_cast<const unsigned char*>(p->pSaltSourceData), p->ulSaltSourceDataLen,
                    int32_t(p->iterations));
    // The 20 is the output size of HMAC-SHA1, the block size of the derivation. A 24-byte key
    // takes two blocks, the second cut to 4 bytes.
    std::optional<SecretBytes> bytes = pbe.pbkdf2(PKCS12PBE::hmacSha1Prf, 20, length);
    if (!bytes)
        return CKR_FUNCTION_FAILED;
    switch (*r.keyType) {
    case CKK_DES:
    case CKK_DES2:
    case CKK_DES3:
        return desValue(std::move(*bytes), length / 8, *r.keyType, made);
    case CKK_GENERIC_SECRET:
    case CKK_RC2:
        made.keyType = *r.keyType;
        made.value = std::move(*bytes);
        return CKR_OK;
    default:
        return CKR_DEVICE_ERROR;
    }
}

// Sends the mechanism to one of three makers. The random ones are listed by name and must match
// the cases of randomKey; the PBE ones are looked up in pbeSchemes.
CK_RV makeKey(const CK_MECHANISM& m, const KeyRequest& r, RandomGenerator* random, MadeKey& made) {
    switch (m.mechanism) {
    case CKM_RC2_KEY_GEN:
    case CKM_DES_KEY_GEN:
    case CKM_DES2_KEY_GEN:
    case CKM_DES3_KEY_GEN:
    case CKM_GENERIC_SECRET_KEY_GEN:
        return randomKey(m.mechanism, r, random, made);
    case CKM_PKCS5_PBKD2:
        return pbkdf2Key(m, r, made);
    default:
        if (const PbeScheme* scheme = pbeScheme(m.mechanism))
            return passwordKey(m, *scheme, r, made);
        return CKR_MECHANISM_INVALID;
    }
}

// For key classes whose setValue takes no length. The caller must have checked that value is long
// enough, as newSecretKey does.
template <class Key>
std::unique_ptr<PKCS11SecretKey> fixedKey(const SecretBytes& value) {
    auto key = std::make_unique<Key>();
    key->setValue(value.data());
    return key;
}

template <class Key>
std::unique_ptr<PKCS11SecretKey> valueKey(const SecretBytes& value) {
    auto key = std::make_unique<Key>();
    key->setValue(value.data(), value.size());
    return key;
}

}  // namespace

// Takes over an array allocated with new[]: the bytes are copied, wiped in place and freed, so the
// caller must not use or delete the pointer afterwards.
SecretBytes takenBytes(unsigned char* bytes, size_t n) {
    SecretBytes value(bytes, bytes + n);
    wipe(bytes, n);
    delete[] bytes;
    return value;
}

// A missing value or a wrong length reads as false instead of raising an error.
bool templateFlag(const CK_ATTRIBUTE& t) {
    return t.pValue && t.ulValueLen == sizeof(CK_BBOOL) &&
           *static_cast<const CK_BBOOL*>(t.pValue) != CK_FALSE;
}

// Picks the field a numeric attribute belongs to, and fills it only if the number could be read.
// Attributes it does not know pass with CKR_OK; they reach the key later through
// applySecretTemplate.
CK_RV readKeyAttribute(const CK_ATTRIBUTE& t, KeyRequest& r) {
    std::optional<CK_ULONG>* number = t.type == CKA_CLASS       ? &r.objectClass
                                      : t.type == CKA_KEY_TYPE  ? &r.keyType
                                      : t.type == CKA_VALUE_LEN ? &r.valueLength
                                                                : nullptr;
    if (number) {
        CK_ULONG value = 0;
        CK_RV rv = PKCS11Object::takeNumber(t, value);
        if (rv == CKR_OK)
            *number = value;
        return rv;
    }
    if (t.type == CKA_TOKEN)
        r.token = templateFlag(t);
    else if (t.type == CKA_PRIVATE)
        r.isPrivate = templateFlag(t);
    return CKR_OK;
}

// The size checks protect the fixed-length classes, whose setValue sees only a pointer. A value
// that is too short, an empty one or an unknown type gives nullptr.
std::unique_ptr<PKCS11SecretKey> newSecretKey(CK_KEY_TYPE keyType, const SecretBytes& value) {
    switch (keyType) {
    case CKK_DES:
        return value.size() >= 8 ? fixedKey<PKCS11DESSecretKey>(value) : nullptr;
    case CKK_DES2:
        return value.size() >= 16 ? fixedKey<PKCS11DES2SecretKey>(value) : nullptr;
    case CKK_DES3:
        return value.size() >= 24 ? fixedKey<PKCS11DES3SecretKey>(value) : nullptr;
    case CKK_RC2:
        return value.empty() ? nullptr : valueKey<PKCS11RC2SecretKey>(value);
    case CKK_GENERIC_SECRET:
        return value.empty() ? nullptr : valueKey<PKCS11GenericSecretKey>(value);
    default:
        return nullptr;
    }
}

CK_RV applySecretTemplate(PKCS11SecretKey& key, const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                          bool modifiableByDefault, bool local) {
    CK_BBOOL modifiable = modifiableByDefault ? CK_TRUE : CK_FALSE;
    // The default comes first, so a CKA_MODIFIABLE in the template is applied after it.
    // CKA_VALUE_LEN is left out because the value already fixes the length. The entry points to
    // the local variable, so the list must not outlive this call.
    std::vector<CK_ATTRIBUTE> applied{{CKA_MODIFIABLE, &modifiable, sizeof modifiable}};
    for (CK_ULONG i = 0; i < ulCount; ++i)
        if (pTemplate[i].type != CKA_VALUE_LEN)
            applied.push_back(pTemplate[i]);
    CK_RV rv = key.setAttribute(applied.data(), applied.size());
    // The key is marked as made on the token only after the whole template was accepted.
    if (rv == CKR_OK && local)
        key.markLocal();
    return rv;
}

CK_RV SoftToken::generateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                             CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                             CK_OBJECT_HANDLE_PTR phKey) {
    CK_RV rv = checkSession(hSession);
    if (rv != CKR_OK)
        return rv;
    if (!pMechanism || (ulCount != 0 && !pTemplate) || !phKey)
        return CKR_ARGUMENTS_BAD;
    KeyRequest request;
    if ((rv = readSecretTemplate(pTemplate, ulCount, request)) != CKR_OK)
        return rv;
    // Checked from the request to turn down a call before any key is made. adoptObject repeats the
    // test with the flags of the finished object.
    if ((rv = creationRule(sessions[hSession], request.isPrivate, request.token)) != CKR_OK)
        return rv;
    // A full table is found here before a possibly long derivation. The index is not kept, since
    // adoptObject looks for one again.
    if (freeEntry() == 0)
        return CKR_DEVICE_MEMORY;
    MadeKey made;
    if ((rv = makeKey(*pMechanism, request, &random, made)) != CKR_OK)
        return rv;
    std::unique_ptr<PKCS11SecretKey> key = newSecretKey(made.keyType, made.value);
    if (!key)
        return CKR_FUNCTION_FAILED;
    // The IV goes back once the template is accepted; a refused template leaves it untouched.
    if ((rv = applySecretTemplate(*key, pTemplate, ulCount, false, true)) != CKR_OK)
        return rv;
    // Only passwordKey sets an IV, and only after pbeParameters accepted the structure and its
    // buffer, so the cast and the pointer hold. The caller's buffer must have room for 8 bytes.
    if (made.iv)
        std::copy(made.iv->begin(), made.iv->end(),
                  static_cast<CK_PBE_PARAMS*>(pMechanism->pParameter)->pInitVector);
    return adoptObject(hSession, std::move(key), phKey);
}

}  // namespace nexa
