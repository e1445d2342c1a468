// A token daemon without a card, for the kit's tests. Its name is the name it was started by, its
// score comes from FAKE_SCORES ("NAME=score,…", default 10). Its operations answer with what
// reached them, so a test sees every argument the host passed; records named "Throw <class>
// <code>" throw that exception from their key operations. PIN 1 is "1234"; "9999" is a blocked
// PIN, anything else a wrong one.
#include "tokend/kit/Host.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

using namespace Tokend;

namespace {

// Set once in main before the token runs. It must outlive the token, since daemonName hands out a
// pointer into it.
std::string programName;

Bytes bytesOf(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// Parses the record's own name: "Throw CSSM 80010930" gives kind "CSSM" and code 0x80010930, as
// the code is read as hex without a prefix. The width 15 leaves room for the terminator in kind. A
// kind that matches none of the branches, such as OTHER, ends in a plain runtime_error, which
// tests how the host reports an exception without a code.
[[noreturn]] void throwNamed(const std::string& description) {
    char kind[16] = {0};
    unsigned long long code = 0;
    std::sscanf(description.c_str(), "Throw %15s %llx", kind, &code);
    std::string k = kind;
    if (k == "CSSM")
        throw Security::CssmError(static_cast<uint32_t>(code));
    if (k == "UNIX")
        throw Security::UnixError(static_cast<int>(code));
    // The cast keeps the bits, so FFFFFFCE becomes the negative code -50.
    if (k == "MACOS")
        throw Security::MacOSError(static_cast<int32_t>(code));
    if (k == "PCSC")
        throw Security::PCSC::Error(static_cast<LONG>(code));
    if (k == "SCARD")
        throw SCardError(static_cast<uint16_t>(code));
    throw std::runtime_error("other");
}

// Holds a reference to its record, so the record must outlive the handle. Both operations call
// check first, so a throwing record leaves the output untouched.
class FakeKeyHandle : public KeyHandle {
public:
    explicit FakeKeyHandle(Record& r) : record(r) {}
    // Answers: sign-only, class, algorithm, padding (FF: none), the samples' types and lengths,
    // the tag, a 00, then the input.
    void generateSignature(const Context& c, uint32_t signOnly, const Bytes& input,
                           SecretBytes& out) override {
        check();
        // Each value is cut to one byte: algorithm 42 shows up as 2A, and an absent padding as FF.
        out = {static_cast<unsigned char>(signOnly), static_cast<unsigned char>(c.algorithmClass),
               static_cast<unsigned char>(c.algorithm),
               static_cast<unsigned char>(c.padding ? *c.padding : 0xFF)};
        // Only type and length of a sample are echoed, not its value: 79:31323334 becomes 4F 04.
        // The tag's letters follow the last sample.
        if (c.credentials) {
            for (auto& s : c.credentials->samples) {
                out.push_back(static_cast<unsigned char>(s.type));
                out.push_back(static_cast<unsigned char>(s.value.size()));
            }
            out.insert(out.end(), c.credentials->tag.begin(), c.credentials->tag.end());
        }
        out.push_back(0);
        out.insert(out.end(), input.begin(), input.end());
    }
    void decrypt(const Context&, const Bytes& cipher, SecretBytes& clear) override {
        check();
        // Reversing the input makes the answer differ from what was sent: 010203 comes back as
        // 030201.
        clear.assign(cipher.rbegin(), cipher.rend());
    }

private:
    void check() {
        if (std::strncmp(record.description(), "Throw ", 6) == 0)
            throwNamed(record.description());
    }
    Record& record;
};

class FakeFactory : public KeyHandleFactory {
public:
    std::unique_ptr<KeyHandle> makeKeyHandle(TokenContext*, Record& record) override {
        return std::make_unique<FakeKeyHandle>(record);
    }
};

class FakeRecord : public Record {
public:
    FakeRecord(std::string description, Bytes data, AclEntries acl = {})
        : Record(std::move(description)), data(std::move(data)), acl(std::move(acl)) {}
    Bytes getDataAttribute(TokenContext*) override { return data; }
    AclEntries getAcl(const char*) override { return acl; }

private:
    Bytes data;
    AclEntries acl;
};

class FakeSchema : public Schema {
public:
    // Fills the three relations with fixed records. The host tests expect tokendctl's list in this
    // same order, so a record added or moved here changes the expected listing there.
    void create() override {
        auto& certs = createRelation(CSSM_DL_DB_RECORD_X509_CERTIFICATE);
        auto& keys = createRelation(CSSM_DL_DB_RECORD_PRIVATE_KEY);
        auto& generic = createRelation(CSSM_DL_DB_RECORD_GENERIC);
        certs.insertRecord(
            std::make_shared<FakeRecord>("Certificate A", Bytes{0x30, 0x03, 0x02, 0x01, 0x05}));
        // Key A and Key P differ in subject type so that both ways of giving a PIN are covered:
        // one verified beforehand, one sent along with the signing request.
        AclEntry pin1 = pinEntry(CSSM_ACL_SUBJECT_TYPE_PIN, 1);
        AclEntry prompted = pinEntry(CSSM_ACL_SUBJECT_TYPE_PROMPTED_PASSWORD, 2);
        keys.insertRecord(std::make_shared<FakeRecord>("Key A", Bytes{}, AclEntries{pin1}));
        keys.insertRecord(std::make_shared<FakeRecord>("Key P", Bytes{}, AclEntries{prompted}));
        for (const char* name :
             {"Throw CSSM 80010930", "Throw UNIX 5", "Throw MACOS FFFFFFCE", "Throw PCSC 80100069",
              "Throw SCARD 6982", "Throw OTHER 0", "Throw SCARD A0", "Throw SCARD A4"})
            keys.insertRecord(std::make_shared<FakeRecord>(name, Bytes{}));
        // The name holds a slash and a newline, and the data a NUL and a newline, to exercise the
        // encoding of both. The explicit length 6 keeps the bytes after the NUL.
        generic.insertRecord(std::make_shared<FakeRecord>("Dati/personali\nriga 2",
                                                          bytesOf(std::string("AB\0\nCD", 6))));
    }
    KeyHandleFactory* keyHandleFactory() override { return &factory; }

private:
    // Handed out as a bare pointer by keyHandleFactory, so it lives as long as the schema.
    FakeFactory factory;
};

class FakeToken : public Token {
public:
    const char* daemonName() const override { return programName.c_str(); }

    // Sets a uid with a slash and a label with a newline, so that probe's answer also has to
    // encode them.
    uint32_t probe(uint32_t, std::string& uid) override {
        uid = "uid/" + programName;
        name(("FAKE 12/34\n" + reader()).c_str());
        return score();
    }
    std::string establish() override {
        // A new schema is installed only while the token is not yet established; create then runs
        // on whichever schema is in place.
        if (!established())
            schema(std::make_unique<FakeSchema>());
        schema()->create();
        return name();
    }
    void authenticate(uint32_t mode, const AccessCredentials* c) override {
        if (mode == CSSM_DB_ACCESS_RESET)
            return unverifyPIN(-1);
        // A single sample is tried as PIN 1 whatever the tag says. With no credentials, or with
        // another number of samples, the call returns without verifying anything.
        if (c && c->samples.size() == 1)
            verifyPIN(1, c->samples[0].value.data(), c->samples[0].value.size());
    }
    void verifyPIN(int pinNum, const unsigned char* pin, size_t length) override {
        if (pinNum != 1)
            throw Security::CssmError(0x29);
        std::string given(reinterpret_cast<const char*>(pin), length);
        // The status is stored before the throw, so pinStatus also reports a failed attempt: a
        // wrong PIN leaves 0x63C2, which is 25538. Another PIN number is refused earlier and
        // leaves the status alone.
        status = given == current ? 0x9000 : given == "9999" ? 0x6983 : 0x63C2;
        if (status != 0x9000)
            throw SCardError(static_cast<uint16_t>(status));
    }
    void changePIN(int pinNum, const unsigned char* oldPin, size_t oldLength,
                   const unsigned char* newPin, size_t newLength) override {
        // Throws when the old PIN does not match, so the current PIN is replaced only after a
        // successful check.
        verifyPIN(pinNum, oldPin, oldLength);
        current.assign(reinterpret_cast<const char*>(newPin), newLength);
    }
    uint32_t pinStatus(int) override { return status; }
    void unverifyPIN(int) override { status = 0; }
    AclEntries getAcl(const char* tag) override {
        // The tag with a question mark asks for the state of PIN 1, worked out from the last
        // status; other tags go to the base class.
        if (tag && std::strcmp(tag, "PIN1?") == 0) {
            AclEntry e;
            e.subjectType = CSSM_ACL_SUBJECT_TYPE_PIN_STATE;
            e.pinNumber = 1;
            e.state = status == 0x9000 ? CSSM_ACL_PREAUTH_TRACKING_AUTHORIZED
                                       : CSSM_ACL_PREAUTH_TRACKING_UNKNOWN;
            return {e};
        }
        return Token::getAcl(tag);
    }

private:
    uint32_t score() const {
        const char* scores = std::getenv("FAKE_SCORES");
        std::string list = scores ? scores : "";
        std::string key = programName + "=";
        size_t at = list.find(key);
        // The name must start the list or follow a comma, so FAKEA= is not taken from inside
        // XFAKEA=. In "FAKEA=100,FAKEB=150" FAKEB= is found at 10, after a comma, and strtoul
        // reads 150, stopping at the next comma or the end.
        if (at != std::string::npos && (at == 0 || list[at - 1] == ','))
            return static_cast<uint32_t>(std::strtoul(list.c_str() + at + key.size(), nullptr, 10));
        return 10;
    }
    uint32_t status = 0;
    std::string current = "1234";
};

}  // namespace

int main(int argc, char** argv) {
    // The last part of argv[0] is the name, so links to this one program act as different daemons.
    const char* slash = std::strrchr(argv[0], '/');
    programName = slash ? slash + 1 : argv[0];
    FakeToken token;
    return nexa::tokend::SecTokendMain(argc, argv, token);
}
