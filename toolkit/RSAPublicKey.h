// PKCS#1 RSAPublicKey ::= SEQUENCE { modulus INTEGER, publicExponent INTEGER }. Read leniently: a
// component with redundant leading sign bytes decodes, is written back as it was read, and makes
// the key report itself not valid.
#pragma once

#include "BigInteger.h"
#include "Key.h"

class RSAPublicKey : public Key {
public:
    RSAPublicKey();
    // Note the order: modulus first.
    RSAPublicKey(const BigInteger& modulus, const BigInteger& publicExponent);

    BigInteger getModulus() const { return modulus; }
    BigInteger getPublicExponent() const { return publicExponent; }
    const BigInteger& peekModulus() const { return modulus; }
    const BigInteger& peekPublicExponent() const { return publicExponent; }
    // From n unsigned big-endian bytes.
    void setModulus(const unsigned char* bytes, int n);
    void setPublicExponent(const unsigned char* bytes, int n);
    // Significant bytes.
    unsigned getModulusLength() const { return modulus.byteLength(); }
    unsigned getPublicExponentLength() const { return publicExponent.byteLength(); }

    // 255 when both components are minimal.
    unsigned char isValid() const override;
    unsigned char* getKeyBytes() const override;
    unsigned getKeyLength() const override;
    Key* clone() const override;
    void encode(Buffer* b) const override;
    unsigned encodedLength(Buffer* b) const override;
    unsigned char decode(Buffer* b) override;

private:
    BigInteger publicExponent;
    BigInteger modulus;
};
