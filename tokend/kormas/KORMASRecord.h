// The records of the card: files exposed as data (certificates, personal data) and its private
// keys, with the schema and the key handles that sign and decipher with them.
#pragma once

#include "tokend/kit/Token.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

class KORMASToken;

class KORMASRecord : public Tokend::Record {
public:
    explicit KORMASRecord(const char* description)
        : Tokend::Record(description ? description : "") {}
};

// A transparent file of the card: path from the master file, then its identifier.
class KORMASBinaryFileRecord : public KORMASRecord {
public:
    // A certificate's bytes must carry a SEQUENCE header whose length fits what was read;
    // any other file is the bytes read.
    KORMASBinaryFileRecord(const char* description, std::vector<unsigned char> path,
                           std::array<unsigned char, 2> fileId, bool certificate);
    Tokend::Bytes getDataAttribute(Tokend::TokenContext* context) override;

private:
    std::vector<unsigned char> mPath;
    std::array<unsigned char, 2> mFileId;
    bool mCertificate;
};

class KORMASKeyRecord : public KORMASRecord {
public:
    KORMASKeyRecord(const char* description, uint8_t keyId, uint8_t securityEnvironment,
                    std::vector<unsigned char> path, uint8_t pinNumber, bool prompted,
                    bool signOnly);
    // data (at most 128 bytes) through the card's key; output holds 128 bytes.
    virtual void computeCrypt(KORMASToken& token, bool sign,
                              const Tokend::AccessCredentials* credentials,
                              const unsigned char* data, size_t dataLength, unsigned char* output,
                              size_t& outputLength);
    void verifyCredential(KORMASToken& token, const Tokend::AccessCredentials* credentials);
    void selectKeyForSign(KORMASToken& token);
    Tokend::AclEntries getAcl(const char* tag) override;
    bool prompted() const { return mPrompted; }

    static bool SignaturePKCS1Padding(const unsigned char* data, size_t length,
                                      unsigned char* output, size_t blockSize);

protected:
    uint8_t mKeyId;
    uint8_t mSecurityEnvironment;
    std::vector<unsigned char> mPath;
    uint8_t mPinNumber;
    bool mPrompted;
    bool mSignOnly;
};

// A key of the digital-signature application: the card pads, and secure messaging protects the
// command when the application asks for it.
class KORMASSecureKeyRecord : public KORMASKeyRecord {
public:
    KORMASSecureKeyRecord(const char* description, uint8_t keyId, uint8_t securityEnvironment,
                          std::vector<unsigned char> path, uint8_t pinNumber, bool prompted,
                          bool signOnly, bool secureMessaging);
    void computeCrypt(KORMASToken& token, bool sign, const Tokend::AccessCredentials* credentials,
                      const unsigned char* data, size_t dataLength, unsigned char* output,
                      size_t& outputLength) override;

private:
    bool mSecureMessaging;
};

class KORMASKeyHandle : public Tokend::KeyHandle {
public:
    KORMASKeyHandle(KORMASToken& token, KORMASKeyRecord& record) : token(token), record(record) {}
    void generateSignature(const Tokend::Context& context, uint32_t signOnly,
                           const Tokend::Bytes& input, Tokend::SecretBytes& signature) override;
    void decrypt(const Tokend::Context& context, const Tokend::Bytes& cipher,
                 Tokend::SecretBytes& clear) override;

private:
    KORMASToken& token;
    KORMASKeyRecord& record;
};

class KORMASKeyHandleFactory : public Tokend::KeyHandleFactory {
public:
    std::unique_ptr<Tokend::KeyHandle> makeKeyHandle(Tokend::TokenContext* context,
                                                     Tokend::Record& record) override;
};

class KORMASSchema : public Tokend::Schema {
public:
    void create() override;
    Tokend::KeyHandleFactory* keyHandleFactory() override { return &factory; }

private:
    KORMASKeyHandleFactory factory;
};
