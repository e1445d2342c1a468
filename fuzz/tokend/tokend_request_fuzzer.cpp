// One request line of a token daemon's client, answered by a card-less token with a certificate,
// a key whose operations echo their input and a generic record; and the same bytes as an ACL word
// of a daemon's answer, as tokendctl reads it.
#include "tokend/kit/Host.h"

#include <cstdlib>

using namespace Tokend;

namespace {

class EchoKey : public KeyHandle {
public:
    void generateSignature(const Context&, uint32_t, const Bytes& input,
                           SecretBytes& out) override {
        out.assign(input.begin(), input.end());
    }
    void decrypt(const Context&, const Bytes& cipher, SecretBytes& clear) override {
        clear.assign(cipher.rbegin(), cipher.rend());
    }
};

class EchoFactory : public KeyHandleFactory {
public:
    std::unique_ptr<KeyHandle> makeKeyHandle(TokenContext*, Record&) override {
        return std::make_unique<EchoKey>();
    }
};

class DataRecord : public Record {
public:
    using Record::Record;
    Bytes getDataAttribute(TokenContext*) override { return {0x30, 0x00}; }
    AclEntries getAcl(const char*) override { return {pinEntry(CSSM_ACL_SUBJECT_TYPE_PIN, 1)}; }
};

class EchoSchema : public Schema {
public:
    void create() override {
        createRelation(CSSM_DL_DB_RECORD_X509_CERTIFICATE)
            .insertRecord(std::make_shared<DataRecord>("Certificate A"));
        createRelation(CSSM_DL_DB_RECORD_PRIVATE_KEY)
            .insertRecord(std::make_shared<DataRecord>("Key A"));
        createRelation(CSSM_DL_DB_RECORD_GENERIC).insertRecord(std::make_shared<DataRecord>("a/b"));
    }
    KeyHandleFactory* keyHandleFactory() override { return &factory; }

private:
    EchoFactory factory;
};

class EchoToken : public Token {
public:
    const char* daemonName() const override { return "FUZZ"; }
    uint32_t probe(uint32_t, std::string&) override { return 1; }
    std::string establish() override {
        if (!established()) {
            schema(std::make_unique<EchoSchema>());
            schema()->create();
        }
        return name();
    }
    void authenticate(uint32_t, const AccessCredentials*) override {}
    uint32_t pinStatus(int) override { return 0x9000; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static EchoToken token;
    static const bool ready = (token.establish(), true);
    (void)ready;
    const std::string line(reinterpret_cast<const char*>(data), size);
    bool stop = false;
    const std::string answer = nexa::tokend::answerRequest(token, line, stop);
    // Every answer is one line of OK or ERR.
    if (answer.find('\n') != std::string::npos || answer.find('\0') != std::string::npos ||
        (answer.rfind("OK", 0) != 0 && answer.rfind("ERR ", 0) != 0))
        abort();
    try {
        nexa::tokend::parseAclWord(line);
    } catch (const Security::CommonError&) {
    }
    return 0;
}
