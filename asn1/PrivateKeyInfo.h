// A private key in PKCS#8 form (RFC 5208 PrivateKeyInfo): SEQUENCE { version INTEGER,
// privateKeyAlgorithm AlgorithmIdentifier, privateKey OCTET STRING, attributes [0] IMPLICIT SET OF
// Attribute OPTIONAL }; the OCTET STRING holds the key object's own DER. Decoding makes the key
// object by the algorithm: rsaEncryption and 2.5.8.1.1 an RSAPrivateKey, desCBC a DESKey,
// des-ede3-cbc a DES3Key; any other algorithm fails.
//
// An attached key stays the caller's; a key made by decode or readPem belongs to this object until
// releasePrivateKey hands it over. The PEM form is PKCS#1's "RSA PRIVATE KEY".
#pragma once

#include <cstdint>
#include <memory>

class AlgorithmIdentifier;
class Attributes;
class Buffer;
class Key;

class PrivateKeyInfo {
public:
    PrivateKeyInfo();
    PrivateKeyInfo(const PrivateKeyInfo&) = delete;
    PrivateKeyInfo& operator=(const PrivateKeyInfo&) = delete;
    ~PrivateKeyInfo();

    // The copy owns a clone of the key.
    PrivateKeyInfo* clone() const;

    int getVersion() const { return version; }
    // A new algorithm of the dotted text with NULL parameters; null clears.
    void setPrivateKeyAlgorithm(const char* oidText);
    char* getPrivateKeyAlgorithmText() const;
    const AlgorithmIdentifier* peekPrivateKeyAlgorithm() const { return algorithm.get(); }
    // The key stays the caller's, who keeps it alive while this object uses it.
    void attachPrivateKey(Key* key);
    Key* peekPrivateKey() const { return privateKey; }
    // Hands over a key this object made (delete by the caller); null for an attached one.
    Key* releasePrivateKey();
    // Deep copies in (null clears) and out (null when absent).
    void setAttributes(const Attributes* value);
    Attributes* getAttributes() const;

    void encode(Buffer* b) const;
    unsigned encodedLength(Buffer* b) const;
    int decode(Buffer* b);
    // PKCS#1 PEM of the key (SEQUENCE { version, the key's contents }), CRLF lines of 64.
    bool writePem(int fd, Buffer* work) const;
    // Any PEM label: one containing "RSA" makes a new RSAPrivateKey, others decode into the
    // attached key.
    bool readPem(int fd, Buffer* work);

private:
    unsigned contentLength(Buffer* b) const;
    void adoptKey(Key* key);

    int version = 0;
    std::unique_ptr<AlgorithmIdentifier> algorithm;
    Key* privateKey = nullptr;
    std::unique_ptr<Key> ownedKey;
    std::unique_ptr<Attributes> attributes;
};
