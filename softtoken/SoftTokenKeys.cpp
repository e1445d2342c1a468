// RSA key-pair generation, key wrapping and unwrapping, and key derivation of the software token.
// Wrapping and derivation run on cipher and digest objects of their own, so an operation the
// session has in progress is never disturbed; every intermediate byte is wiped.

#include "SoftToken.h"

#include "Buffer.h"
#include "DES.h"
#include "DESKeyParts.h"
#include "KeyMaking.h"
#include "MD5.h"
#include "PKCS11RSAPrivateKey.h"
#include "PKCS11RSAPublicKey.h"
#include "PKCS11SecretKeys.h"
#include "PKCS12PBE.h"
#include "PrivateKeyInfo.h"
#include "RC2.h"
#include "RSAPrivateKey.h"
#include "RSAPublicKey.h"
#include "SHA1.h"
#include "impl/key_material.h"
#include "pkcs11_params.h"

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace nexa {

namespace {

// What a key-pair template asks for, read in template order; the first refusal is kept.
struct PairRequest {
    CK_RV rv = CKR_OK;
    // Kept apart from the number, so that a template without CKA_MODULUS_BITS is told from one
    // that gives 0: the first ends in CKR_TEMPLATE_INCOMPLETE, the second in
    // CKR_ATTRIBUTE_VALUE_INVALID.
    bool hasModulusBits = false;
    CK_ULONG modulusBits = 0;
    // Points into the caller's template, so it holds only for the length of the call; null makes
    // generateKeyPair use the generate overload that takes no exponent.
    const CK_ATTRIBUTE* exponent = nullptr;
};

// The class and key type of a template, where present, must be the pair's.
CK_RV checkNumber(const CK_ATTRIBUTE& t, CK_ULONG expected) {
    CK_ULONG value = 0;
    CK_RV rv = PKCS11Object::takeNumber(t, value);
    if (rv != CKR_OK)
        return rv;
    return value == expected ? CKR_OK : CKR_TEMPLATE_INCONSISTENT;
}

// An exponent must be odd and at least 3; an empty one is no exponent.
bool exponentUsable(const CK_ATTRIBUTE& t) {
    if (!t.pValue || t.ulValueLen == 0)
        return false;
    const auto* bytes = static_cast<const unsigned char*>(t.pValue);
    // The value is big-endian, so its lowest bit sits in the last byte: 01 00 01 passes here, 01
    // 00 fails.
    if ((bytes[t.ulValueLen - 1] & 1) == 0)
        return false;
    // A nonzero byte above the last makes the value at least 256, which settles the lower bound.
    // Only without one does the last byte decide: 00 03 is usable, 00 01 is not.
    for (CK_ULONG i = 0; i + 1 < t.ulValueLen; ++i)
        if (bytes[i])
            return true;
    return bytes[t.ulValueLen - 1] >= 3;
}

// Reads one attribute of the public template into the request. Types it does not know pass with
// CKR_OK, because the whole template goes on to setAttribute later.
CK_RV readPublicAttribute(const CK_ATTRIBUTE& t, PairRequest& r) {
    switch (t.type) {
    case CKA_CLASS:
        return checkNumber(t, CKO_PUBLIC_KEY);
    case CKA_KEY_TYPE:
        return checkNumber(t, CKK_RSA);
    case CKA_MODULUS_BITS:
        r.hasModulusBits = true;
        return PKCS11Object::takeNumber(t, r.modulusBits);
    case CKA_PUBLIC_EXPONENT:
        r.exponent = &t;
        return exponentUsable(t) ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
    case CKA_MODULUS:
        return CKR_TEMPLATE_INCONSISTENT;
    case CKA_LOCAL:
        return CKR_ATTRIBUTE_READ_ONLY;
    default:
        return CKR_OK;
    }
}

// Nothing is recorded here: the private half takes its size and exponent from the public template,
// so this only refuses what the caller may not set.
CK_RV readPrivateAttribute(const CK_ATTRIBUTE& t) {
    switch (t.type) {
    case CKA_CLASS:
        return checkNumber(t, CKO_PRIVATE_KEY);
    case CKA_KEY_TYPE:
        return checkNumber(t, CKK_RSA);
    case CKA_LOCAL:
    case CKA_NEVER_EXTRACTABLE:
    case CKA_ALWAYS_SENSITIVE:
    case CKA_ALWAYS_AUTHENTICATE:
        return CKR_ATTRIBUTE_READ_ONLY;
    default:
        // CKA_MODULUS is tested by itself because CKA_MODULUS_BITS lies between it and
        // CKA_PUBLIC_EXPONENT in the numbering; one range from CKA_MODULUS on would refuse the bit
        // count as well.
        return t.type == CKA_MODULUS || (t.type >= CKA_PUBLIC_EXPONENT && t.type <= CKA_COEFFICIENT)
                   ? CKR_TEMPLATE_INCONSISTENT
                   : CKR_OK;
    }
}

bool tokenFlag(const CK_ATTRIBUTE* t, CK_ULONG n) {
    bool token = false;
    for (CK_ULONG i = 0; i < n; ++i)
        if (t[i].type == CKA_TOKEN)
            token = templateFlag(t[i]);
    return token;
}

// Unsigned big-endian bytes of an integer, without leading zeros.
SecretBytes integerBytes(const BigInteger& value) {
    Buffer der;
    der.markSecret();
    // Encoding as a DER INTEGER and stepping over its header leaves the bare content. DER puts a
    // zero byte before a positive value whose top bit is set, so a modulus beginning with C5
    // arrives as 00 C5 and so on.
    value.encode(&der);
    unsigned char tag;
    uint32_t length;
    der.readHeader(&tag, &length);
    const unsigned char* content = der.getData() + der.getPosition();
    uint32_t skip = 0;
    // Stopping one short of the end keeps a byte for the value zero: content 00 stays 00, while 00
    // C5 12 becomes C5 12.
    while (skip + 1 < length && content[skip] == 0)
        ++skip;
    return SecretBytes(content + skip, content + length);
}

// A template for a key object the token fills: defaults first, the caller's attributes, then what
// the token sets itself (key material, forced flags).
class KeyTemplate {
public:
    // The entry points at a member of this object, not at a copy of the flag. A KeyTemplate
    // therefore has to stay where it was built until setAttribute has read it; a copy would still
    // point into the first one.
    void addFlag(CK_ATTRIBUTE_TYPE type, bool value) { add(type, value ? &yes : &no, sizeof yes); }
    void addCaller(const CK_ATTRIBUTE* caller, CK_ULONG n) {
        // Only the attribute records are copied; their pValue pointers still lead to the caller's
        // memory. A null caller with a count of 0 adds nothing.
        attributes.insert(attributes.end(), caller, caller + n);
    }
    void addInteger(CK_ATTRIBUTE_TYPE type, const BigInteger& value) {
        // Each integer gets a heap block of its own, so when values grows only the owning pointers
        // move and the addresses already put into attributes stay good.
        values.push_back(std::make_unique<SecretBytes>(integerBytes(value)));
        add(type, values.back()->data(), values.back()->size());
    }
    void addIntegers(const RSAPrivateKey& key) {
        addInteger(CKA_MODULUS, key.getModulus());
        addInteger(CKA_PUBLIC_EXPONENT, key.getPublicExponent());
        addInteger(CKA_PRIVATE_EXPONENT, key.getPrivateExponent());
        addInteger(CKA_PRIME_1, key.getPrime1());
        addInteger(CKA_PRIME_2, key.getPrime2());
        addInteger(CKA_EXPONENT_1, key.getExponent1());
        addInteger(CKA_EXPONENT_2, key.getExponent2());
        addInteger(CKA_COEFFICIENT, key.getCoefficient());
    }
    const CK_ATTRIBUTE* data() const { return attributes.data(); }
    CK_ULONG size() const { return attributes.size(); }

private:
    void add(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length) {
        attributes.push_back(CK_ATTRIBUTE{type, const_cast<void*>(value), length});
    }
    CK_BBOOL yes = CK_TRUE;
    CK_BBOOL no = CK_FALSE;
    std::vector<CK_ATTRIBUTE> attributes;
    std::vector<std::unique_ptr<SecretBytes>> values;
};

}  // namespace

// Reads both templates, generates one RSA key, fills a private and a public object from it and
// gives both to adoptObject. Size, exponent, session rights and mechanism are checked before the
// generation, the slow step, and the caller's handles are written only after both objects are in.
CK_RV SoftToken::generateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                 CK_ATTRIBUTE_PTR pPublicKeyTemplate,
                                 CK_ULONG ulPublicKeyAttributeCount,
                                 CK_ATTRIBUTE_PTR pPrivateKeyTemplate,
                                 CK_ULONG ulPrivateKeyAttributeCount,
                                 CK_OBJECT_HANDLE_PTR phPublicKey,
                                 CK_OBJECT_HANDLE_PTR phPrivateKey) {
    CK_RV rv = checkSession(hSession);
    if (rv != CKR_OK)
        return rv;
    // The public template cannot be empty, since it has to carry CKA_MODULUS_BITS; the private one
    // can, and its pointer may then be null.
    if (!pMechanism || ulPublicKeyAttributeCount == 0 || !pPublicKeyTemplate ||
        (ulPrivateKeyAttributeCount != 0 && !pPrivateKeyTemplate) || !phPublicKey || !phPrivateKey)
        return CKR_ARGUMENTS_BAD;
    PairRequest request;
    for (CK_ULONG i = 0; i < ulPublicKeyAttributeCount; ++i)
        if ((rv = readPublicAttribute(pPublicKeyTemplate[i], request)) != CKR_OK)
            return rv;
    if (!request.hasModulusBits)
        return CKR_TEMPLATE_INCOMPLETE;
    // generate takes the size in bytes, so the bit count must divide evenly: 1024 gives 128, 1020
    // is refused. The upper limit of 16384 bits, or 2048 bytes, also keeps the conversion to int
    // exact.
    if (request.modulusBits == 0 || request.modulusBits % 8 != 0 || request.modulusBits > 16384)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    for (CK_ULONG i = 0; i < ulPrivateKeyAttributeCount; ++i)
        if ((rv = readPrivateAttribute(pPrivateKeyTemplate[i])) != CKR_OK)
            return rv;
    const bool publicOnToken = tokenFlag(pPublicKeyTemplate, ulPublicKeyAttributeCount);
    const bool privateOnToken = tokenFlag(pPrivateKeyTemplate, ulPrivateKeyAttributeCount);
    // The pair is judged as one. It counts as private whatever was asked, because CKA_PRIVATE is
    // forced on both halves further down, and a token flag in either template makes it a token
    // creation.
    if ((rv = creationRule(sessions[hSession], true, publicOnToken || privateOnToken)) != CKR_OK)
        return rv;
    if (pMechanism->mechanism != CKM_RSA_PKCS_KEY_PAIR_GEN)
        return CKR_MECHANISM_INVALID;

    RSAPrivateKey generated;
    const bool made = request.exponent ? generated.generate(
                                             int(request.modulusBits / 8), request.exponent->pValue,
                                             int(request.exponent->ulValueLen), &random)
                                       : generated.generate(int(request.modulusBits / 8), &random);
    if (!made)
        return CKR_FUNCTION_FAILED;

    // A generated pair is always private and modifiable, whatever the templates say.
    KeyTemplate privateTemplate;
    privateTemplate.addCaller(pPrivateKeyTemplate, ulPrivateKeyAttributeCount);
    privateTemplate.addFlag(CKA_PRIVATE, true);
    privateTemplate.addFlag(CKA_MODIFIABLE, true);
    privateTemplate.addIntegers(generated);
    KeyTemplate publicTemplate;
    publicTemplate.addCaller(pPublicKeyTemplate, ulPublicKeyAttributeCount);
    publicTemplate.addFlag(CKA_PRIVATE, true);
    publicTemplate.addFlag(CKA_MODIFIABLE, true);
    publicTemplate.addInteger(CKA_MODULUS, generated.getModulus());
    publicTemplate.addInteger(CKA_PUBLIC_EXPONENT, generated.getPublicExponent());

    auto privateKey = std::make_unique<PKCS11RSAPrivateKey>();
    auto publicKey = std::make_unique<PKCS11RSAPublicKey>();
    // Both objects are completed before either is adopted, so an attribute refused by the second
    // leaves nothing to undo.
    if ((rv = privateKey->setAttribute(privateTemplate.data(), privateTemplate.size())) != CKR_OK ||
        (rv = publicKey->setAttribute(publicTemplate.data(), publicTemplate.size())) != CKR_OK)
        return rv;
    // Local origin is recorded through this call, as the templates may not carry CKA_LOCAL.
    privateKey->markLocal();
    publicKey->markLocal();
    CK_OBJECT_HANDLE privateHandle = 0, publicHandle = 0;
    if ((rv = adoptObject(hSession, std::move(privateKey), &privateHandle)) != CKR_OK)
        return rv;
    if ((rv = adoptObject(hSession, std::move(publicKey), &publicHandle)) != CKR_OK) {
        // No half of a pair stays behind, in the table or in the file.
        destroyObject(hSession, privateHandle);
        return rv;
    }
    *phPrivateKey = privateHandle;
    *phPublicKey = publicHandle;
    return CKR_OK;
}

