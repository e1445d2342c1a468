// In-memory key of any kind: raw material, DER forms and, for symmetric keys, generation. The
// public-key engine chooses private-key processing for keyType 1 (RSAPrivateKey) and public-key
// processing for any other value.
#pragma once

#include <cstdint>

class Buffer;

class Key {
public:
    static constexpr unsigned char rsaPrivateKeyType = 1;
    static constexpr unsigned char rsaPublicKeyType = 2;
    static constexpr unsigned char desKeyType = 3;
    static constexpr unsigned char des2KeyType = 4;
    static constexpr unsigned char des3KeyType = 5;
    static constexpr unsigned char rc2KeyType = 6;

    virtual ~Key();
    // 255 valid, 0 not.
    virtual unsigned char isValid() const = 0;
    // New copy of the raw key bytes (delete[] by the caller), null when the class has none or a
    // part is absent.
    virtual unsigned char* getKeyBytes() const = 0;
    virtual unsigned getKeyLength() const = 0;
    // New object of the same class with copies of all material.
    virtual Key* clone() const = 0;
    // The body of the key's DER without the SEQUENCE header and version (RSA private keys only;
    // the others write nothing, measure 1 and read nothing successfully).
    virtual void encodeContents(Buffer* b) const;
    virtual unsigned contentsLength(Buffer* b) const;
    virtual unsigned char decodeContents(Buffer* b);
    // Keys with secret material mark the buffer they write to or read from as secret
    // (Buffer::markSecret), so that it wipes what it lets go of.
    virtual void encode(Buffer* b) const = 0;
    virtual unsigned encodedLength(Buffer* b) const = 0;
    // Reads the key's DER into this object; 1 or 0.
    virtual unsigned char decode(Buffer* b) = 0;

    unsigned char getKeyType() const { return keyType; }

protected:
    explicit Key(unsigned char type) : keyType(type) {}
    Key(const Key&) = default;
    Key& operator=(const Key&) = default;

    unsigned char keyType;
};
