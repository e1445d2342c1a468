// app_driver on a national services card: the PC/SC lab's pcscd and vsmartcard-vpcd reader, the
// card model testing/pcsc/cns_card.py (which logs every command it gets and dumps its PIN
// counters) and this build's libnexapki.so. Signing, the PIN check's tries, the card's report and
// a batch of PDFs; openssl, pkcs11-tool, opensc-tool and pdfsig judge.
#include "AppTestSupport.h"
#include "testing/pcsc/pcsc_lab.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

const char* const cardPin = "12345678";
const char* const cardPuk = "11223344";
const char* const cardModel = NEXA_SOURCE_DIR "/testing/pcsc/cns_card.py";

// The peers the card cases need; a text naming the missing ones.
std::string missingPeers() {
    std::string missing;
    if (peerkit::run({"sh", "-c", "command -v pcscd || test -x /usr/sbin/pcscd"}).status != 0)
        missing += " pcscd";
    if (!std::filesystem::exists("/usr/lib/pcsc/drivers/serial/libifdvpcd.so"))
        missing += " vsmartcard-vpcd";
    return missing;
}

// A CNS-profile card in the lab's reader, both PINs the same, its counters dumped.
struct Card {
    TestPki pki;
    pcsclab::PcscLab lab;
    peerkit::TempDir dump;
    pcsclab::CardEmulator card{lab, options(dump)};

    static pcsclab::CardOptions options(const peerkit::TempDir& dump) {
        pcsclab::CardOptions options;
        options.model = cardModel;
        options.modelArguments = {
            "--ds-key", NEXA_SM_KEY,         "--pin2", cardPin, "--ds-non-repudiation",
            "--dump",   dump.path().string()};
        return options;
    }

    std::vector<std::string> environment() const {
        std::vector<std::string> env = pki.environment();
        env.push_back(std::string("NEXA_PKCS11_MODULE=") + NEXA_NEXAPKI);
        env.push_back(pcsclab::PcscLab::clientEnvironment());
        return env;
    }

    peerkit::ProgramResult drive(const std::vector<std::string>& arguments,
                                 const std::string& input) const {
        std::vector<std::string> argv = {NEXA_APP_DRIVER};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return peerkit::run(argv, input, environment());
    }

    // "pin1 N pin2 N" as the card keeps them.
    std::string counters() const {
        return peerkit::readFile<std::string>(dump.path() / "counters");
    }

    // The verifications of PIN 1 the card got that carried a PIN (not the queries of the tries
    // left, which carry none).
    size_t verifications() const {
        size_t found = 0;
        for (const std::string& command : card.commands())
            if (command.size() > 10 && command.substr(2, 6) == "200010")
                ++found;
        return found;
    }
};

std::unique_ptr<Card> cardOrSkip() {
    const std::string missing = missingPeers();
    if (!missing.empty())
        return nullptr;
    return std::make_unique<Card>();
}

#define CARD_OR_SKIP(name)                     \
    std::unique_ptr<Card> name = cardOrSkip(); \
    if (!name)                                 \
        GTEST_SKIP() << "the card cases need pcscd and vsmartcard-vpcd; missing:" << missingPeers();

// The lines of an alert, its title dropped.
std::string alertText(const std::string& alert) {
    return alert.substr(alert.find('|') + 1);
}

// Upper-case hex digits of a text, everything else dropped.
std::string hexDigits(const std::string& text) {
    std::string digits;
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c)))
            digits += char(std::toupper(static_cast<unsigned char>(c)));
    return digits;
}

// "Firma" with the card's DS key: the envelope verifies, holds the file, and its signer is one of
// the card's DS certificates.
TEST(CardDriver, SignsWithTheCard) {
    CARD_OR_SKIP(c);
    peerkit::writeFile(c->pki.f("x.txt"), std::string("firmato con la carta\n"));
    const std::string out = c->pki.f("out");
    std::filesystem::create_directories(out);
    const peerkit::ProgramResult run =
        c->drive({"sign", c->pki.f("x.txt"), out}, std::string("pin=") + cardPin + "\n");
    ASSERT_EQ(run.status, 0) << run.output << run.error;
    EXPECT_EQ(values(run.output, "alert"),
              std::vector<std::string>{"SefiraX|Firma riuscita con successo!"});
    EXPECT_EQ(values(run.output, "firmaValida").size(), 1u) << run.output;
    peerkit::runOk({"openssl", "cms", "-verify", "-binary", "-noverify", "-inform", "DER", "-in",
                    out + "/x.txt.p7m", "-out", out + "/content", "-signer", out + "/signer.pem"});
    peerkit::runOk({"cmp", out + "/content", c->pki.f("x.txt")});
    const std::string signer =
        peerkit::runOk({"openssl", "x509", "-in", out + "/signer.pem", "-outform", "DER"});
    bool fromCard = false;
    for (int slot = 0; slot < 3; ++slot)
        fromCard |= peerkit::readFile<std::string>(
                        c->dump.path() / ("ds" + std::to_string(slot) + ".der")) == signer;
    EXPECT_TRUE(fromCard);
    EXPECT_EQ(c->counters(), "pin1 3 pin2 3\n");
}

