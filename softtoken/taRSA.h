#pragma once
// RSA with PKCS#1 v1.5 block formatting, and raw RSA. A private key (keyType 1, RSAPrivateKey)
// signs with block type 1 and decrypts type 2 through its blinded CRT operation; a public key
// (RSAPublicKey) encrypts with block type 2 and recovers type 1. Every result is exactly k bytes
// before unpadding, k being the modulus length in bytes, and every input must be below the
// modulus: s and s + n are not the same signature. A public key serves no operation when its
// exponent is below 3 or when it is outside OpenSSL's bounds (a modulus of at most 16384 bits, an
// exponent below it and of at most 64 bits above 3072-bit moduli).

#include "Crypto.h"

class RSAPublicKey;

namespace nexa {

class taRSA : public Crypto {
public:
    // Owns a base RandomGenerator, which yields nothing: type-2 encryption is refused.
    taRSA();
    // Borrows the generator of the type-2 padding bytes.
    explicit taRSA(RandomGenerator* random);

    // PKCS#1 v1.5: data of at most k - 11 bytes into a block of type 1 (private key) or 2 (public
    // key), then the key operation; k bytes out. Null for k < 12, longer data, no usable
    // generator for type 2, or a key that is not an RSA key.
    unsigned char* encrypt(const unsigned char* data, unsigned long* length, Key* key) override;
    // The key operation on at most k bytes below the modulus, then the data of the recovered
    // block: type 2 with a private key, type 1 with a public key. Null for anything else.
    unsigned char* decrypt(const unsigned char* data, unsigned long* length, Key* key) override;
    // k; 0 for a key that is not an RSA key.
    int blockLength(Key* key) override;

    // The key operation on at most k bytes taken as an unsigned integer below the modulus, with
    // k bytes out; no padding. The two are the same operation for their different users.
    unsigned char* rawEncrypt(const unsigned char* data, unsigned long* length, Key* key);
    unsigned char* rawDecrypt(const unsigned char* data, unsigned long* length, Key* key);
    // The same, with a private key only.
    unsigned char* privateOperation(const unsigned char* block, unsigned long* length, Key* key);
    // The same, with a public key only: block^e mod n.
    unsigned char* publicOperation(const unsigned char* block, unsigned long* length,
                                   RSAPublicKey* key);
};

}  // namespace nexa
