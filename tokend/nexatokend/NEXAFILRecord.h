// The records NEXATOKEND builds from the module's items: certificates, and the private keys whose
// operations the module performs, with the schema and the key handles.
#pragma once

#include "tokend/kit/Token.h"

#include <cstdint>
#include <string>

class NEXAFILToken;

class NEXAFILRecord : public Tokend::Record {
public:
    explicit NEXAFILRecord(const std::string& description) : Tokend::Record(description) {}
};

class NEXAFILCertificateRecord : public NEXAFILRecord {
public:
    NEXAFILCertificateRecord(const std::string& description, Tokend::Bytes certificate)
        : NEXAFILRecord(description), mCertificate(std::move(certificate)) {}
    // Returns a copy of the certificate's bytes, from the token's cache when they are there.
    Tokend::Bytes getDataAttribute(Tokend::TokenContext* context) override;

private:
    Tokend::Bytes mCertificate;
};

// Holds the module's handle and the public numbers of a key, never the private key itself, so
// signing and decrypting need a token with a bound module.
class NEXAFILKeyRecord : public NEXAFILRecord {
public:
    // A key that AlwaysAuthenticate marks is the signature key: PIN 2, sign only, prompted.
    NEXAFILKeyRecord(const std::string& description, uint32_t keyHandle, Tokend::Bytes modulus,
                     Tokend::Bytes exponent, bool signatureKey);
    void computeCrypt(NEXAFILToken& token, bool sign, const Tokend::AccessCredentials* credentials,
                      const unsigned char* data, size_t dataLength, unsigned char* output,
                      size_t& outputLength);
    void verifyCredential(NEXAFILToken& token, const Tokend::AccessCredentials* credentials);
    Tokend::AclEntries getAcl(const char* tag) override;
    // This is the length in bytes, which is also the size of a signature buffer.
    size_t modulusLength() const { return mModulus.size(); }

private:
    // Passed back to the module as it came; populate creates no key record for handle 0.
    uint32_t mkeyHandle;
    Tokend::Bytes mModulus;
    Tokend::Bytes mExponent;
    // The PIN that guards this key: 2 for the signature key, 1 for any other.
    uint8_t mPinId;
    bool mSignOnly;
    bool mbPromptedPin;
};

// Joins one key record to its token for the length of an operation sequence. It owns neither, so
// both must outlive the handle.
class NEXAFILKeyHandle : public Tokend::KeyHandle {
public:
    NEXAFILKeyHandle(NEXAFILToken& token, NEXAFILKeyRecord& record)
        : token(token), record(record) {}
    uint32_t getKeySize() override;
    void generateSignature(const Tokend::Context& context, uint32_t signOnly,
                           const Tokend::Bytes& input, Tokend::SecretBytes& signature) override;
    void decrypt(const Tokend::Context& context, const Tokend::Bytes& cipher,
                 Tokend::SecretBytes& clear) override;

private:
    NEXAFILToken& token;
    NEXAFILKeyRecord& record;
};

class NEXAFILKeyHandleFactory : public Tokend::KeyHandleFactory {
public:
    std::unique_ptr<Tokend::KeyHandle> makeKeyHandle(Tokend::TokenContext* context,
                                                     Tokend::Record& record) override;
};

class NEXAFILSchema : public Tokend::Schema {
public:
    void create() override;
    // The factory is a member, so the returned pointer is valid only while the schema lives, and
    // the caller must not delete it.
    Tokend::KeyHandleFactory* keyHandleFactory() override { return &factory; }

private:
    NEXAFILKeyHandleFactory factory;
};