namespace {

const char* const rsaEncryption = "1.2.840.113549.1.1.1";

bool isRsaWrap(CK_MECHANISM_TYPE m) {
    return m == CKM_RSA_PKCS || m == CKM_RSA_X_509;
}

// wrapKey pads and unwrapKey strips by this one test. A PAD mechanism added to WrapCipher has to
// be added here too, or its material would be filled up with zeros instead.
bool isPadded(CK_MECHANISM_TYPE m) {
    return m == CKM_RC2_CBC_PAD || m == CKM_DES_CBC_PAD || m == CKM_DES3_CBC_PAD;
}

// The length must match exactly, as the parameter is read afterwards as a fixed structure or an
// 8-byte IV without another look at its length.
bool hasParameter(const CK_MECHANISM& m, CK_ULONG length) {
    return m.pParameter != nullptr && m.ulParameterLen == length;
}

// A cipher of its own keyed for one wrap or unwrap; wrongType is the result for a key of a type
// the mechanism does not take (the wrap and unwrap codes differ).
class WrapCipher {
public:
    // Checks key type and parameter and keys the engine that run then uses; run may be called only
    // after this has returned CKR_OK, since cipher is null before. Single DES looks at the key
    // type first, RC2 and triple DES at the parameter first, which decides the error when both are
    // wrong.
    CK_RV init(const CK_MECHANISM& m, const PKCS11Object& key, CK_RV wrongType) {
        const CK_KEY_TYPE keyType = impl::keyTypeOf(key);
        switch (m.mechanism) {
        case CKM_RC2_CBC:
        case CKM_RC2_CBC_PAD:
            return initRc2(m, key, keyType, wrongType);
        case CKM_DES_ECB:
        case CKM_DES_CBC:
        case CKM_DES_CBC_PAD:
            if (keyType != CKK_DES)
                return wrongType;
            // ECB has no IV, so a parameter given with it is ignored; the CBC forms need exactly 8
            // bytes.
            if (m.mechanism != CKM_DES_ECB && !hasParameter(m, 8))
                return CKR_MECHANISM_PARAM_INVALID;
            return initDes(m.mechanism == CKM_DES_ECB ? 1 : 2, key, m);
        case CKM_DES3_CBC:
        case CKM_DES3_CBC_PAD:
            if (!hasParameter(m, 8))
                return CKR_MECHANISM_PARAM_INVALID;
            if (keyType != CKK_DES3 && keyType != CKK_DES2)
                return CKR_KEY_TYPE_INCONSISTENT;
            return initDes(keyType == CKK_DES3 ? 9 : 6, key, m);
        default:
            return CKR_MECHANISM_INVALID;
        }
    }
    bool run(bool encrypting, const SecretBytes& in, SecretBytes& out) const {
        // Output is as long as input. No padding is handled here: the caller has to bring whole
        // 8-byte blocks, and deals with padding before encrypting or after decrypting.
        out.assign(in.size(), 0);
        return encrypting ? cipher->encrypt(in.data(), in.size(), out.data())
                          : cipher->decrypt(in.data(), in.size(), out.data());
    }

private:
    CK_RV initRc2(const CK_MECHANISM& m, const PKCS11Object& key, CK_KEY_TYPE keyType,
                  CK_RV wrongType) {
        if (!hasParameter(m, sizeof(CK_RC2_CBC_PARAMS)))
            return CKR_MECHANISM_PARAM_INVALID;
        if (keyType != CKK_RC2)
            return wrongType;
        const auto* p = static_cast<const CK_RC2_CBC_PARAMS*>(m.pParameter);
        // RC2 allows 1 to 1024 effective key bits. This is separate from the length of the key
        // itself, limited below to 128 bytes, so a 16-byte key may run with 40 effective bits.
        if (p->ulEffectiveBits < 1 || p->ulEffectiveBits > 1024)
            return CKR_MECHANISM_PARAM_INVALID;
        const SecretBytes value = *impl::secretValueOf(key, true);
        if (value.empty() || value.size() > 128)
            return CKR_KEY_SIZE_RANGE;
        cipher = &rc2;
        return rc2.init(2, value.data(), value.size(), unsigned(p->ulEffectiveBits), p->iv)
                   ? CKR_OK
                   : CKR_FUNCTION_FAILED;
    }
    CK_RV initDes(uint8_t mode, const PKCS11Object& key, const CK_MECHANISM& m) {
        const SecretBytes value = *impl::secretValueOf(key, false);
        const auto* iv = mode == 1 ? nullptr : static_cast<const unsigned char*>(m.pParameter);
        cipher = &des;
        return des.init(mode, value.data(), value.size(), iv) ? CKR_OK : CKR_FUNCTION_FAILED;
    }

