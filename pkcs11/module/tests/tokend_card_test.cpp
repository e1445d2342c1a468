// The token-daemon interface serving a CNS-profile card through the module's Lua bridge, over
// pcscd, vsmartcard-vpcd and the card model (with CA-issued certificates): testing/tc-host calls
// the module as the token daemons do, the model's dump and openssl judge the results.
#include "module_copy.h"
#include "testing/pcsc/pcsc_lab.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using pcsclab::CardEmulator;
using pcsclab::CardOptions;
using pcsclab::PcscLab;

namespace {

const char* kIssuedCard = NEXA_SOURCE_DIR "/pkcs11/module/tests/issued_card.py";
const char* kUserPin = "12345678";
const char* kDsPin = "87654321";
const std::string kSha256Prefix = "3031300d060960864801650304020105000420";

// The card, dumping its certificates and PIN counters into a folder of the test.
class Card {
public:
    Card(PcscLab& lab, std::vector<std::string> arguments = {}, int slot = 0)
        : card_(lab, Options(dump_, std::move(arguments), slot)) {}

    CardEmulator& emulator() { return card_; }
    std::filesystem::path file(const std::string& name) const { return dump_.path() / name; }
    std::string counters() const { return peerkit::readFile<std::string>(file("counters")); }

private:
    static CardOptions Options(const peerkit::TempDir& dump, std::vector<std::string> arguments,
                               int slot) {
        CardOptions options;
        options.model = kIssuedCard;
        options.slot = slot;
        options.modelArguments = {"--ds-key", NEXA_SM_KEY, "--dump", dump.path().string(),
                                  "--pin-per-signature"};
        options.modelArguments.insert(options.modelArguments.end(), arguments.begin(),
                                      arguments.end());
        return options;
    }

    peerkit::TempDir dump_;
    CardEmulator card_;
};

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// tc-host on a copy of the module (embedded program, trace log in the copy's folder).
class Host {
public:
    Host() : module_(ModuleOptions().withProgram(std::nullopt)) {}

    std::filesystem::path file(const std::string& name) const { return module_.folder() / name; }
    std::string trace() const { return module_.trace(); }

    // The lines tc-host printed for the steps.
    std::vector<std::string> run(std::vector<std::string> steps) const {
        steps.insert(steps.begin(), {NEXA_TC_HOST, module_.path().string()});
        const auto result = peerkit::run(steps, {}, {PcscLab::clientEnvironment()});
        EXPECT_EQ(result.status, 0) << result.error;
        return Lines(result.output);
    }

    // A file of the test's folder holding a SHA-256 DigestInfo of text.
    std::string digestInfo(const std::string& text) const {
        const auto data = file("data.txt");
        peerkit::writeFile(data, text);
        const std::string digest =
            peerkit::runOk({"openssl", "dgst", "-sha256", "-binary", data.string()});
        const auto out = file("digestinfo.bin");
        peerkit::writeFile(out, peerkit::fromHex<std::string>(kSha256Prefix) + digest);
        return out.string();
    }

    // The public key of item n, built from the modulus and exponent the interface gave (PEM).
    std::string publicKeyOfItem(int n) const {
        const auto base = file("item" + std::to_string(n)).string();
        const auto pem = base + ".pem";
        peerkit::runOk({"/usr/bin/python3", "-c",
                        "import sys\n"
                        "from cryptography.hazmat.primitives.asymmetric import rsa\n"
                        "from cryptography.hazmat.primitives import serialization as s\n"
                        "b = sys.argv[1]\n"
                        "n = int.from_bytes(open(b + '.mod', 'rb').read(), 'big')\n"
                        "e = int.from_bytes(open(b + '.exp', 'rb').read(), 'big')\n"
                        "k = rsa.RSAPublicNumbers(e, n).public_key()\n"
                        "open(b + '.pem', 'wb').write(k.public_bytes(s.Encoding.PEM, "
                        "s.PublicFormat.SubjectPublicKeyInfo))\n",
                        base});
        return pem;
    }

