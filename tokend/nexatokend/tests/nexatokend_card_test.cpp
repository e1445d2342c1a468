// NEXATOKEND end to end: libnexapki.so of this build as the folder's tc.so, over pcscd,
// vsmartcard-vpcd and the card model (CA-issued certificates), driven by tokendctl; the card's
// own files and openssl judge what it reads, signs and deciphers.
#include "testing/pcsc/pcsc_lab.h"
#include "testing/peerkit/peerkit.h"
#include "tokend/kit/SocketFolder.h"
#include "tokend/kit/tests/digest_info.h"
#include "tokend/kit/tests/pin_file.h"
#include "tokend/nexatokend/tests/uid_reference.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

using namespace peerkit;
namespace fs = std::filesystem;

namespace {

const std::string kNexatokend = NEXA_BINARY_DIR "/tokend/nexatokend/NEXATOKEND";
const std::string kKormas = NEXA_BINARY_DIR "/tokend/kormas/KORMAS";
const std::string kTokendctl = NEXA_BINARY_DIR "/tokend/kit/tokendctl";
const std::string kIssuedCard = NEXA_SOURCE_DIR "/pkcs11/module/tests/issued_card.py";
const std::string kSerial = "1234567890123456";
// In the order the card's items are listed, which the expected uid depends on. The first belongs
// to the AUTH key, the others to SIGN keys.
const std::vector<std::string> kCertificates = {"cns0.der", "ds0.der", "ds1.der", "ds2.der"};

// Polls up to 100 times with 100 ms between tries, so it gives up after about 10 seconds plus the
// time the condition itself takes.
bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 100; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// A card of the model in a reader of the lab, its files dumped into a folder of its own.
class Card {
public:
    Card(pcsclab::PcscLab& lab, std::vector<std::string> arguments, int slot = 0)
        : card_(lab, options(std::move(arguments), slot)) {}
    fs::path file(const std::string& name) const { return dump_.path() / name; }
    std::string bytes(const std::string& name) const { return readFile<std::string>(file(name)); }

private:
    // The caller's arguments follow the fixed ones, so a test can add options such as a serial
    // number of its own.
    pcsclab::CardOptions options(std::vector<std::string> arguments, int slot) const {
        pcsclab::CardOptions o;
        o.model = kIssuedCard;
        o.slot = slot;
        o.modelArguments = {"--ds-key", NEXA_SM_KEY, "--dump", dump_.path().string(),
                            "--pin-per-signature"};
        o.modelArguments.insert(o.modelArguments.end(), arguments.begin(), arguments.end());
        return o;
    }
    // Must be declared before card_: members are built in this order, and options() already needs
    // the folder's path when card_ is initialised.
    TempDir dump_;
    pcsclab::CardEmulator card_;
};

class NexaCard : public ::testing::Test {
protected:
    // The variables are set before any program is run, so tokendctl and what it starts inherit
    // them and stay inside this test's own folders.
    void SetUp() override {
        setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
        setenv("NEXA_TOKEND_RESOURCES", resources.path().c_str(), 1);
        setenv("NEXA_TRACE_DIR", logs.path().c_str(), 1);
        fs::create_directory(resources / "NEXATOKEND");
        const fs::path tc = resources / "NEXATOKEND" / "tc.so";
        fs::copy_file(NEXA_MODULE, tc);
        // The daemon refuses a module that group or others may write to, and the copy would
        // otherwise carry the mode of the build's file.
        chmod(tc.c_str(), 0644);
        // The folder holds one daemon by default, so a probe has no rival unless a test links
        // another.
        fs::create_symlink(kNexatokend, daemons / "NEXATOKEND");
    }
    // Both slots are stopped even if a test used one; the result of stop is ignored because there
    // may be no daemon. Waiting for the socket to vanish keeps a daemon from running on while its
    // folders are removed.
    void TearDown() override {
        for (int slot : {0, 1}) {
            ctl({"stop"}, slot);
            EXPECT_TRUE(eventually([&] { return !fs::exists(socket(slot)); }));
        }
    }