// Three wrong PINs in the check: each costs one try (one VERIFY with a PIN in the card's log, its
// counter one lower) and the alert tells the tries left; the third blocks the PIN (the card answers
// 6983). A fourth is refused by the card with no try left to spend. The PUK unlocks the PIN with a
// new one pkcs11-tool logs in with.
TEST(CardDriver, EachWrongPinCostsOneTryAndThePukUnlocks) {
    CARD_OR_SKIP(c);
    struct Case {
        std::string text;
        std::string counters;
    };
    const std::string blocked = "\\nIl PIN è bloccato: sbloccarlo con il PUK (Sblocco PIN).";
    const Case cases[] = {
        {"PIN errato\\nAttenzione: i tentativi rimasti per il PIN sono ridotti.",
         "pin1 2 pin2 3\n"},
        {"PIN errato\\nAttenzione: resta un solo tentativo prima del blocco del PIN.",
         "pin1 1 pin2 3\n"},
        {"PIN bloccato" + blocked, "pin1 0 pin2 3\n"},
        {"PIN bloccato" + blocked, "pin1 0 pin2 3\n"},
    };
    for (const Case& wrong : cases) {
        c->card.clearLog();
        const peerkit::ProgramResult run = c->drive({"pin", "check"}, "pin=99999999\n");
        EXPECT_NE(run.status, 0);
        const std::vector<std::string> alerts = values(run.output, "alert");
        ASSERT_EQ(alerts.size(), 1u) << run.output;
        EXPECT_EQ(alertText(alerts[0]), wrong.text);
        EXPECT_EQ(c->counters(), wrong.counters) << wrong.text;
        EXPECT_EQ(c->verifications(), 1u) << wrong.text;
    }
    const std::string fresh = "24681357";
    const peerkit::ProgramResult unlocked =
        c->drive({"pin", "unlock"}, std::string("puk=") + cardPuk + "\nnewpin=" + fresh + "\n");
    ASSERT_EQ(unlocked.status, 0) << unlocked.output << unlocked.error;
    std::vector<std::string> env = peerkit::sanitizerEnvironment();
    env.push_back(pcsclab::PcscLab::clientEnvironment());
    const peerkit::ProgramResult listed =
        peerkit::run({"pkcs11-tool", "--module", NEXA_NEXAPKI, "--login", "--pin", fresh, "-O"}, {},
                     env, peerkit::StandardError::InOutput);
    EXPECT_EQ(listed.status, 0) << listed.output;
    EXPECT_EQ(c->counters().substr(0, 6), "pin1 3");
}

// The card's report: label, model and serial as pkcs11-tool -T tells them, the ATR as
// opensc-tool -a reads it.
TEST(CardDriver, CardInfoTellsLabelModelSerialAndAtr) {
    CARD_OR_SKIP(c);
    const peerkit::ProgramResult run = c->drive({"cardinfo"}, "");
    ASSERT_EQ(run.status, 0) << run.output << run.error;
    std::vector<std::string> env = peerkit::sanitizerEnvironment();
    env.push_back(pcsclab::PcscLab::clientEnvironment());
    const std::string report =
        peerkit::runOk({"pkcs11-tool", "--module", NEXA_NEXAPKI, "-T"}, {}, env);
    expectTokenReport(run.output, report);
    const std::vector<std::string> atr = values(run.output, "atrValue");
    ASSERT_EQ(atr.size(), 1u) << run.output;
    EXPECT_EQ(atr[0].rfind(std::string(16, ' '), 0), 0u) << atr[0];
    const std::string read = peerkit::runOk({"opensc-tool", "-a"}, {}, env);
    EXPECT_EQ(hexDigits(atr[0]), hexDigits(read.substr(read.rfind('\n', read.size() - 2) + 1)));
    EXPECT_EQ(hexDigits(atr[0]), pcsclab::kT1Atr);
}

// Five PDFs in a PAdES batch: a wrong PIN stops at the first, one try spent, one alert, nothing
// written; the right PIN, entered once, signs all five.
TEST(CardDriver, AWrongPinStopsAPdfBatchAtTheFirstAndTheRightOneSignsAll) {
    CARD_OR_SKIP(c);
    writeA4Pdf(c->pki.data + "/PosizioneFirma.pdf");
    std::vector<std::string> batch = {"batch", "--pades"};
    for (int i = 0; i < 5; ++i) {
        const std::string pdf = c->pki.f("p" + std::to_string(i) + ".pdf");
        writeA4Pdf(pdf);
        batch.push_back(pdf);
    }
    const auto written = [&] {
        size_t found = 0;
        for (int i = 0; i < 5; ++i)
            found += std::filesystem::exists(c->pki.f("p" + std::to_string(i) + "-firmato.pdf"));
        return found;
    };
    const peerkit::ProgramResult wrong = c->drive(batch, "pin=99999999\n");
    EXPECT_NE(wrong.status, 0);
    const std::vector<std::string> alerts = values(wrong.output, "alert");
    ASSERT_EQ(alerts.size(), 1u) << wrong.output;
    EXPECT_EQ(alertText(alerts[0]).rfind("ERRORE: PIN errato", 0), 0u) << alerts[0];
    EXPECT_EQ(c->counters(), "pin1 2 pin2 3\n");
    EXPECT_EQ(c->verifications(), 1u);
    EXPECT_EQ(written(), 0u);

    const peerkit::ProgramResult right = c->drive(batch, std::string("pin=") + cardPin + "\n");
    ASSERT_EQ(right.status, 0) << right.output << right.error;
    EXPECT_EQ(values(right.output, "ok").size(), 5u) << right.output;
    EXPECT_TRUE(values(right.output, "alert").empty()) << right.output;
    EXPECT_EQ(written(), 5u);
    for (int i = 0; i < 5; ++i) {
        const std::string pdf = c->pki.f("p" + std::to_string(i) + "-firmato.pdf");
        const std::string check = peerkit::run({"pdfsig", pdf}).output;
        EXPECT_NE(check.find("Signature is Valid."), std::string::npos) << check;
    }
    EXPECT_EQ(c->counters(), "pin1 3 pin2 3\n");
}

}  // namespace
