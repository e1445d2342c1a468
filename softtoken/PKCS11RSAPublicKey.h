#pragma once
// An RSA public key: modulus and public exponent, fixed once complete. Setting the modulus also
// sets CKA_MODULUS_BITS to eight times its length.

#include "PKCS11Key.h"

#include <memory>

class RSAPublicKey;

namespace nexa {

class PKCS11RSAPublicKey final : public PKCS11PublicKey {
public:
    PKCS11RSAPublicKey() : PKCS11PublicKey(CKK_RSA) {}

    // Significant bytes of the modulus: leading zero bytes a caller padded it with do not count.
    size_t getModulusLength() const;
    // The toolkit key of the stored integers; null while either is absent.
    std::unique_ptr<RSAPublicKey> toKey() const;

    void serialize(ObjectRecordWriter& out) const override;
    bool deserialize(ObjectRecordReader& in) override;

protected:
    Attribute attribute(CK_ATTRIBUTE_TYPE type) const override;
    CK_RV applySpecial(const CK_ATTRIBUTE& triple) override;
    bool hasRequired() const override { return !modulus.empty() && !publicExponent.empty(); }

private:
    SecretBytes modulus;
    SecretBytes publicExponent;
    uint32_t modulusBits = 0;
};

// Significant bytes of a big-endian unsigned integer.
size_t significantLength(const SecretBytes& integer);

}  // namespace nexa