    bool verifies(int item, const std::string& digestInfo, const std::string& signature) const {
        return peerkit::run({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey",
                             publicKeyOfItem(item), "-in", digestInfo, "-sigfile", signature})
                   .status == 0;
    }

    std::string folder() const { return module_.folder().string(); }

private:
    ModuleCopy module_;
};

// The hex text of an x509 field as openssl prints it ("Modulus=...").
std::string OpensslModulus(const std::filesystem::path& cert) {
    std::string out = peerkit::runOk(
        {"openssl", "x509", "-inform", "DER", "-in", cert.string(), "-noout", "-modulus"});
    out = out.substr(out.find('=') + 1);
    return out.substr(0, out.find('\n'));
}

std::string UpperHex(const std::string& bytes) {
    std::string text = peerkit::hex(bytes);
    for (auto& c : text)
        c = char(toupper(static_cast<unsigned char>(c)));
    return text;
}

// The module's trace holds none of the texts, neither as they are nor as hex.
void ExpectNotTraced(const Host& host, const std::vector<std::string>& texts) {
    const std::string trace = host.trace();
    ASSERT_FALSE(trace.empty());
    for (const auto& text : texts)
        for (const auto& form : {text, peerkit::hex(text), UpperHex(text)})
            EXPECT_EQ(trace.find(form), std::string::npos) << form;
}

size_t CountCommands(CardEmulator& card, const std::string& head) {
    size_t n = 0;
    for (const auto& command : card.commands())
        if (command.compare(2, head.size(), head) == 0)
            ++n;
    return n;
}

// The first reader's card by an empty name: its serial, one item per CA-issued RSA certificate in
// the card's order (CNS, then the DS keys), certificates equal to the card's, modulus and
// exponent equal to openssl's reading, AlwaysAuthenticate on the DS items only.
TEST(TokendCard, ItemsAreTheCardsIssuedCertificates) {
    PcscLab lab;
    Card card(lab);
    Host host;
    const auto lines = host.run({"init", "", "items", host.folder()});
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "init 0x0 1234567890123456");
    const std::vector<std::string> certs = {"cns0", "ds0", "ds1", "ds2"};
    ASSERT_EQ(lines[1], "items 0x0 " + std::to_string(certs.size())) << host.trace();
    for (size_t i = 0; i < certs.size(); ++i) {
        SCOPED_TRACE(certs[i]);
        const int n = int(i) + 1;
        const auto item = host.file("item" + std::to_string(n));
        const auto der = card.file(certs[i] + ".der");
        EXPECT_EQ(peerkit::readFile<std::string>(item.string() + ".der"),
                  peerkit::readFile<std::string>(der));
        EXPECT_EQ(UpperHex(peerkit::readFile<std::string>(item.string() + ".mod")),
                  OpensslModulus(der));
        EXPECT_EQ(peerkit::hex(peerkit::readFile<std::string>(item.string() + ".exp")), "010001");
        const std::string always = i == 0 ? "0" : "1";
        EXPECT_EQ(lines[2 + i].substr(0, lines[2 + i].find(' ', 7)),
                  "item " + std::to_string(n) + " " + always);
    }
}

// A self-signed certificate on the card is no item: one item fewer, numbered from 1 on.
TEST(TokendCard, SelfSignedCertificateIsNoItem) {
    PcscLab lab;
    Card card(lab, {"--self-signed", "CNS0"});
    Host host;
    const auto lines = host.run({"init", "", "items", host.folder()});
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[1], "items 0x0 3");
    EXPECT_EQ(lines[2].substr(0, 8), "item 1 1");
    EXPECT_EQ(peerkit::readFile<std::string>(host.file("item1.der")),
              peerkit::readFile<std::string>(card.file("ds0.der")));
}

