// Outside programs over the bridge's PC/SC layer in place of libpcsclite (LD_LIBRARY_PATH on the
// build's pcsclite/ folder, drop-in hidapi before it): python3-pyscard, opensc-tool and pcsc_scan
// reach the emulated token reader and NFC controller; pyscard's answers equal those of pcscd +
// vsmartcard-vpcd with the same card emulator.
#include "testing/hid/hid_lab.h"
#include "testing/hid/nfc_lab.h"
#include "testing/pcsc/pcsc_lab.h"
#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

namespace {

const std::string kLayerDir = std::string(NEXA_BINARY_DIR) + "/hidreader/bridge/pcsclite";

// Connects to the reader whose name starts with argv[1], prints its status and the answer to
// every APDU of argv[2:].
constexpr const char* kPyscard = R"(
import sys
from smartcard.scard import *
hr, ctx = SCardEstablishContext(SCARD_SCOPE_USER)
assert hr == SCARD_S_SUCCESS, hex(hr)
hr, readers = SCardListReaders(ctx, [])
assert hr == SCARD_S_SUCCESS, hex(hr)
print("readers", "|".join(readers))
reader = [r for r in readers if r.startswith(sys.argv[1])][0]
hr, card, proto = SCardConnect(ctx, reader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1)
assert hr == SCARD_S_SUCCESS, hex(hr)
hr, name, state, proto2, atr = SCardStatus(card)
assert hr == SCARD_S_SUCCESS, hex(hr)
print("status", name, hex(state & 0x14), proto == proto2, bytes(atr).hex())
pci = SCARD_PCI_T0 if proto == SCARD_PROTOCOL_T0 else SCARD_PCI_T1
for apdu in sys.argv[2:]:
    hr, answer = SCardTransmit(card, pci, list(bytes.fromhex(apdu)))
    print("apdu", apdu, hex(hr), bytes(answer).hex())
print("disconnect", hex(SCardDisconnect(card, SCARD_LEAVE_CARD)))
print("release", hex(SCardReleaseContext(ctx)))
)";

std::vector<std::string> layerEnvironment(const peerkit::TempDir& locks) {
    std::vector<std::string> env = {
        "LD_LIBRARY_PATH=" + kLayerDir + ":" + hidlab::HidChip::dropinDirectory(),
        "TMPDIR=" + locks.path().string(), "NEXA_TRACE_DIR=/nonexistent/nexa-trace"};
    for (auto& e : peerkit::sanitizerEnvironment())
        env.push_back(e);
    return env;
}

std::vector<std::string> linesWith(const std::string& text, const std::string& start) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(start, 0) == 0)
            out.push_back(line);
    return out;
}

const std::vector<std::string> kAnswers = {"00A4040C02DF01=9000", "00B0000004=0102030490 00",
                                           "0084000008=1122334455667788 9000"};
const std::vector<std::string> kApdus = {"00a4040c02df01", "00b0000004", "0084000008",
                                         "00ca9f7f00"};

std::vector<std::string> answersOf(std::vector<std::string> rules) {
    for (auto& rule : rules)
        rule.erase(std::remove(rule.begin(), rule.end(), ' '), rule.end());
    return rules;
}

std::vector<std::string> pyscardArgs(const std::string& reader) {
    std::vector<std::string> argv = {"/usr/bin/python3", "-c", kPyscard, reader};
    argv.insert(argv.end(), kApdus.begin(), kApdus.end());
    return argv;
}

}  // namespace

