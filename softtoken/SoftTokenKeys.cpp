// RSA key-pair generation of the software token; wrapping, unwrapping and derivation are not
// served yet.

#include "SoftToken.h"

#include "Buffer.h"
#include "PKCS11RSAPrivateKey.h"
#include "PKCS11RSAPublicKey.h"
#include "RSAPrivateKey.h"
#include "RSAPublicKey.h"

#include <memory>
#include <vector>

namespace nexa {

namespace {

// What a key-pair template asks for, read in template order; the first refusal is kept.
struct PairRequest {
    CK_RV rv = CKR_OK;
    bool hasModulusBits = false;
    CK_ULONG modulusBits = 0;
    const CK_ATTRIBUTE* exponent = nullptr;
};

bool isTrue(const CK_ATTRIBUTE& t) {
    return t.pValue && t.ulValueLen == sizeof(CK_BBOOL) &&
           *static_cast<const CK_BBOOL*>(t.pValue) != CK_FALSE;
}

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
    if ((bytes[t.ulValueLen - 1] & 1) == 0)
        return false;
    for (CK_ULONG i = 0; i + 1 < t.ulValueLen; ++i)
        if (bytes[i])
            return true;
    return bytes[t.ulValueLen - 1] >= 3;
}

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
        return t.type == CKA_MODULUS || (t.type >= CKA_PUBLIC_EXPONENT && t.type <= CKA_COEFFICIENT)
                   ? CKR_TEMPLATE_INCONSISTENT
                   : CKR_OK;
    }
}

bool tokenFlag(const CK_ATTRIBUTE* t, CK_ULONG n) {
    bool token = false;
    for (CK_ULONG i = 0; i < n; ++i)
        if (t[i].type == CKA_TOKEN)
            token = isTrue(t[i]);
    return token;
}

// Unsigned big-endian bytes of an integer, without leading zeros.
SecretBytes integerBytes(const BigInteger& value) {
    Buffer der;
    der.markSecret();
    value.encode(&der);
    unsigned char tag;
    uint32_t length;
    der.readHeader(&tag, &length);
    const unsigned char* content = der.getData() + der.getPosition();
    uint32_t skip = 0;
    while (skip + 1 < length && content[skip] == 0)
        ++skip;
    return SecretBytes(content + skip, content + length);
}

// The caller's template, then what the token sets itself: the key material, private and
// modifiable (a generated pair is always both).
class PairTemplate {
public:
    PairTemplate(const CK_ATTRIBUTE* caller, CK_ULONG n) : attributes(caller, caller + n) {
        add(CKA_PRIVATE, &yes, sizeof yes);
        add(CKA_MODIFIABLE, &yes, sizeof yes);
    }
    void addInteger(CK_ATTRIBUTE_TYPE type, const BigInteger& value) {
        values.push_back(std::make_unique<SecretBytes>(integerBytes(value)));
        add(type, values.back()->data(), values.back()->size());
    }
    const CK_ATTRIBUTE* data() const { return attributes.data(); }
    CK_ULONG size() const { return attributes.size(); }

private:
    void add(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length) {
        attributes.push_back(CK_ATTRIBUTE{type, const_cast<void*>(value), length});
    }
    CK_BBOOL yes = CK_TRUE;
    std::vector<CK_ATTRIBUTE> attributes;
    std::vector<std::unique_ptr<SecretBytes>> values;
};

}  // namespace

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
    if (!pMechanism || ulPublicKeyAttributeCount == 0 || !pPublicKeyTemplate ||
        (ulPrivateKeyAttributeCount != 0 && !pPrivateKeyTemplate) || !phPublicKey || !phPrivateKey)
        return CKR_ARGUMENTS_BAD;
    PairRequest request;
    for (CK_ULONG i = 0; i < ulPublicKeyAttributeCount; ++i)
        if ((rv = readPublicAttribute(pPublicKeyTemplate[i], request)) != CKR_OK)
            return rv;
    if (!request.hasModulusBits)
        return CKR_TEMPLATE_INCOMPLETE;
    if (request.modulusBits == 0 || request.modulusBits % 8 != 0 || request.modulusBits > 16384)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    for (CK_ULONG i = 0; i < ulPrivateKeyAttributeCount; ++i)
        if ((rv = readPrivateAttribute(pPrivateKeyTemplate[i])) != CKR_OK)
            return rv;
    const bool publicOnToken = tokenFlag(pPublicKeyTemplate, ulPublicKeyAttributeCount);
    const bool privateOnToken = tokenFlag(pPrivateKeyTemplate, ulPrivateKeyAttributeCount);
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

    PairTemplate privateTemplate(pPrivateKeyTemplate, ulPrivateKeyAttributeCount);
    privateTemplate.addInteger(CKA_MODULUS, generated.getModulus());
    privateTemplate.addInteger(CKA_PUBLIC_EXPONENT, generated.getPublicExponent());
    privateTemplate.addInteger(CKA_PRIVATE_EXPONENT, generated.getPrivateExponent());
    privateTemplate.addInteger(CKA_PRIME_1, generated.getPrime1());
    privateTemplate.addInteger(CKA_PRIME_2, generated.getPrime2());
    privateTemplate.addInteger(CKA_EXPONENT_1, generated.getExponent1());
    privateTemplate.addInteger(CKA_EXPONENT_2, generated.getExponent2());
    privateTemplate.addInteger(CKA_COEFFICIENT, generated.getCoefficient());
    PairTemplate publicTemplate(pPublicKeyTemplate, ulPublicKeyAttributeCount);
    publicTemplate.addInteger(CKA_MODULUS, generated.getModulus());
    publicTemplate.addInteger(CKA_PUBLIC_EXPONENT, generated.getPublicExponent());

    auto privateKey = std::make_unique<PKCS11RSAPrivateKey>();
    auto publicKey = std::make_unique<PKCS11RSAPublicKey>();
    if ((rv = privateKey->setAttribute(privateTemplate.data(), privateTemplate.size())) != CKR_OK ||
        (rv = publicKey->setAttribute(publicTemplate.data(), publicTemplate.size())) != CKR_OK)
        return rv;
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

CK_RV SoftToken::wrapKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE,
                         CK_BYTE_PTR, CK_ULONG_PTR) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV SoftToken::unwrapKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_BYTE_PTR,
                           CK_ULONG, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV SoftToken::deriveKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR,
                           CK_ULONG, CK_OBJECT_HANDLE_PTR) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

}  // namespace nexa
