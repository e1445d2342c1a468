/*
 * Describes an RSA public key to the attribute services, moves it through records and builds the
 * toolkit key from it. The modulus takes the special route through applySpecial because storing it
 * also derives the bit count; the other attributes are plain stored values. A record carries the
 * bit count itself, so reading one back does not derive it again.
 */
#include "PKCS11RSAPublicKey.h"

#include "RSAPublicKey.h"

#include <algorithm>
#include <limits>

namespace nexa {

using Rule = PKCS11Object::Attribute::Rule;

size_t significantLength(const SecretBytes& integer) {
    size_t zeros = 0;
    // The bytes 00 00 8F 01 give 2; an empty or all-zero integer gives 0.
    while (zeros < integer.size() && integer[zeros] == 0)
        ++zeros;
    return integer.size() - zeros;
}

size_t PKCS11RSAPublicKey::getModulusLength() const {
    return significantLength(modulus);
}

std::unique_ptr<RSAPublicKey> PKCS11RSAPublicKey::toKey() const {
    if (modulus.empty() || publicExponent.empty())
        return nullptr;
    auto key = std::make_unique<RSAPublicKey>();
    key->setModulus(modulus.data(), static_cast<int>(modulus.size()));
    key->setPublicExponent(publicExponent.data(), static_cast<int>(publicExponent.size()));
    return key;
}

PKCS11RSAPublicKey::Attribute PKCS11RSAPublicKey::attribute(CK_ATTRIBUTE_TYPE type) const {
    switch (type) {
    case CKA_MODULUS:
        return Attribute::bytes(modulus, Rule::Special);
    case CKA_PUBLIC_EXPONENT:
        return Attribute::bytes(publicExponent, Rule::UntilComplete);
    case CKA_MODULUS_BITS:
        return Attribute::number32(modulusBits, Rule::UntilComplete);
    default:
        return PKCS11PublicKey::attribute(type);
    }
}

CK_RV PKCS11RSAPublicKey::applySpecial(const CK_ATTRIBUTE& t) {
    if (t.type != CKA_MODULUS)
        return PKCS11PublicKey::applySpecial(t);
    if (isComplete())
        return CKR_ATTRIBUTE_READ_ONLY;
    CK_RV rv = takeBytes(t, modulus);
    // Counts stored bytes, leading zeros included: 128 bytes give 1024, 129 give 1032. The 64-bit
    // product is capped so that it cannot wrap in 32 bits. A refused value leaves the bit count as
    // it was.
    if (rv == CKR_OK)
        modulusBits = static_cast<uint32_t>(
            std::min<uint64_t>(uint64_t{8} * modulus.size(), std::numeric_limits<uint32_t>::max()));
    return rv;
}

void PKCS11RSAPublicKey::serialize(ObjectRecordWriter& out) const {
    writeArray64(out, modulus);
    writeArray64(out, publicExponent);
    out.be32(modulusBits);
    PKCS11PublicKey::serialize(out);
}

bool PKCS11RSAPublicKey::deserialize(ObjectRecordReader& in) {
    modulus = readArray64(in);
    publicExponent = readArray64(in);
    modulusBits = in.be32();
    return PKCS11PublicKey::deserialize(in);
}

}  // namespace nexa