    // The reference stays valid until the same slot is filled again or the fixture ends.
    Card& insert(std::vector<std::string> arguments = {}, int slot = 0) {
        cards[slot] = std::make_unique<Card>(lab, std::move(arguments), slot);
        return *cards[slot];
    }
    // Only this call names the daemon folder, and each test makes it before it lists, reads, signs
    // or decrypts.
    ProgramResult probe(int slot = 0) {
        return ctl({"--daemon-dir", daemons.path(), "probe"}, slot);
    }
    // The name is derived from the reader as well as the daemon, so the two slots have different
    // sockets.
    std::string socket(int slot = 0) const {
        return runtime.file("tokend/" +
                            nexa::tokend::socketName("NEXATOKEND", pcsclab::PcscLab::reader(slot)));
    }
    // The program and reader go in front, so callers write just the subcommand and its arguments.
    ProgramResult ctl(std::vector<std::string> args, int slot = 0, const std::string& input = {}) {
        args.insert(args.begin(), {kTokendctl, "-r", pcsclab::PcscLab::reader(slot)});
        return run(args, input);
    }
    // The PIN file must exist until the command has finished, which the local object ensures. Slot
    // 0 is fixed here.
    ProgramResult ctlPins(std::vector<std::string> args, const std::string& pins,
                          const std::string& input = {}) {
        PinFile file(runtime, pins);
        return ctl(file.options(args), 0, input);
    }
    std::string publicKey(const Card& card, const std::string& der) {
        const std::string pem = runtime.file(der + ".pub");
        runOk({"openssl", "x509", "-inform", "DER", "-in", card.file(der).string(), "-noout",
               "-pubkey", "-out", pem});
        return pem;
    }
    // The verdict is openssl's exit status, 0 when the signature fits the document and the
    // certificate's key. Both files are overwritten at each call.
    bool verifies(const Card& card, const std::string& der, const std::string& digest,
                  const std::string& document, const std::string& signature) {
        writeFile(runtime / "document", document);
        writeFile(runtime / "signature", signature);
        return run({"openssl", "dgst", "-" + digest, "-verify", publicKey(card, der), "-signature",
                    runtime.file("signature"), runtime.file("document")})
                   .status == 0;
    }
    // Builds the whole expected output from the files the card model dumped, so the uid is checked
    // against a calculation made outside the daemon. The score is 300 because the card has items.
    std::string expectedProbe(const Card& card, const std::string& serial) {
        std::vector<std::string> certificates;
        for (auto& name : kCertificates)
            certificates.push_back(card.bytes(name));
        return "NEXATOKEND 300\nuid " + expectedUid(serial, certificates) + "\nlabel SmartCard " +
               serial + "\n";
    }

