// Outside programs over the bridge's PC/SC layer in place of libpcsclite (LD_LIBRARY_PATH on the
// build's pcsclite/ folder, drop-in hidapi before it): python3-pyscard, opensc-tool and pcsc_scan
// reach the emulated token reader and NFC controller; pyscard's answers equal those of pcscd +
// vsmartcard-vpcd with the same card emulator.
#include "testing/hid/hid_lab.h"
#include "testing/hid/nfc_lab.h"
#include "testing/pcsc/pcsc_lab.h"
#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

#include <PCSC/winscard.h>
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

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

// A hid_init that fails makes SCardEstablishContext answer SCARD_E_NO_MEMORY; the next one tries it
// again and, once it starts, the context lists the reader. pyscard in a fresh process each time,
// the drop-in failing its first N starts.
TEST(PcscPrograms, EstablishRetriesAFailedHidInit) {
    constexpr const char* kEstablish = R"(
from smartcard.scard import *
for attempt in range(3):
    hr, ctx = SCardEstablishContext(SCARD_SCOPE_USER)
    print("establish", hex(hr & 0xFFFFFFFF))
    if hr == SCARD_S_SUCCESS:
        hr, readers = SCardListReaders(ctx, [])
        print("readers", hex(hr), "|".join(readers))
        SCardReleaseContext(ctx)
        break
)";
    peerkit::TempDir locks;
    hidlab::HidChip token;
    token.publish();
    const std::string listed = "readers 0x0 Nexafil Rindo 00";
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"0", {"establish 0x0", listed}},
        {"1", {"establish 0x80100006", "establish 0x0", listed}},
        {"2", {"establish 0x80100006", "establish 0x80100006", "establish 0x0", listed}},
        {"3", {"establish 0x80100006", "establish 0x80100006", "establish 0x80100006"}},
    };
    for (const auto& [failures, expected] : cases) {
        auto env = layerEnvironment(locks);
        env.push_back(std::string("NEXA_HID_INIT_FAILURES=") + failures);
        const auto run = peerkit::run({"/usr/bin/python3", "-c", kEstablish}, {}, env);
        ASSERT_EQ(run.status, 0) << run.output << run.error;
        std::vector<std::string> lines = linesWith(run.output, "establish");
        for (const auto& line : linesWith(run.output, "readers"))
            lines.push_back(line);
        EXPECT_EQ(lines, expected) << failures << " failed starts";
    }
}

// The library's exports: pcsc-lite's functions, records and error texts, the A forms, the extras
// and the stubs; nothing else.
TEST(PcscPrograms, LibraryExportsExactlyTheInterface) {
    const auto nm =
        peerkit::runOk({"nm", "-D", "--defined-only", kLayerDir + "/../libtavrinpcsc.so"});
    std::set<std::string> exported;
    std::istringstream in(nm);
    for (std::string line; std::getline(in, line);)
        exported.insert(line.substr(line.rfind(' ') + 1));
    const std::set<std::string> expected = {
        // pcsc-lite's 18 functions, its records and its error texts
        "SCardEstablishContext", "SCardReleaseContext", "SCardIsValidContext", "SCardConnect",
        "SCardReconnect", "SCardDisconnect", "SCardBeginTransaction", "SCardEndTransaction",
        "SCardStatus", "SCardGetStatusChange", "SCardControl", "SCardTransmit",
        "SCardListReaderGroups", "SCardListReaders", "SCardFreeMemory", "SCardCancel",
        "SCardGetAttrib", "SCardSetAttrib", "g_rgSCardT0Pci", "g_rgSCardT1Pci", "g_rgSCardRawPci",
        "pcsc_stringify_error",
        // the A forms and the layer's extras
        "SCardListReadersA", "SCardConnectA", "SCardStatusA", "SCardGetStatusChangeA",
        "SCardControl132", "SCardCancelTransaction", "SCardState", "GlobalActiveTransactionCount",
        // the stubs
        "SCardWriteCache", "SCardReadCache", "SCardDlgExtendedError", "GetOpenCardNameA",
        "SCardUIDlgSelectCard", "SCardGetTransmitCount", "SCardLocateCardsByATR",
        "SCardLocateCards", "SCardReleaseStartedEvent", "SCardAccessStartedEvent",
        "SCardForgetCardType", "SCardSetCardTypeProviderName", "SCardIntroduceCardType",
        "SCardRemoveReaderFromGroup", "SCardAddReaderToGroup", "SCardForgetReader",
        "SCardIntroduceReader", "SCardForgetReaderGroup", "SCardIntroduceReaderGroup",
        "SCardGetCardTypeProviderName", "SCardGetProviderId", "SCardListInterfaces",
        "SCardListCards"};
    EXPECT_EQ(exported, expected);
    EXPECT_EQ(fs::read_symlink(kLayerDir + "/libpcsclite.so.1"), "../libtavrinpcsc.so");
}

