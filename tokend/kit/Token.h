// The token-daemon classes a daemon subclasses: the token with its schema of relations and
// records, key handles made by the schema's factory, access credentials and ACL entries as the
// host passes and reads them. The host (Host.h) drives one token through these virtual
// operations; everything not overridden answers as the platform's defaults do.
#pragma once

#include "softtoken/SecretBytes.h"
#include "tokend/kit/Card.h"
#include "tokend/kit/Errors.h"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Tokend {

using Bytes = std::vector<unsigned char>;
using nexa::SecretBytes;

// CSSM words the daemons use.
enum : uint32_t {
    CSSM_ACL_SUBJECT_TYPE_ANY = 1,
    CSSM_ACL_SUBJECT_TYPE_PASSWORD = 79,
    CSSM_ACL_SUBJECT_TYPE_PROMPTED_PASSWORD = 84,
    CSSM_ACL_SUBJECT_TYPE_PROTECTED_PASSWORD = 87,
    // A PIN of the token (the sample's value is the PIN number) and the state of one PIN.
    CSSM_ACL_SUBJECT_TYPE_PIN = 0x00010002,
    CSSM_ACL_SUBJECT_TYPE_PIN_STATE = 0x00010003,
    CSSM_ACL_AUTHORIZATION_DB_READ = 21,
    CSSM_ACL_AUTHORIZATION_DECRYPT = 24,
    CSSM_ACL_AUTHORIZATION_DERIVE = 28,
    CSSM_ACL_AUTHORIZATION_ENCRYPT = 35,
    CSSM_ACL_AUTHORIZATION_MAC = 59,
    CSSM_ACL_AUTHORIZATION_SIGN = 115,
    // Pre-authorisation of PIN n: this base plus n.
    CSSM_ACL_AUTHORIZATION_PREAUTH_BASE = 0x01010000,
    CSSM_ACL_PREAUTH_TRACKING_AUTHORIZED = 0x80000000,
    CSSM_ACL_PREAUTH_TRACKING_UNKNOWN = 0x40000000,
    CSSM_ALGCLASS_SIGNATURE = 2,
    CSSM_ALGCLASS_ASYMMETRIC = 8,
    CSSM_ALGID_NONE = 0,
    CSSM_ALGID_MD5 = 7,
    CSSM_ALGID_SHA1 = 8,
    CSSM_ALGID_RSA = 42,
    CSSM_PADDING_PKCS1 = 10,
    CSSM_DL_DB_RECORD_GENERIC = 0x0E,
    CSSM_DL_DB_RECORD_PRIVATE_KEY = 0x10,
    CSSM_DL_DB_RECORD_X509_CERTIFICATE = 0x80001000,
    CSSM_DB_ACCESS_RESET = 0x10000,
};

struct Sample {
    uint32_t type = 0;
    SecretBytes value;
};

// What the host hands with an operation: the entry tag it names and the samples in order.
struct AccessCredentials {
    std::string tag;
    std::vector<Sample> samples;
};

struct AclEntry {
    uint32_t subjectType = CSSM_ACL_SUBJECT_TYPE_ANY;
    uint32_t pinNumber = 0;  // of a PIN subject or a PIN-state entry
    std::string prompt;      // of a prompted-password subject
    std::vector<uint32_t> authorizations;
    std::string tag;
    uint32_t state = 0;  // pre-authorisation state of a PIN-state entry
};

using AclEntries = std::vector<AclEntry>;

// The token's standard entry for PIN n: the subject given, the pre-authorisation of PIN n, tag
// "PIN<n>".
AclEntry pinEntry(uint32_t subjectType, uint32_t pinNumber, uint32_t subjectPin = 0);

// The parameters of one cryptographic operation.
struct Context {
    uint32_t algorithmClass = CSSM_ALGCLASS_SIGNATURE;
    uint32_t algorithm = CSSM_ALGID_RSA;
    std::optional<uint32_t> padding;
    const AccessCredentials* credentials = nullptr;
};

class Token;
using TokenContext = Token;

class Record {
public:
    explicit Record(std::string description = {}) : mDescription(std::move(description)) {}
    virtual ~Record() = default;
    virtual const char* description() const { return mDescription.c_str(); }
    // The record's data (a certificate's bytes, a file's content); none by default.
    virtual Bytes getDataAttribute(TokenContext* context);
    virtual AclEntries getAcl(const char* tag);
    // An attribute set on the record wins over its relation's coder.
    void attribute(const std::string& name, uint32_t value) { attributes[name] = value; }
    std::optional<uint32_t> attribute(const std::string& name) const;
    void linkedRecord(std::shared_ptr<Record> record) { link = std::move(record); }
    const std::shared_ptr<Record>& linkedRecord() const { return link; }

private:
    std::string mDescription;
    std::map<std::string, uint32_t> attributes;
    std::shared_ptr<Record> link;
};

