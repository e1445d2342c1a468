// A private key under password-based encryption (RFC 5208 EncryptedPrivateKeyInfo): SEQUENCE {
// encryptionAlgorithm AlgorithmIdentifier, encryptedData OCTET STRING }; a BIT STRING is read in
// place of the OCTET STRING and written back as one. The PEM label is "ENCRYPTED PRIVATE KEY".
//
// Encryption and decryption go through a SecureBuffer's device with the PKCS#5 / PKCS#12 schemes it
// selects from the algorithm; the plaintext DER only ever lives in that buffer, which wipes what it
// lets go of. Passwords given as text are handed to the token as PKCS#12 takes them: UCS-2
// big-endian with a terminating zero character.
#pragma once

#include "OwnedBytes.h"

#include <cstdint>
#include <memory>

class AlgorithmIdentifier;
class AlgorithmParameter;
class Buffer;
class PrivateKeyInfo;
class SecureBuffer;
class UTF8;

class EncryptedPrivateKeyInfo {
public:
    EncryptedPrivateKeyInfo();
    EncryptedPrivateKeyInfo(const EncryptedPrivateKeyInfo&) = delete;
    EncryptedPrivateKeyInfo& operator=(const EncryptedPrivateKeyInfo&) = delete;
    ~EncryptedPrivateKeyInfo();

    EncryptedPrivateKeyInfo* clone() const;

    // Deep copies in (null clears) and out (null when absent).
    void setEncryptionAlgorithm(const AlgorithmIdentifier* algorithm);
    AlgorithmIdentifier* getEncryptionAlgorithm() const;
    const AlgorithmIdentifier* peekEncryptionAlgorithm() const { return algorithm.get(); }
    void setEncryptionAlgorithmText(const char* oidText);
    char* getEncryptionAlgorithmText() const;
    // Creates an empty algorithm when there is none.
    void setEncryptionAlgorithmParameters(const AlgorithmParameter* parameters);
    AlgorithmParameter* getEncryptionAlgorithmParameters() const;
    // A copy in (null clears) and out (delete[]; null when absent or empty).
    void setEncryptedData(const unsigned char* bytes, unsigned n);
    unsigned char* getEncryptedData() const;
    unsigned getEncryptedDataLength() const { return encryptedData.size(); }

    void encode(Buffer* b) const;
    unsigned encodedLength(Buffer* b) const;
    int decode(Buffer* b);
    bool writePem(int fd, Buffer* work) const;
    // Any label; 1 or 0.
    int readPem(int fd, Buffer* work);

    // The key's DER encrypted with the password; the data is absent when that failed.
    void encryptPrivateKeyInfo(SecureBuffer* work, const PrivateKeyInfo* key,
                               const unsigned char* password, unsigned passwordLength);
    // A new PrivateKeyInfo decrypted with the password (delete by the caller); null with a wrong
    // password, a scheme the device lacks, or a plaintext that is no PrivateKeyInfo.
    PrivateKeyInfo* decryptWithPassword(SecureBuffer* work, const unsigned char* password,
                                        unsigned passwordLength) const;
    PrivateKeyInfo* decryptWithPasswordText(SecureBuffer* work, const UTF8* password) const;

private:
    unsigned contentLength(Buffer* b) const;

    std::unique_ptr<AlgorithmIdentifier> algorithm;
    OwnedBytes encryptedData;
};