namespace {

// The layer opened by path into this process, which has libpcsclite loaded already.
class LayerByPath {
public:
    LayerByPath()
        : handle_(dlopen((kLayerDir + "/libpcsclite.so.1").c_str(), RTLD_NOW | RTLD_LOCAL)) {}
    ~LayerByPath() = default;  // stays mapped: its finalizer runs at exit
    LayerByPath(const LayerByPath&) = delete;
    LayerByPath& operator=(const LayerByPath&) = delete;
    template <typename F>
    F* get(const char* name) const {
        return reinterpret_cast<F*>(dlsym(handle_, name));
    }
    bool loaded() const { return handle_ != nullptr; }

private:
    void* handle_;
};

}  // namespace

// With libpcsclite loaded first, the layer opened by path keeps its inner calls (SCardState's
// SCardStatus and SCardFreeMemory) to itself; a transaction of another process keeps its
// connection waiting until the transaction ends.
TEST(PcscPrograms, LayerBesidePcscliteAndTransactionsAcrossProcesses) {
    peerkit::TempDir locks;
    hidlab::HidChip token;
    token.publish();
    setenv("TMPDIR", locks.path().c_str(), 1);
    ASSERT_NE(dlsym(RTLD_DEFAULT, "SCardStatus"), nullptr) << "libpcsclite is loaded first";
    LayerByPath layer;
    ASSERT_TRUE(layer.loaded()) << dlerror();
    auto establish = layer.get<decltype(SCardEstablishContext)>("SCardEstablishContext");
    auto connect = layer.get<decltype(SCardConnect)>("SCardConnect");
    auto state = layer.get<LONG(SCARDHANDLE, LPDWORD, LPDWORD, LPBYTE, LPDWORD)>("SCardState");
    auto release = layer.get<decltype(SCardReleaseContext)>("SCardReleaseContext");
    ASSERT_NE(establish, &SCardEstablishContext);

    SCARDCONTEXT context = 0;
    ASSERT_EQ(establish(SCARD_SCOPE_USER, nullptr, nullptr, &context), SCARD_S_SUCCESS);
    SCARDHANDLE card = 0;
    DWORD protocol = 0, cardState = 0, atrLength = 33;
    unsigned char atr[33];
    ASSERT_EQ(connect(context, "Nexafil Rindo 00", SCARD_SHARE_SHARED, 3, &card, &protocol),
              SCARD_S_SUCCESS);
    EXPECT_EQ(state(card, &cardState, &protocol, atr, &atrLength), SCARD_S_SUCCESS);
    EXPECT_EQ(peerkit::hex(atr, atrLength), "3b8f8001804f0ca000000306030001000000006a");
    EXPECT_EQ(cardState, DWORD(SCARD_POWERED | SCARD_PRESENT));

    // Another process takes the reader's transaction and holds it until told.
    for (const auto& e : layerEnvironment(locks))
        setenv(e.substr(0, e.find('=')).c_str(), e.substr(e.find('=') + 1).c_str(), 1);
    peerkit::ChildProcess other(
        {"/usr/bin/python3", "-c",
         "import sys\nfrom smartcard.scard import *\n"
         "hr, ctx = SCardEstablishContext(SCARD_SCOPE_USER)\n"
         "hr, card, p = SCardConnect(ctx, 'Nexafil Rindo 00', SCARD_SHARE_SHARED, 3)\n"
         "print('held', hex(SCardBeginTransaction(card)), flush=True)\n"
         "sys.stdin.readline()\n"
         "print('ended', hex(SCardEndTransaction(card, SCARD_LEAVE_CARD)), flush=True)\n"
         "sys.stdin.readline()\n"
         "print('held', hex(SCardBeginTransaction(card)), flush=True)\n"
         "sys.stdin.readline()\n"
         "print('ended', hex(SCardDisconnect(card, SCARD_LEAVE_CARD)), flush=True)\n"
         "sys.stdin.readline()\n"});
    unsetenv("LD_PRELOAD");
    // Held until the other process ends its transaction, then until it disconnects. It takes its
    // second transaction only once told: flock is not fair, so a process ending and beginning
    // at once may keep the lock from a waiter for good.
    for (int phase = 0; phase < 2; ++phase) {
        EXPECT_EQ(other.readLine(), "held 0x0") << phase;
        std::atomic<bool> connected{false};
        std::thread waiting([&] {
            SCARDHANDLE second = 0;
            DWORD p = 0;
            EXPECT_EQ(connect(context, "Nexafil Rindo 00", SCARD_SHARE_SHARED, 3, &second, &p),
                      SCARD_S_SUCCESS);
            connected = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_FALSE(connected.load()) << "the other process holds the transaction " << phase;
        other.send("");
        EXPECT_EQ(other.readLine(), "ended 0x0") << phase;
        waiting.join();
        EXPECT_TRUE(connected.load()) << phase;
        other.send("");
    }
    EXPECT_EQ(release(context), SCARD_S_SUCCESS);
}

namespace {

// pkcs11-tool's token and object listing with a copy of libnexapki.so, reader names as "READER".
std::string pkcs11Listing(const peerkit::TempDir& dir, std::vector<std::string> env,
                          const std::string& reader) {
    const fs::path module = dir.path() / "libnexapki.so";
    if (!fs::exists(module))
        fs::copy_file(NEXA_MODULE_PATH, module);
    for (auto& e : peerkit::sanitizerEnvironment())
        env.push_back(e);
    const auto listed = peerkit::run({"pkcs11-tool", "--module", module.string(), "-L", "-O"}, {},
                                     env, peerkit::StandardError::InOutput);
    EXPECT_EQ(listed.status, 0) << listed.output;
    std::string text = listed.output;
    for (size_t at = text.find(reader); at != std::string::npos; at = text.find(reader, at))
        text.replace(at, reader.size(), "READER");
    return text;
}

}  // namespace

// libnexapki lists the same token and objects through the layer (the card model behind the
// emulated token reader) as through pcscd + vpcd.
TEST(PcscPrograms, Pkcs11ToolSeesTheSameTokenAsThroughPcscd) {
    peerkit::TempDir locks, dir;
    const std::vector<std::string> model = {NEXA_SOURCE_DIR "/testing/pcsc/cns_card.py", "--ds-key",
                                            NEXA_SM_KEY};
    std::string layered;
    {
        hidlab::HidChip token({.model = model});
        token.publish();
        layered = pkcs11Listing(dir, layerEnvironment(locks), "Nexafil Rindo 00");
    }
    pcsclab::PcscLab lab;
    pcsclab::CardEmulator card(
        lab, {.model = model[0], .modelArguments = {model.begin() + 1, model.end()}});
    const std::string reference =
        pkcs11Listing(dir, {pcsclab::PcscLab::clientEnvironment()}, "Virtual PCD 00 00");
    EXPECT_NE(layered.find("token label        : CNS"), std::string::npos) << layered;
    EXPECT_NE(layered.find("Certificate Object"), std::string::npos) << layered;
    // The reference has vpcd's second, empty reader as one more slot: its line and those
    // indented under it go.
    std::string withoutSecond;
    bool inSecond = false;
    std::istringstream in(reference);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Slot 1 (0x1): Virtual PCD 00 01", 0) == 0)
            inSecond = true;
        else if (line.rfind("  ", 0) != 0)
            inSecond = false;
        if (!inSecond)
            withoutSecond += line + "\n";
    }
    EXPECT_EQ(layered, withoutSecond);
}

// A pyscard status loop over the layer sees a card leave and come back on both readers (the PnP
// name in the same call, as monitoring clients send it), the event counter rising each time.
TEST(PcscPrograms, PyscardLoopSeesRemovalAndInsertion) {
    peerkit::TempDir locks;
    hidlab::HidChip token;
    hidlab::NfcChip nfc;
    hidlab::HidChip::publish({token.entry(), nfc.entry()});
    for (const auto& e : layerEnvironment(locks))
        setenv(e.substr(0, e.find('=')).c_str(), e.substr(e.find('=') + 1).c_str(), 1);
    peerkit::ChildProcess loop(
        {"/usr/bin/python3", "-c",
         "import sys\nfrom smartcard.scard import *\n"
         "hr, ctx = SCardEstablishContext(SCARD_SCOPE_USER)\n"
         "states = [('\\\\\\\\?PnP?\\\\Notification', SCARD_STATE_UNAWARE),\n"
         "          ('Nexafil NFC Rindo 01', SCARD_STATE_UNAWARE),\n"
         "          ('Nexafil Rindo 00', SCARD_STATE_UNAWARE)]\n"
         "print('ready', flush=True)\n"
         "while True:\n"
         "    hr, new = SCardGetStatusChange(ctx, 60000, states)\n"
         "    if hr != SCARD_S_SUCCESS:\n"
         "        print('error', hex(hr), flush=True)\n"
         "        break\n"
         "    for (name, old), (_, event, atr) in zip(states, new):\n"
         "        if event & SCARD_STATE_CHANGED and not name.startswith('\\\\'):\n"
         "            kind = 'present' if event & SCARD_STATE_PRESENT else 'empty'\n"
         "            print(name, kind, event >> 16, flush=True)\n"
         "    states = [(name, event & ~SCARD_STATE_CHANGED) for name, event, atr in new]\n"});
    unsetenv("LD_PRELOAD");
    EXPECT_EQ(loop.readLine(), "ready");
    // Each reader's first state, then a departure and an arrival seen in order.
    // Lines not yet matched stay for later expectations: the readers report in any order.
    std::vector<std::string> pending;
    std::string seen;
    const auto expect = [&](const std::string& reader, const std::string& kind) {
        const std::string start = reader + " " + kind + " ";
        for (int lines = 0; lines < 10; ++lines) {
            for (auto it = pending.begin(); it != pending.end(); ++it) {
                if (it->rfind(start, 0) == 0) {
                    const unsigned long counter = std::stoul(it->substr(start.size()));
                    pending.erase(it);
                    return counter;
                }
            }
            const std::string line = loop.readLine();
            seen += line + "\n";
            if (line.rfind("Nexafil", 0) != 0)
                break;
            pending.push_back(line);
        }
        ADD_FAILURE() << reader << " never " << kind << "; seen:\n" << seen;
        return 0ul;
    };
    const unsigned long tokenFirst = expect("Nexafil Rindo 00", "present");
    const unsigned long nfcFirst = expect("Nexafil NFC Rindo 01", "present");
    token.pull();
    const unsigned long tokenGone = expect("Nexafil Rindo 00", "empty");
    token.insert();
    EXPECT_GT(expect("Nexafil Rindo 00", "present"), tokenGone);
    EXPECT_GT(tokenGone, tokenFirst);
    EXPECT_EQ(nfc.card("pull"), "pulled");
    const unsigned long nfcGone = expect("Nexafil NFC Rindo 01", "empty");
    EXPECT_EQ(nfc.card("insert"), "inserted");
    EXPECT_GT(expect("Nexafil NFC Rindo 01", "present"), nfcGone);
    EXPECT_GT(nfcGone, nfcFirst);
}

// pcsc_scan over the layer reports the token's card leaving and coming back.
TEST(PcscPrograms, PcscScanSeesRemovalAndInsertion) {
    peerkit::TempDir locks;
    hidlab::HidChip token;
    token.publish();
    const auto env = layerEnvironment(locks);
    std::unique_ptr<peerkit::ChildProcess> scan;
    {
        for (const auto& e : env)
            setenv(e.substr(0, e.find('=')).c_str(), e.substr(e.find('=') + 1).c_str(), 1);
        scan = std::make_unique<peerkit::ChildProcess>(
            std::vector<std::string>{"stdbuf", "-oL", "pcsc_scan", "-n", "-t", "30"});
        unsetenv("LD_PRELOAD");
    }
    const auto waitFor = [&](const std::string& text) {
        std::string seen;
        for (int lines = 0; lines < 200; ++lines) {
            const std::string line = scan->readLine();
            seen += line + "\n";
            if (line.find(text) != std::string::npos)
                return true;
        }
        ADD_FAILURE() << "no \"" << text << "\" in:\n" << seen;
        return false;
    };
    ASSERT_TRUE(waitFor("Card inserted"));
    token.pull();
    ASSERT_TRUE(waitFor("Card removed"));
    token.insert();
    EXPECT_TRUE(waitFor("Card inserted"));
}