// A Full-P11 certificate of an RSA key is an item; one of an EC key is none: the same card with
// its certificate an EC one lists one item fewer, the RSA one still among them.
TEST(TokendCard, EcCertificateIsNoItem) {
    const struct {
        const char* second;
        const char* items;
    } cases[] = {{"cert:1:id=E", "items 0x0 6"}, {"cert:1:id=E:ec", "items 0x0 5"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.second);
        PcscLab lab;
        Card card(lab, {"--p11-object", "cert:0:id=R", "--p11-object", c.second});
        Host host;
        const auto lines = host.run({"init", "", "items", host.folder()});
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[1], c.items) << host.trace();
        const auto rsa = peerkit::readFile<std::string>(card.file("p11-R.der"));
        bool listed = false;
        for (int n = 1; std::filesystem::exists(host.file("item" + std::to_string(n) + ".der"));
             ++n)
            listed = listed || peerkit::readFile<std::string>(
                                   host.file("item" + std::to_string(n) + ".der")) == rsa;
        EXPECT_TRUE(listed);
    }
}

// After the user PIN, the CNS key signs a DigestInfo; after the signature PIN, the DS key (its
// PIN before each signature: a second signature without one is refused). openssl verifies both
// with the key the item describes. A buffer one byte short is refused before the card is asked;
// a null data pointer asks for the size.
TEST(TokendCard, SignaturesVerifyWithTheItemsKeys) {
    PcscLab lab;
    Card card(lab);
    Host host;
    const auto data = host.digestInfo("Documento firmato dal servizio del portachiavi\n");
    const auto cns = host.file("cns.sig").string(), ds = host.file("ds.sig").string();
    const auto lines = host.run({"init",
                                 "",
                                 "items",
                                 host.folder(),
                                 "verify",
                                 "1",
                                 kUserPin,
                                 "sign",
                                 "1",
                                 "-",
                                 data,
                                 cns,
                                 "sign",
                                 "1",
                                 "-",
                                 data,
                                 cns + ".short",
                                 "127",
                                 "sign",
                                 "1",
                                 "-",
                                 "-",
                                 "-",
                                 "verify",
                                 "2",
                                 kDsPin,
                                 "sign",
                                 "2",
                                 "-",
                                 data,
                                 ds,
                                 "sign",
                                 "2",
                                 "-",
                                 data,
                                 ds + ".again",
                                 "unverify"});
    ASSERT_EQ(lines.size(), 14u);
    EXPECT_EQ(lines[6], "verify 0x0");
    EXPECT_EQ(lines[7], "sign 0x0 128") << host.trace();
    EXPECT_EQ(lines[8], "sign 0x150 127");
    EXPECT_EQ(lines[9], "sign 0x0 128");
    EXPECT_EQ(lines[10], "verify 0x0");
    EXPECT_EQ(lines[11], "sign 0x0 128") << host.trace();
    // The second DS signature came without a new PIN: refused before the card, no DS PIN try
    // spent on a guess.
    EXPECT_EQ(lines[12], "sign 0x101 128");
    EXPECT_EQ(card.counters(), "pin1 3 pin2 3\n");
    EXPECT_EQ(lines[13], "unverify 0x0");
    EXPECT_TRUE(host.verifies(1, data, cns));
    EXPECT_TRUE(host.verifies(2, data, ds));
    EXPECT_FALSE(std::filesystem::exists(cns + ".short"));
}