    DES des;
    RC2 rc2;
    // Points at des or rc2 of the same object, whichever init keyed last; a copied WrapCipher
    // would go on using the engine of the first.
    const Cipher* cipher = nullptr;
};

// The bytes a key is wrapped as: an RSA private key as a PKCS#8 PrivateKeyInfo (rsaEncryption, no
// attributes), a generic, DES, DES2 or DES3 secret key as its value.
CK_RV wrapMaterial(const PKCS11Object& object, SecretBytes& material) {
    const CK_KEY_TYPE keyType = impl::keyTypeOf(object);
    if (object.getObjectClass() == CKO_PRIVATE_KEY) {
        if (keyType != CKK_RSA)
            return CKR_KEY_HANDLE_INVALID;
        std::unique_ptr<RSAPrivateKey> key =
            static_cast<const PKCS11RSAPrivateKey&>(object).toKey();
        if (!key)
            return CKR_FUNCTION_FAILED;
        PrivateKeyInfo info;
        // info is handed the bare pointer while key keeps the ownership; key is declared first and
        // so outlives it.
        info.attachPrivateKey(key.get());
        info.setPrivateKeyAlgorithm(rsaEncryption);
        Buffer der(4096);
        der.markSecret();
        info.encode(&der);
        material.assign(der.getData(), der.getData() + der.getLength());
        return CKR_OK;
    }
    if (object.getObjectClass() != CKO_SECRET_KEY || keyType == CKK_RC2)
        return CKR_KEY_HANDLE_INVALID;
    std::optional<SecretBytes> value = impl::secretValueOf(object, false);
    if (!value)
        return CKR_KEY_HANDLE_INVALID;
    material = std::move(*value);
    return CKR_OK;
}

// PKCS#5 padding for the PAD mechanisms, zeros up to a whole block for the others.
SecretBytes padded(const SecretBytes& material, bool pkcs5) {
    // PKCS#5 adds 1 to 8 bytes, so a 24-byte key grows to 32 and a 20-byte one to 24.
    if (pkcs5)
        return PKCS12PBE::pad(material.data(), material.size());
    SecretBytes out(material);
    // Rounds up to a multiple of 8: 20 bytes become 24, and 24 stay 24. The zeros say nothing of
    // the first length, so unwrapKey hands on all 24 bytes.
    out.resize((material.size() + 7) / 8 * 8, 0);
    return out;
}

// PKCS#1 v1.5 (CKM_RSA_PKCS) or raw RSA with the key object's RSA key; nothing on failure.
std::optional<SecretBytes> rsaCrypt(taRSA& engine, CK_MECHANISM_TYPE mechanism, bool encrypting,
                                    const PKCS11Object& key, const unsigned char* data,
                                    unsigned long length) {
    std::optional<impl::RsaKeyMaterial> rsa = impl::rsaKeyOf(key);
    if (!rsa)
        return std::nullopt;
    Key* k = rsa->key.get();
    // Goes in as the length of the input and comes back as the length of the result, which is what
    // takenBytes needs.
    unsigned long n = length;
    unsigned char* out =
        mechanism == CKM_RSA_PKCS
            ? (encrypting ? engine.encrypt(data, &n, k) : engine.decrypt(data, &n, k))
            : (encrypting ? engine.rawEncrypt(data, &n, k) : engine.rawDecrypt(data, &n, k));
    if (!out)
        return std::nullopt;
    return takenBytes(out, n);
}

// An unwrap template, in template order: key material or a flag only the token sets is refused at
// once.
CK_RV readUnwrapTemplate(const CK_ATTRIBUTE* t, CK_ULONG n, KeyRequest& r) {
    for (CK_ULONG i = 0; i < n; ++i) {
        switch (t[i].type) {
        case CKA_LOCAL:
        case CKA_NEVER_EXTRACTABLE:
        case CKA_ALWAYS_SENSITIVE:
        case CKA_ALWAYS_AUTHENTICATE:
            return CKR_ATTRIBUTE_READ_ONLY;
        default:
            // The key material comes from the unwrapped bytes, so none may be named. The range
            // takes in CKA_MODULUS_BITS too, which lies between CKA_MODULUS and
            // CKA_PUBLIC_EXPONENT.
            if (t[i].type == CKA_VALUE ||
                (t[i].type >= CKA_MODULUS && t[i].type <= CKA_COEFFICIENT))
                return CKR_TEMPLATE_INCONSISTENT;
            if (CK_RV rv = readKeyAttribute(t[i], r); rv != CKR_OK)
                return rv;
        }
    }
    return CKR_OK;
}

// 0 doubles as the answer for a type that is not DES, which unwrappedSecretKey uses to tell the
// types apart.
size_t desWidth(CK_KEY_TYPE keyType) {
    return keyType == CKK_DES ? 8 : keyType == CKK_DES2 ? 16 : keyType == CKK_DES3 ? 24 : 0;
}

// The RSA private key of an unwrapped PrivateKeyInfo, with the caller's template after the default
// of CKA_MODIFIABLE.
CK_RV unwrappedPrivateKey(const SecretBytes& bytes, const KeyRequest& r,
                          const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                          std::unique_ptr<PKCS11Storage>& made) {
    Buffer der;
    der.attach(bytes.data(), uint32_t(bytes.size()));
    PrivateKeyInfo info;
    // Only key type 1 is accepted, and the cast to RSAPrivateKey below depends on it. Bytes that
    // do not decode are reported before a wrong key type in the template.
    if (!info.decode(&der) || !info.peekPrivateKey() || info.peekPrivateKey()->getKeyType() != 1)
        return CKR_FUNCTION_FAILED;
    // An absent CKA_KEY_TYPE leaves the optional empty, which compares unequal to CKK_RSA, so the
    // template has to name the type.
    if (r.keyType != CKK_RSA)
        return CKR_ATTRIBUTE_TYPE_INVALID;
    KeyTemplate applied;
    applied.addFlag(CKA_MODIFIABLE, false);
    applied.addCaller(pTemplate, ulCount);
    applied.addIntegers(static_cast<const RSAPrivateKey&>(*info.peekPrivateKey()));
    auto key = std::make_unique<PKCS11RSAPrivateKey>();
    CK_RV rv = key->setAttribute(applied.data(), applied.size());
    if (rv == CKR_OK)
        made = std::move(key);
    return rv;
}

CK_RV unwrappedSecretKey(const SecretBytes& bytes, const KeyRequest& r,
                         const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                         std::unique_ptr<PKCS11Storage>& made) {
    if (!r.keyType ||
        (*r.keyType != CKK_GENERIC_SECRET && *r.keyType != CKK_RC2 && desWidth(*r.keyType) == 0))
        return CKR_ATTRIBUTE_TYPE_INVALID;
    // A DES key needs at least its 8, 16 or 24 bytes, the other types at least 1, so an empty
    // result is refused. More bytes than that are not refused here.
    if (bytes.size() < std::max<size_t>(desWidth(*r.keyType), 1))
        return CKR_WRAPPED_KEY_LEN_RANGE;
    std::unique_ptr<PKCS11SecretKey> key = newSecretKey(*r.keyType, bytes);
    if (!key)
        return CKR_FUNCTION_FAILED;
    CK_RV rv = applySecretTemplate(*key, pTemplate, ulCount, false, false);
    if (rv == CKR_OK)
        made = std::move(key);
    return rv;
}

CK_RV readDeriveTemplate(const CK_ATTRIBUTE* t, CK_ULONG n, KeyRequest& r) {
    for (CK_ULONG i = 0; i < n; ++i)
        if (CK_RV rv = readKeyAttribute(t[i], r); rv != CKR_OK)
            return rv;
    return CKR_OK;
}

// The derived key D: the digest of the base key's value, on a digest of its own.
std::optional<SecretBytes> derivedBytes(CK_MECHANISM_TYPE mechanism, const SecretBytes& value) {
    SHA1 sha1;
    MD5 md5;
    MessageDigest* digest = mechanism == CKM_SHA_1 ? static_cast<MessageDigest*>(&sha1)
                            : mechanism == CKM_MD5 ? static_cast<MessageDigest*>(&md5)
                                                   : nullptr;
    // deriveKey lets only the two digest mechanisms through, which is why it can use the result
    // without testing it.
    if (!digest)
        return std::nullopt;
    SecretBytes out(digest->getLength());
    digest->digest(value.data(), value.size(), out.data());
    return out;
}

// The key made of D by the requested type: generic takes the first CKA_VALUE_LEN bytes, DES and
// DES2 the first 8 or 16 with odd parity (a weak one is refused), any other type a generic key of
// all of D.
CK_RV derivedKey(const SecretBytes& d, const KeyRequest& r,
                 std::unique_ptr<PKCS11SecretKey>& made) {
    const CK_ULONG length = r.valueLength.value_or(0);
    SecretBytes value;
    CK_KEY_TYPE keyType = *r.keyType;
    switch (keyType) {
    case CKK_GENERIC_SECRET:
        if (length == 0)
            return CKR_TEMPLATE_INCOMPLETE;
        // With SHA-1 a request for 16 bytes takes the first 16 of 20; one for 24 is refused, not
        // stretched.
        if (length > d.size())
            return CKR_KEY_SIZE_RANGE;
        value.assign(d.begin(), d.begin() + long(length));
        break;
    case CKK_DES:
    case CKK_DES2: {
        // One part for DES, two for DES2. MD5's 16 bytes are just enough for two, so the digest is
        // not read past its end.
        DESKeyParts parts(static_cast<int>(desWidth(keyType) / 8));
        parts.set(d.data(), nullptr);
        if (parts.isAnyWeak())
            return CKR_FUNCTION_FAILED;
        value = takenBytes(parts.getKeyBytes(), parts.getKeyLength());
        break;
    }
    // A triple-length key takes 24 bytes, more than either digest yields.
    case CKK_DES3:
        return CKR_KEY_SIZE_RANGE;
    default:
        // Here the length is only held against the limit and does not shorten the key: CKK_RC2
        // with 10 bytes asked and SHA-1 gives a generic key of 20.
        if (length > d.size())
            return CKR_KEY_SIZE_RANGE;
        keyType = CKK_GENERIC_SECRET;
        value = d;
        break;
    }
    made = newSecretKey(keyType, value);
    return made ? CKR_OK : CKR_FUNCTION_FAILED;
}

// The caller's template for a derived key, without the type when the key made is of another.
std::vector<CK_ATTRIBUTE> derivedTemplate(const CK_ATTRIBUTE* t, CK_ULONG n, CK_KEY_TYPE made) {
    std::vector<CK_ATTRIBUTE> out;
    for (CK_ULONG i = 0; i < n; ++i) {
        // A fresh request for each attribute, so the comparison sees this entry alone. With
        // CKK_RC2 asked and a generic key made, the entry is dropped; one that cannot be read
        // stays in and is left to applySecretTemplate.
        KeyRequest asked;
        if (t[i].type == CKA_KEY_TYPE && readKeyAttribute(t[i], asked) == CKR_OK &&
            asked.keyType != made)
            continue;
        out.push_back(t[i]);
    }
    return out;
}

}  // namespace

