// PKCS#1 RSAPrivateKey: version and the eight integers, with key-pair generation and the
// private-key operation.
#pragma once

#include "BigInteger.h"
#include "Key.h"

#include <array>
#include <memory>

class RandomGenerator;
class RSAPublicKey;
struct RSAOperationCache;

class RSAPrivateKey : public Key {
public:
    // Version 0, eight zero integers.
    RSAPrivateKey();
    RSAPrivateKey(const BigInteger& modulus, const BigInteger& publicExponent,
                  const BigInteger& privateExponent, const BigInteger& prime1,
                  const BigInteger& prime2, const BigInteger& exponent1,
                  const BigInteger& exponent2, const BigInteger& coefficient);
    RSAPrivateKey& operator=(const RSAPrivateKey&) = delete;
    ~RSAPrivateKey() override;

    BigInteger getModulus() const { return modulus; }
    BigInteger getPublicExponent() const { return publicExponent; }
    BigInteger getPrivateExponent() const { return privateExponent; }
    BigInteger getPrime1() const { return prime1; }
    BigInteger getPrime2() const { return prime2; }
    BigInteger getExponent1() const { return exponent1; }
    BigInteger getExponent2() const { return exponent2; }
    BigInteger getCoefficient() const { return coefficient; }
    unsigned getVersion() const { return version; }

    // Significant bytes of one integer; the modulus length is the key size k.
    unsigned getModulusLength() const { return modulus.byteLength(); }
    unsigned getPublicExponentLength() const { return publicExponent.byteLength(); }
    unsigned getPrivateExponentLength() const { return privateExponent.byteLength(); }
    unsigned getPrime1Length() const { return prime1.byteLength(); }
    unsigned getPrime2Length() const { return prime2.byteLength(); }
    unsigned getExponent1Length() const { return exponent1.byteLength(); }
    unsigned getExponent2Length() const { return exponent2.byteLength(); }
    unsigned getCoefficientLength() const { return coefficient.byteLength(); }

    // New public key with copies of the public exponent and the modulus.
    RSAPublicKey* getPublicKey() const;

    // A new key pair in place of the eight integers (the version is kept). Each prime is drawn as
    // an odd number of 64 x ceil(((modulusBytes + 1) / 2) / 8) bits with its two top bits set, so
    // the modulus always has twice that many bits; prime1 > prime2; d = e^-1 mod (p-1)(q-1).
    // exponent is exponentLength unsigned big-endian bytes and must be odd and above 1. 255, or 0
    // when the request is refused or the generator gave no prime within 100 draws per prime bit.
    unsigned char generate(int modulusBytes, const void* exponent, int exponentLength,
                           RandomGenerator* random);
    // Public exponent 65537.
    unsigned char generate(int modulusBytes, RandomGenerator* random);
    unsigned char generate(int modulusBytes, int exponent, RandomGenerator* random);

    // input^d mod n through the Chinese remainder theorem, blinded with a random value and with
    // constant-time exponentiation, so the time taken tells nothing of the key. Falls back to the
    // private exponent when the CRT components are missing; zero when neither is there. Like
    // OpenSSL, the key keeps Montgomery forms and a blinding pair between calls (squared after
    // each use, drawn afresh every 32 uses), so one key serves one thread at a time.
    BigInteger crtExponentiate(const BigInteger& input) const;

    unsigned char isValid() const override;
    unsigned char* getKeyBytes() const override;
    unsigned getKeyLength() const override;
    // A full copy, including how each integer was read.
    Key* clone() const override;
    // The eight INTEGERs alone, read strictly. Every form marks the buffer secret.
    void encodeContents(Buffer* b) const override;
    unsigned contentsLength(Buffer* b) const override;
    unsigned char decodeContents(Buffer* b) override;
    void encode(Buffer* b) const override;
    unsigned encodedLength(Buffer* b) const override;
    // SEQUENCE, version and exactly the eight INTEGERs, read leniently.
    unsigned char decode(Buffer* b) override;

private:
    RSAPrivateKey(const RSAPrivateKey& other);
    std::array<BigInteger*, 8> components();
    std::array<const BigInteger*, 8> components() const;

    // What the private-key operation keeps between calls; dropped when the key changes.
    mutable std::unique_ptr<RSAOperationCache> cache;
    uint32_t version;
    BigInteger modulus;
    BigInteger publicExponent;
    BigInteger privateExponent;
    BigInteger prime1;
    BigInteger prime2;
    BigInteger exponent1;
    BigInteger exponent2;
    BigInteger coefficient;
};