// pyscard through the layer on both emulated readers answers as through pcscd + vpcd.
TEST(PcscPrograms, PyscardAnswersAsPcscdOnBothReaders) {
    peerkit::TempDir locks;
    std::string tokenRun, nfcRun;
    {
        hidlab::HidChip token({.answers = answersOf(kAnswers), .fallback = "6D00"});
        hidlab::NfcChip nfc({.answers = answersOf(kAnswers), .fallback = "6D00"});
        hidlab::HidChip::publish({token.entry(), nfc.entry()});
        const auto env = layerEnvironment(locks);
        const auto t = peerkit::run(pyscardArgs("Nexafil Rindo"), {}, env);
        ASSERT_EQ(t.status, 0) << t.output << t.error;
        tokenRun = t.output;
        const auto n = peerkit::run(pyscardArgs("Nexafil NFC"), {}, env);
        ASSERT_EQ(n.status, 0) << n.output << n.error;
        nfcRun = n.output;
        EXPECT_EQ(token.apdus(), kApdus);
        EXPECT_EQ(nfc.apdus(), kApdus);
        EXPECT_FALSE(token.messages().empty());
    }
    EXPECT_EQ(linesWith(tokenRun, "readers"),
              std::vector<std::string>{"readers Nexafil NFC Rindo 01|Nexafil Rindo 00"});
    EXPECT_EQ(linesWith(tokenRun, "status"),
              std::vector<std::string>{"status Nexafil Rindo 00 0x14 True " +
                                       std::string("3b8f8001804f0ca000000306030001000000006a")});
    EXPECT_EQ(linesWith(nfcRun, "status").size(), 1u);
    EXPECT_EQ(linesWith(tokenRun, "disconnect"), std::vector<std::string>{"disconnect 0x0"});

    pcsclab::PcscLab lab;
    pcsclab::CardEmulator card(lab, {.answers = answersOf(kAnswers), .fallback = "6D00"});
    const auto reference =
        peerkit::run(pyscardArgs("Virtual PCD 00 00"), {}, {pcsclab::PcscLab::clientEnvironment()});
    ASSERT_EQ(reference.status, 0) << reference.output << reference.error;
    EXPECT_EQ(linesWith(reference.output, "apdu").size(), kApdus.size());
    EXPECT_EQ(linesWith(tokenRun, "apdu"), linesWith(reference.output, "apdu"));
    EXPECT_EQ(linesWith(nfcRun, "apdu"), linesWith(reference.output, "apdu"));
}

// opensc-tool and pcsc_scan list both readers; opensc-tool sends an APDU to the token's card.
TEST(PcscPrograms, OpenscToolAndPcscScanListAndSend) {
    peerkit::TempDir locks;
    hidlab::HidChip token({.answers = {"00A4040000=6F00 9000"}});
    hidlab::NfcChip nfc;
    hidlab::HidChip::publish({token.entry(), nfc.entry()});
    const auto env = layerEnvironment(locks);

    const auto listed = peerkit::run({"opensc-tool", "-l"}, {}, env);
    EXPECT_EQ(listed.status, 0) << listed.output << listed.error;
    EXPECT_NE(listed.output.find("Nexafil Rindo 00"), std::string::npos) << listed.output;
    EXPECT_NE(listed.output.find("Nexafil NFC Rindo 01"), std::string::npos) << listed.output;

    const auto sent =
        peerkit::run({"opensc-tool", "-r", "Nexafil Rindo 00", "-s", "00A4040000"}, {}, env);
    EXPECT_EQ(sent.status, 0) << sent.output << sent.error;
    EXPECT_NE(sent.output.find("Received (SW1=0x90, SW2=0x00)"), std::string::npos)
        << sent.output << sent.error;
    ASSERT_FALSE(token.apdus().empty());
    EXPECT_EQ(token.apdus().back(), "00a4040000") << "after opensc's own card probes";

    const auto scanned = peerkit::run({"pcsc_scan", "-r"}, {}, env);
    EXPECT_EQ(scanned.status, 0) << scanned.output << scanned.error;
    EXPECT_NE(scanned.output.find("0: Nexafil NFC Rindo 01"), std::string::npos) << scanned.output;
    EXPECT_NE(scanned.output.find("1: Nexafil Rindo 00"), std::string::npos) << scanned.output;
}
