// X.509 SubjectPublicKeyInfo ::= SEQUENCE { algorithm AlgorithmIdentifier,
// subjectPublicKey BIT STRING }, whose BIT STRING holds the DER of a key: an RSAPublicKey for
// rsaEncryption and the X.500 RSA algorithm, the toolkit's DES key forms for the DES identifiers.
// Any other algorithm fails to decode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

class AlgorithmIdentifier;
class Buffer;
class Key;

class SubjectPublicKeyInfo {
public:
    SubjectPublicKeyInfo();
    SubjectPublicKeyInfo(const SubjectPublicKeyInfo&) = delete;
    SubjectPublicKeyInfo& operator=(const SubjectPublicKeyInfo&) = delete;
    ~SubjectPublicKeyInfo();

    SubjectPublicKeyInfo* clone() const;

    // A new identifier of the dotted text (parameters NULL) or a deep copy; null clears.
    void setAlgorithm(const char* oidText);
    void setAlgorithm(const AlgorithmIdentifier* algorithm);
    void setAlgorithm(std::nullptr_t);
    // Deep copy (delete by the caller) and new dotted text (delete[]); null when none.
    AlgorithmIdentifier* getAlgorithm() const;
    char* getAlgorithmText() const;
    const AlgorithmIdentifier* peekAlgorithm() const { return algorithm.get(); }
    // Keeps a clone; null clears.
    void setKey(const Key* key);
    // A clone of the key when the algorithm is one of the RSA or DES identifiers; else null.
    Key* getKey() const;
    // The key itself (still owned by the info) where getKey would give a clone of it; else null.
    const Key* peekKey() const;
    // RSA identifiers: the modulus length in bytes; DES identifiers: the key length; else, or
    // without a key, 0.
    unsigned getKeyLength() const;
    // The key's validity; 255 without a key.
    unsigned char isKeyValid() const;

    void encode(Buffer* b) const;
    uint32_t encodedLength(Buffer* b) const;
    // 1 or 0; an empty BIT STRING gives success without a key. The key must fill its BIT STRING.
    int decode(Buffer* b);
    // The same content under an implicit tag instead of 0x30.
    void encodeTagged(unsigned char tag, Buffer* b) const;
    int decodeTagged(unsigned char tag, Buffer* b);

private:
    uint32_t contentLength(Buffer* b) const;

    std::unique_ptr<AlgorithmIdentifier> algorithm;
    std::unique_ptr<Key> key;
};