// The CNS key deciphers what openssl enciphered with the item's key. A PIN given with the call
// serves that call alone, whichever way it ends (a refused data length too): the next call
// without a PIN is not logged in, and nothing is sent for it. The trace holds neither PIN nor
// text.
TEST(TokendCard, DecryptionAndOneCallPins) {
    PcscLab lab;
    Card card(lab);
    Host host;
    const std::string text = "Testo riservato per il titolare\n";
    const auto plain = host.file("plain.txt"), cipher = host.file("cipher.bin");
    peerkit::writeFile(plain, text);
    host.run({"init", "", "items", host.folder()});
    peerkit::runOk({"openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", host.publicKeyOfItem(1),
                    "-in", plain.string(), "-out", cipher.string()});
    const auto data = host.digestInfo("Dati\n");
    const auto tooLong = host.file("long.bin");
    peerkit::writeFile(tooLong, std::string(200, 'x'));
    const auto out = host.file("out").string();
    const auto lines = host.run({"init",
                                 "",
                                 "verify",
                                 "1",
                                 kUserPin,
                                 "decrypt",
                                 "1",
                                 "-",
                                 cipher.string(),
                                 out,
                                 "unverify",
                                 "decrypt",
                                 "1",
                                 kUserPin,
                                 cipher.string(),
                                 out + ".once",
                                 "decrypt",
                                 "1",
                                 "-",
                                 cipher.string(),
                                 out + ".after",
                                 "sign",
                                 "1",
                                 kUserPin,
                                 tooLong.string(),
                                 out + ".long",
                                 "sign",
                                 "1",
                                 "-",
                                 data,
                                 out + ".sig",
                                 "decrypt",
                                 "1",
                                 "-",
                                 "-",
                                 "-"});
    ASSERT_EQ(lines.size(), 9u) << testing::PrintToString(lines);
    EXPECT_EQ(lines[2], "decrypt 0x0 " + std::to_string(text.size())) << host.trace();
    EXPECT_EQ(peerkit::readFile<std::string>(out), text);
    EXPECT_EQ(lines[4], "decrypt 0x0 " + std::to_string(text.size()));
    EXPECT_EQ(peerkit::readFile<std::string>(out + ".once"), text);
    EXPECT_EQ(lines[5], "decrypt 0x101 128");
    EXPECT_EQ(lines[6], "sign 0x21 128");
    EXPECT_EQ(lines[7], "sign 0x101 128");
    EXPECT_EQ(lines[8], "decrypt 0x0 128") << testing::PrintToString(lines);
    ExpectNotTraced(host, {kUserPin, text});
}

// PINs: a wrong one answers CKR_PIN_INCORRECT and costs a try on the card; one of 9 characters
// CKR_PIN_LEN_RANGE with nothing sent. TC_ChangePin changes either PIN on the card (the new ones
// verify), a wrong old PIN answers CKR_PIN_INCORRECT, not a card code. No PIN is traced.
TEST(TokendCard, PinsAndTheirChanges) {
    PcscLab lab;
    Card card(lab);
    Host host;
    auto lines = host.run({"init", "", "verify", "1", "00000000"});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "verify 0xa0");
    EXPECT_EQ(card.counters(), "pin1 2 pin2 3\n");
    card.emulator().clearLog();
    host.run({"init", ""});
    const size_t verifiesOfStart = CountCommands(card.emulator(), "20");
    card.emulator().clearLog();
    lines = host.run({"init", "", "verify", "1", "123456789", "verify", "2", "123456789"});
    EXPECT_EQ(lines, (std::vector<std::string>{"init 0x0 1234567890123456", "verify 0xa2",
                                               "verify 0xa2"}));
    EXPECT_EQ(CountCommands(card.emulator(), "20"), verifiesOfStart);
    lines = host.run({"init", "",         "change",   "1",      kUserPin,   "11112222", "change",
                      "2",    kDsPin,     "33334444", "verify", "1",        "11112222", "verify",
                      "2",    "33334444", "change",   "1",      "00000000", "55556666", "change",
                      "2",    "00000000", "55556666", "verify", "1",        "55556666"});
    EXPECT_EQ(lines, (std::vector<std::string>{"init 0x0 1234567890123456", "change 0x0",
                                               "change 0x0", "verify 0x0", "verify 0x0",
                                               "change 0xa0", "change 0xa0", "verify 0xa0"}))
        << host.trace();
    EXPECT_EQ(card.counters(), "pin1 1 pin2 2\n");
    ExpectNotTraced(host, {kUserPin, kDsPin, "11112222", "33334444", "55556666", "123456789"});
}

// A new PIN longer than the card takes: CKR_PIN_LEN_RANGE for either PIN, nothing sent, the old
// PINs still in force.
TEST(TokendCard, TooLongNewPinIsOutOfRange) {
    PcscLab lab;
    Card card(lab);
    Host host;
    host.run({"init", ""});
    const size_t changesOfStart = CountCommands(card.emulator(), "24");
    card.emulator().clearLog();
    const auto lines =
        host.run({"init", "", "change", "1", kUserPin, "123456789", "change", "2", kDsPin,
                  "123456789", "verify", "1", kUserPin, "verify", "2", kDsPin});
    EXPECT_EQ(lines, (std::vector<std::string>{"init 0x0 1234567890123456", "change 0xa2",
                                               "change 0xa2", "verify 0x0", "verify 0x0"}));
    EXPECT_EQ(CountCommands(card.emulator(), "24"), changesOfStart);
    EXPECT_EQ(card.counters(), "pin1 3 pin2 3\n");
}

