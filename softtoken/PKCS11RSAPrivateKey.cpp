/*
 * Keeps the eight integers of an RSA private key in one array and serves each task by walking it.
 * The array order is a contract: integerTypes pairs each index with its attribute type, toKey
 * passes the integers on by position, and the record lists them in the same sequence. Reordering
 * one of these alone would mix up key parts.
 */
#include "PKCS11RSAPrivateKey.h"

#include "BigInteger.h"
#include "PKCS11RSAPublicKey.h"
#include "RSAPrivateKey.h"

namespace nexa {

namespace {
// CKA_MODULUS (0x120) and CKA_PUBLIC_EXPONENT (0x122) through CKA_COEFFICIENT (0x128).
constexpr CK_ATTRIBUTE_TYPE integerTypes[8] = {
    CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
    CKA_PRIME_2, CKA_EXPONENT_1,      CKA_EXPONENT_2,       CKA_COEFFICIENT};
}  // namespace

size_t PKCS11RSAPrivateKey::getModulusLength() const {
    return significantLength(integers[0]);
}

bool PKCS11RSAPrivateKey::hasRequired() const {
    for (const SecretBytes& i : integers)
        if (i.empty())
            return false;
    return true;
}

std::unique_ptr<RSAPrivateKey> PKCS11RSAPrivateKey::toKey() const {
    if (!hasRequired())
        return nullptr;
    BigInteger v[8];
    for (int i = 0; i < 8; ++i)
        v[i].setBytes(integers[i].data(), static_cast<uint32_t>(integers[i].size()));
    return std::make_unique<RSAPrivateKey>(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
}

PKCS11RSAPrivateKey::Attribute PKCS11RSAPrivateKey::attribute(CK_ATTRIBUTE_TYPE type) const {
    // Index 2 is the private exponent, so i >= 2 marks it and the five CRT values after it as
    // secret.
    for (int i = 0; i < 8; ++i)
        if (integerTypes[i] == type)
            return Attribute::bytes(integers[i], Attribute::Rule::UntilComplete, i >= 2);
    return PKCS11PrivateKey::attribute(type);
}

void PKCS11RSAPrivateKey::serialize(ObjectRecordWriter& out) const {
    for (const SecretBytes& i : integers)
        writeArray64(out, i);
    PKCS11PrivateKey::serialize(out);
}

bool PKCS11RSAPrivateKey::deserialize(ObjectRecordReader& in) {
    // Must mirror serialize: eight arrays with 64-bit lengths, then the base's part.
    for (SecretBytes& i : integers)
        i = readArray64(in);
    return PKCS11PrivateKey::deserialize(in);
}

}  // namespace nexa