// Turns the key into bytes with wrapMaterial, encrypts them by RSA or a block cipher, and passes
// the result to deliver. The checks run from handles over login to the CKA_WRAP and
// CKA_EXTRACTABLE flags, and the material is taken out only after these have passed.
CK_RV SoftToken::wrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                         CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey,
                         CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen) {
    CK_RV rv = checkSession(hSession);
    if (rv != CKR_OK)
        return rv;
    if (!pMechanism || !pulWrappedKeyLen)
        return CKR_ARGUMENTS_BAD;
    const SoftTokenSession& s = sessions[hSession];
    SoftTokenObjectEntry* wrapping = entryOf(s, hWrappingKey);
    if (!wrapping)
        return CKR_WRAPPING_KEY_HANDLE_INVALID;
    SoftTokenObjectEntry* wrapped = entryOf(s, hKey);
    if (!wrapped)
        return CKR_KEY_HANDLE_INVALID;
    if ((wrapping->isPrivate || wrapped->isPrivate) && !isUserSession(s))
        return CKR_USER_NOT_LOGGED_IN;
    if (!wrapping->object->isTrue(CKA_WRAP))
        return CKR_WRAPPING_KEY_HANDLE_INVALID;
    if (!wrapped->object->isTrue(CKA_EXTRACTABLE))
        return CKR_KEY_UNEXTRACTABLE;
    SecretBytes material;
    if ((rv = wrapMaterial(*wrapped->object, material)) != CKR_OK)
        return rv;
    std::optional<SecretBytes> result;
    if (isRsaWrap(pMechanism->mechanism)) {
        // RSA wraps with a public key only, and only secret keys; a private key has to go through
        // one of the block ciphers, which are not bound to the size of a modulus.
        if (wrapping->object->getObjectClass() != CKO_PUBLIC_KEY ||
            wrapped->object->getObjectClass() == CKO_PRIVATE_KEY)
            return CKR_WRAPPING_KEY_TYPE_INCONSISTENT;
        result = rsaCrypt(algorithms[hSession]->rsa, pMechanism->mechanism, true, *wrapping->object,
                          material.data(), material.size());
    } else {
        WrapCipher cipher;
        if ((rv = cipher.init(*pMechanism, *wrapping->object,
                              CKR_WRAPPING_KEY_TYPE_INCONSISTENT)) != CKR_OK)
            return rv;
        SecretBytes out;
        if (cipher.run(true, padded(material, isPadded(pMechanism->mechanism)), out))
            result = std::move(out);
    }
    if (!result)
        return CKR_FUNCTION_FAILED;
    return deliver(hSession, result, pWrappedKey, pulWrappedKeyLen, false);
}