class KeyHandle {
public:
    virtual ~KeyHandle() = default;
    virtual uint32_t getKeySize();
    virtual void generateSignature(const Context& context, uint32_t signOnly, const Bytes& input,
                                   SecretBytes& signature);
    virtual void decrypt(const Context& context, const Bytes& cipher, SecretBytes& clear);
};

class KeyHandleFactory {
public:
    virtual ~KeyHandleFactory() = default;
    virtual std::unique_ptr<KeyHandle> makeKeyHandle(TokenContext* context, Record& record) = 0;
};

class Relation {
public:
    explicit Relation(uint32_t id) : mId(id) {}
    uint32_t id() const { return mId; }
    // A constant attribute of every record of the relation, unless the record has its own.
    void coder(const std::string& name, uint32_t value) { coders[name] = value; }
    std::optional<uint32_t> attribute(const Record& record, const std::string& name) const;
    void insertRecord(std::shared_ptr<Record> record) { mRecords.push_back(std::move(record)); }
    const std::vector<std::shared_ptr<Record>>& records() const { return mRecords; }

private:
    uint32_t mId;
    std::map<std::string, uint32_t> coders;
    std::vector<std::shared_ptr<Record>> mRecords;
};

class Schema {
public:
    virtual ~Schema() = default;
    // Builds the relations; the base makes none.
    virtual void create() {}
    Relation& createRelation(uint32_t id);
    Relation* findRelation(uint32_t id);
    // In the order they were made.
    const std::deque<Relation>& relations() const { return mRelations; }
    virtual KeyHandleFactory* keyHandleFactory() { return nullptr; }

private:
    std::deque<Relation> mRelations;
};

class Token {
public:
    virtual ~Token() = default;

    // The daemon's name (the socket, the resource folder) and the reader the host serves.
    virtual const char* daemonName() const = 0;
    void setReader(const std::string& reader) { mReader = reader; }
    const std::string& reader() const { return mReader; }

    // 0: not this daemon's card; the unique identifier may be left empty.
    virtual uint32_t probe(uint32_t flags, std::string& tokenUid) = 0;
    // Builds schema and records; returns the token's print name.
    virtual std::string establish();
    virtual void authenticate(uint32_t mode, const AccessCredentials* credentials);
    virtual AclEntry getOwner();
    virtual AclEntries getAcl(const char* tag);
    virtual void changePIN(int pinNum, const unsigned char* oldPin, size_t oldLength,
                           const unsigned char* newPin, size_t newLength);
    virtual uint32_t pinStatus(int pinNum);
    virtual void verifyPIN(int pinNum, const unsigned char* pin, size_t length);
    virtual void unverifyPIN(int pinNum);
    virtual bool isLocked() { return false; }
    // The host calls it once when the token goes.
    virtual void didEnd() {}
    // False once the card left the reader or the PC/SC service went away.
    virtual bool cardPresent() { return true; }

    void name(const char* printName);
    const std::string& name() const { return mName; }
    bool established() const { return schema_ != nullptr; }

    Schema* schema() { return schema_.get(); }
    // The objects read from the card, by description; they live as long as the token.
    const Bytes* cachedObject(const std::string& description) const;
    void cacheObject(const std::string& description, const Bytes& data);
    // The record of the given description, or null.
    std::shared_ptr<Record> findRecord(const std::string& description, Relation** relation);

protected:
    void schema(std::unique_ptr<Schema> s) { schema_ = std::move(s); }

private:
    std::string mReader;
    std::string mName;
    std::unique_ptr<Schema> schema_;
    std::map<std::string, Bytes> cache;
};

// A token on a PC/SC card: probe connects in the host's reader, shared, T=0 or T=1.
class ISO7816Token : public Token, public Security::PCSC::Card {
public:
    ISO7816Token();
    uint32_t probe(uint32_t flags, std::string& tokenUid) override;
    bool cardPresent() override;
    void didEnd() override;

protected:
    Security::PCSC::Session& session() { return mSession; }

private:
    Security::PCSC::Session mSession;
};

// Writes a diagnostic line when debugging is on: to standard error when the host runs with
// --debug, otherwise to syslog at LOG_DEBUG. Never give it a PIN, a key or deciphered bytes.
void debug(const char* format, ...) __attribute__((format(printf, 1, 2)));
void setDebug(bool on);
// Debug lines go to standard error from now on (the host's --debug); debugging is on.
void setDebugToStandardError();
bool debugging();

}  // namespace Tokend