// Cards in both readers: each name serves its own card, whose keys sign; a name no reader has
// fails with no handle, an empty one takes the first reader. A card pulled during a signature:
// error statuses, and the host goes on.
TEST(TokendCard, ReadersByNameAndAPulledCard) {
    PcscLab lab;
    Card first(lab, {"--pull-at", "002a8086"});
    Card second(lab, {"--serial", "6543210987654321"}, 1);
    Host host;
    const auto data = host.digestInfo("Firma sul secondo lettore\n");
    const auto sig = host.file("second.sig").string();
    auto lines =
        host.run({"init", pcsclab::kSecondReader, "items", host.folder(), "verify", "1", kUserPin,
                  "sign", "1", "-", data, sig, "init", "Lettore assente", "init", ""});
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[0], "init 0x0 6543210987654321");
    EXPECT_EQ(lines[7], "sign 0x0 128");
    EXPECT_TRUE(host.verifies(1, data, sig));
    EXPECT_EQ(peerkit::readFile<std::string>(host.file("item1.der")),
              peerkit::readFile<std::string>(second.file("cns0.der")));
    EXPECT_EQ(lines[8], "init 0x80000001 -");
    EXPECT_EQ(lines[9], "init 0x0 1234567890123456");
    lines = host.run({"init",  pcsclab::kReader, "items",  host.folder(), "verify",
                      "1",     kUserPin,         "sign",   "1",           "-",
                      data,    sig + ".pulled",  "sign",   "1",           "-",
                      data,    sig + ".pulled",  "verify", "1",           kUserPin,
                      "items", host.folder()});
    ASSERT_EQ(lines.size(), 15u) << testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "init 0x0 1234567890123456");
    for (size_t i : {7, 8, 9})
        EXPECT_NE(lines[i].substr(0, lines[i].find(' ', 5)), lines[i].substr(0, 4) + " 0x0")
            << lines[i];
    EXPECT_EQ(lines[10], "items 0x0 4");
    EXPECT_FALSE(std::filesystem::exists(sig + ".pulled"));
}

// Two handles on two threads (a card in each reader) sign 100 times each while a third thread
// signs through the module's PKCS#11 face in the same process: every signature verifies, none
// waits for ever.
TEST(TokendCard, ThreadsOnTwoHandlesAndThePkcs11Face) {
    PcscLab lab;
    Card first(lab);
    Card second(lab, {"--serial", "6543210987654321"}, 1);
    Host host;
    const auto data = host.digestInfo("Firme in parallelo\n");
    const auto out = host.file("sig").string();
    EXPECT_EQ(host.run({"threads", "100", kUserPin, data, out}),
              (std::vector<std::string>{"threads 0x0 0x0 0x0"}))
        << host.trace();
    const struct {
        const char* suffix;
        const Card& card;
    } cases[] = {{".0", first}, {".1", second}, {".p11", first}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.suffix);
        const auto pem = host.file(std::string("key") + c.suffix + ".pem").string();
        peerkit::writeFile(pem,
                           peerkit::runOk({"openssl", "x509", "-inform", "DER", "-in",
                                           c.card.file("cns0.der").string(), "-pubkey", "-noout"}));
        EXPECT_EQ(peerkit::run({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", pem, "-in",
                                data, "-sigfile", out + c.suffix})
                      .status,
                  0);
    }
}

// Starting and stopping the interface on a card 200 times leaves nothing behind (the host runs
// under LeakSanitizer in a sanitizer build).
TEST(TokendCard, StartAndStopCycles) {
    PcscLab lab;
    Card card(lab);
    Host host;
    EXPECT_EQ(host.run({"cycles", "200", ""}), (std::vector<std::string>{"cycles 0x0"}));
}

}  // namespace