// Decrypts first and reads the template afterwards, so a failed decryption is reported before a
// bad attribute. The class in the template then decides whether the bytes are read as a
// PrivateKeyInfo or as the value of a secret key.
CK_RV SoftToken::unwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                           CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey,
                           CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,
                           CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) {
    CK_RV rv = checkSession(hSession);
    if (rv != CKR_OK)
        return rv;
    if (!pMechanism || !pWrappedKey || !pTemplate || !phKey || ulAttributeCount == 0)
        return CKR_ARGUMENTS_BAD;
    const SoftTokenSession& s = sessions[hSession];
    SoftTokenObjectEntry* unwrapping = entryOf(s, hUnwrappingKey);
    if (!unwrapping || !unwrapping->object->isTrue(CKA_UNWRAP))
        return CKR_UNWRAPPING_KEY_HANDLE_INVALID;
    if (unwrapping->isPrivate && !isUserSession(s))
        return CKR_USER_NOT_LOGGED_IN;
    std::optional<SecretBytes> bytes;
    if (isRsaWrap(pMechanism->mechanism)) {
        if (unwrapping->object->getObjectClass() != CKO_PRIVATE_KEY)
            return CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT;
        bytes = rsaCrypt(algorithms[hSession]->rsa, pMechanism->mechanism, false,
                         *unwrapping->object, pWrappedKey, ulWrappedKeyLen);
    } else {
        WrapCipher cipher;
        if ((rv = cipher.init(*pMechanism, *unwrapping->object,
                              CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT)) != CKR_OK)
            return rv;
        // A block cipher result is one or more whole 8-byte blocks: 24 bytes pass, 0 and 20 do
        // not.
        if (ulWrappedKeyLen == 0 || ulWrappedKeyLen % 8 != 0)
            return CKR_ENCRYPTED_DATA_LEN_RANGE;
        SecretBytes plain;
        // unpad gives nothing for bad padding, which leaves bytes empty and ends in
        // CKR_FUNCTION_FAILED just as a failed decryption does.
        if (cipher.run(false, SecretBytes(pWrappedKey, pWrappedKey + ulWrappedKeyLen), plain))
            bytes = isPadded(pMechanism->mechanism) ? PKCS12PBE::unpad(plain.data(), plain.size())
                                                    : std::optional<SecretBytes>(std::move(plain));
    }
    if (!bytes)
        return CKR_FUNCTION_FAILED;
    KeyRequest request;
    if ((rv = readUnwrapTemplate(pTemplate, ulAttributeCount, request)) != CKR_OK)
        return rv;
    if ((rv = creationRule(s, request.isPrivate, request.token)) != CKR_OK)
        return rv;
    // Entry 0 stands for a full table; asking now spares building an object that could not be
    // stored.
    if (freeEntry() == 0)
        return CKR_DEVICE_MEMORY;
    std::unique_ptr<PKCS11Storage> made;
    // A template without CKA_CLASS matches neither branch and is refused, so the class has to be
    // named.
    if (request.objectClass == CKO_PRIVATE_KEY)
        rv = unwrappedPrivateKey(*bytes, request, pTemplate, ulAttributeCount, made);
    else if (request.objectClass == CKO_SECRET_KEY)
        rv = unwrappedSecretKey(*bytes, request, pTemplate, ulAttributeCount, made);
    else
        rv = CKR_ATTRIBUTE_TYPE_INVALID;
    if (rv != CKR_OK)
        return rv;
    return adoptObject(hSession, std::move(made), phKey);
}

