#pragma once
// An RSA private key: the eight integers of PKCS#1, all needed for completion and fixed once
// complete. The modulus and public exponent are always readable; the other six only while the key
// is neither sensitive nor unextractable.

#include "PKCS11Key.h"

#include <memory>

class RSAPrivateKey;

namespace nexa {

class PKCS11RSAPrivateKey final : public PKCS11PrivateKey {
public:
    PKCS11RSAPrivateKey() : PKCS11PrivateKey(CKK_RSA) {}

    // Significant bytes of the modulus.
    size_t getModulusLength() const;
    // The toolkit key of the eight integers; null while any is absent.
    std::unique_ptr<RSAPrivateKey> toKey() const;

    void serialize(ObjectRecordWriter& out) const override;
    bool deserialize(ObjectRecordReader& in) override;

protected:
    Attribute attribute(CK_ATTRIBUTE_TYPE type) const override;
    bool hasRequired() const override;

private:
    // Modulus, public and private exponent, the two primes, the two CRT exponents, the coefficient.
    SecretBytes integers[8];
};

}  // namespace nexa