    // Declared first and so destroyed last: the cards use the lab and must go before it.
    pcsclab::PcscLab lab;
    TempDir runtime, resources, daemons, logs;
    std::unique_ptr<Card> cards[2];
};

TEST_F(NexaCard, ProbeListsTheCardsCertificates) {
    Card& card = insert();
    ProgramResult p = probe();
    ASSERT_EQ(p.status, 0) << p.error;
    EXPECT_EQ(p.output, expectedProbe(card, kSerial));
    // The number is the item's index, shared by a certificate and its key, which is how a key's
    // certificate can be told from the names.
    EXPECT_EQ(ctl({"list"}).output,
              "certificate\tCertificate 0 - AUTH\ncertificate\tCertificate 1 - SIGN\n"
              "certificate\tCertificate 2 - SIGN\ncertificate\tCertificate 3 - SIGN\n"
              "private-key\tPrivate Key 0 - AUTH\nprivate-key\tPrivate Key 1 - SIGN\n"
              "private-key\tPrivate Key 2 - SIGN\nprivate-key\tPrivate Key 3 - SIGN\n");
    const char* types[] = {"AUTH", "SIGN", "SIGN", "SIGN"};
    for (size_t i = 0; i < kCertificates.size(); ++i) {
        const std::string record = "Certificate " + std::to_string(i) + " - " + types[i];
        ProgramResult read = ctl({"read", record});
        ASSERT_EQ(read.status, 0) << record << read.error;
        EXPECT_EQ(read.output, card.bytes(kCertificates[i])) << record;
    }
}

TEST_F(NexaCard, KeysSignAndDecipherAsOpensslExpects) {
    Card& card = insert();
    ASSERT_EQ(probe().status, 0);
    // PIN 1 is given once here; the AUTH signatures and the decryption below run without a PIN
    // file and depend on it.
    ProgramResult verify = ctlPins({"verify-pin", "1"}, "12345678\n");
    ASSERT_EQ(verify.status, 0) << verify.error;
    const std::string document = "Contratto firmato con la carta\n";
    struct Case {
        const char* algorithm;
        const char* digest;
        std::string input;
    };
    // With "none" the input is already a SHA-256 DigestInfo, so the signature must still verify as
    // sha256 over the plain document.
    const Case cases[] = {{"sha1", "sha1", document},
                          {"md5", "md5", document},
                          {"sha256", "sha256", document},
                          {"none", "sha256", sha256Info(document)}};
    for (auto& c : cases) {
        ProgramResult sig = ctl({"sign", "Private Key 0 - AUTH", c.algorithm}, 0, c.input);
        ASSERT_EQ(sig.status, 0) << c.algorithm << sig.error;
        EXPECT_TRUE(verifies(card, "cns0.der", c.digest, document, sig.output)) << c.algorithm;
    }
    // The SIGN key asks its PIN at each signature.
    for (const char* digest : {"sha256", "sha1"}) {
        // Each round supplies PIN 2 anew; the second round shows that a signature with this key
        // can be repeated.
        ProgramResult sig =
            ctlPins({"sign", "Private Key 1 - SIGN", digest}, "87654321\n", document);
        ASSERT_EQ(sig.status, 0) << digest << sig.error;
        EXPECT_TRUE(verifies(card, "ds0.der", digest, document, sig.output)) << digest;
    }
    writeFile(runtime / "secret", "chiave di sessione");
    ProgramResult cipher = run({"openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey",
                                publicKey(card, "cns0.der"), "-in", runtime.file("secret")});
    ASSERT_EQ(cipher.status, 0) << cipher.error;
    ProgramResult clear = ctl({"decrypt", "Private Key 0 - AUTH"}, 0, cipher.output);
    ASSERT_EQ(clear.status, 0) << clear.error;
    // The 18-byte text must come back alone, without the RSA padding or the unused rest of the
    // cipher-sized buffer.
    EXPECT_EQ(clear.output, "chiave di sessione");
    // Neither PIN nor the deciphered text is in any log of the trace folder, daemon's or module's.
    size_t logs = 0;
    // The logs are enciphered, so they must be deciphered before the search; searching the raw
    // files would find nothing and prove nothing.
    for (auto& entry : fs::directory_iterator(this->logs.path())) {
        const std::string text = decipherTraceLog(entry.path(), NEXA_LOG_KEY, NEXA_LOG_IV);
        // Counts the files in which the daemon's first message is readable. The final check for at
        // least one shows that decipherment worked and the searches had real text to look at.
        logs += text.find("NEXATOKEND.tokend: main starting") != std::string::npos;
        // Each secret is sought as text and as hex, and both again in upper case, because a dump
        // could print it in any of these forms.
        for (const std::string secret : {"12345678", "87654321", "chiave di sessione"})
            for (const auto& form : {secret, hex(secret)}) {
                std::string upper = form;
                for (auto& c : upper)
                    c = char(toupper(static_cast<unsigned char>(c)));
                EXPECT_EQ(text.find(form), std::string::npos) << entry.path() << form;
                EXPECT_EQ(text.find(upper), std::string::npos) << entry.path() << upper;
            }
    }
    EXPECT_GE(logs, 1u);
}

TEST_F(NexaCard, WrongAndBlockedPins) {
    insert();
    ASSERT_EQ(probe().status, 0);
    ProgramResult wrong = ctlPins({"verify-pin", "1"}, "0000\n");
    EXPECT_EQ(wrong.status, 1);
    EXPECT_EQ(wrong.error, "PIN errato\n");
    // The status shows the code of the failed attempt, which _verifyPIN stores before it throws.
    EXPECT_EQ(ctl({"pin-status", "1"}).output, "0x000000A0\n");
    std::string last;
    // With the attempt above this makes four wrong PINs. Only the last message is kept, so the
    // test does not fix the attempt at which the card blocks.
    for (int i = 0; i < 3; ++i)
        last = ctlPins({"verify-pin", "1"}, "0000\n").error;
    EXPECT_EQ(last, "PIN bloccato\n");
}

TEST_F(NexaCard, KormasBesideItLosesTheProbe) {
    fs::create_directory(resources / "KORMAS");
    fs::create_symlink(kKormas, daemons / "KORMAS");
    Card& card = insert();
    ProgramResult p = probe();
    ASSERT_EQ(p.status, 0) << p.error;
    // Substrings are compared because the output now carries the lines of two daemons, and their
    // order is not part of this test.
    EXPECT_NE(p.output.find("KORMAS 200\n"), std::string::npos) << p.output;
    EXPECT_NE(p.output.find("NEXATOKEND 300\n"), std::string::npos) << p.output;
    EXPECT_NE(p.output.find("\nlabel SmartCard " + kSerial + "\n"), std::string::npos);
    // No daemon is named in the request, so the matching bytes show that the card is served after
    // a probe with two candidates.
    EXPECT_EQ(ctl({"read", "Certificate 0 - AUTH"}).output, card.bytes("cns0.der"));
}

TEST_F(NexaCard, SecondReaderServesItsOwnCard) {
    insert();
    const std::string serial = "6543210987654321";
    Card& second = insert({"--serial", serial}, 1);
    ProgramResult p = probe(1);
    ASSERT_EQ(p.status, 0) << p.error;
    EXPECT_EQ(p.output, expectedProbe(second, serial));
    EXPECT_EQ(ctl({"read", "Certificate 1 - SIGN"}, 1).output, second.bytes("ds0.der"));
    // Both cards have a record of this name. Different bytes show that the reader, not the
    // record's name, decides which card answers.
    EXPECT_NE(ctl({"read", "Certificate 1 - SIGN"}, 1).output, cards[0]->bytes("ds0.der"));
}

TEST_F(NexaCard, CardPulledMidSignatureEndsTheDaemon) {
    // The card model is told to leave the reader at this command.
    insert({"--pull-at", "002a8086"});
    ASSERT_EQ(probe().status, 0);
    // The PIN must succeed first, so that the failure below belongs to the signature and not to
    // the verification.
    ASSERT_EQ(ctlPins({"verify-pin", "1"}, "12345678\n").status, 0);
    ProgramResult sig = ctl({"sign", "Private Key 0 - AUTH", "sha1"}, 0, "x");
    EXPECT_EQ(sig.status, 1);
    EXPECT_EQ(sig.error.substr(0, 5), "CSSM ") << sig.error;
    // A failed signature must leave no partial bytes on the output.
    EXPECT_EQ(sig.output, "");
    // No stop was sent, so the vanished socket shows that the daemon ended by itself.
    EXPECT_TRUE(eventually([&] { return !fs::exists(socket()); }));
}

}  // namespace