// Computes a digest of the base key's value, makes a key of it with derivedKey and applies the
// caller's template. Class and type left out of the template are taken from the base key, so a DES
// base gives a DES key by default.
CK_RV SoftToken::deriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                           CK_OBJECT_HANDLE hBaseKey, CK_ATTRIBUTE_PTR pTemplate,
                           CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) {
    CK_RV rv = checkSession(hSession);
    if (rv != CKR_OK)
        return rv;
    const SoftTokenSession& s = sessions[hSession];
    SoftTokenObjectEntry* base = entryOf(s, hBaseKey);
    if (!base)
        return CKR_KEY_HANDLE_INVALID;
    if (base->isPrivate && !isUserSession(s))
        return CKR_USER_NOT_LOGGED_IN;
    if (!pMechanism || ulAttributeCount == 0 || !pTemplate || !phKey)
        return CKR_ARGUMENTS_BAD;
    if (pMechanism->mechanism != CKM_SHA_1 && pMechanism->mechanism != CKM_MD5)
        return CKR_MECHANISM_INVALID;
    // Only a secret key gives a value: anything else would derive from a publicly known one.
    const CK_OBJECT_CLASS baseClass = base->object->getObjectClass();
    if (baseClass != CKO_SECRET_KEY)
        return CKR_KEY_TYPE_INCONSISTENT;
    std::optional<SecretBytes> value = impl::secretValueOf(*base->object, false);
    if (!value)
        return CKR_KEY_HANDLE_INVALID;
    KeyRequest request;
    if ((rv = readDeriveTemplate(pTemplate, ulAttributeCount, request)) != CKR_OK)
        return rv;
    const CK_ULONG objectClass = request.objectClass.value_or(baseClass);
    if (objectClass == CKO_PUBLIC_KEY || objectClass == CKO_PRIVATE_KEY)
        return CKR_KEY_TYPE_INCONSISTENT;
    if (objectClass != CKO_SECRET_KEY)
        return CKR_TEMPLATE_INCONSISTENT;
    // The default can lead to a refusal: a triple DES base without CKA_KEY_TYPE ends in
    // CKR_KEY_SIZE_RANGE, and a generic one still needs CKA_VALUE_LEN.
    if (!request.keyType)
        request.keyType = impl::keyTypeOf(*base->object);
    if ((rv = creationRule(s, request.isPrivate, request.token)) != CKR_OK)
        return rv;
    if (freeEntry() == 0)
        return CKR_DEVICE_MEMORY;
    std::optional<SecretBytes> d = derivedBytes(pMechanism->mechanism, *value);
    std::unique_ptr<PKCS11SecretKey> key;
    if ((rv = derivedKey(*d, request, key)) != CKR_OK)
        return rv;
    // The type compared is that of the key really made, which derivedKey may have changed. The
    // copied records still point at the caller's values.
    const std::vector<CK_ATTRIBUTE> applied =
        derivedTemplate(pTemplate, ulAttributeCount, key->getKeyType());
    if ((rv = applySecretTemplate(*key, applied.data(), applied.size(), false, false)) != CKR_OK)
        return rv;
    return adoptObject(hSession, std::move(key), phKey);
}

}  // namespace nexa
