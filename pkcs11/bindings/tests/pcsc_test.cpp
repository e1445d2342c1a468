// The pcsc library against pcsc-lite's pcscd with vsmartcard-vpcd's virtual readers and the
// tests' card emulator (testing/pcsc), judged by pcsc_scan, python3-pyscard and the card's own log.
#include "pcsc_fixture.h"
#include "pkcs11/core/locking.h"
#include "testing/pcsc/pcsc_lab.h"

#include <gtest/gtest.h>

#include <winscard.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <sstream>
#include <thread>

using pcsclab::CardEmulator;
using pcsclab::CardOptions;
using pcsclab::PcscLab;

namespace {

const char* kHexFunctions =
    "function hex(s) return type(s) == 'string' and (s:gsub('.', function(c) "
    "return string.format('%02x', c:byte()) end)) or s end "
    "function unhex(h) return (h:gsub('..', function(x) "
    "return string.char(tonumber(x, 16)) end)) end ";

std::string quoted(const std::string& text) {
    return "'" + text + "'";
}

std::string lowerHex(const std::string& digits) {
    return peerkit::hex(peerkit::fromHex(digits));
}

// A Lua state with the pcsc library, a context in `ctx` and the hex helpers.
class CardLua : public PcscLua {
public:
    CardLua() {
        EXPECT_EQ(run(std::string(kHexFunctions) + "ctx = pcsc.establishcontext() "
                                                   "return tostring(ctx):sub(1, 13)"),
                  "SCARDCONTEXT(");
    }
};

std::mutex g_globalLock;

void globalLockRoutine(int flag) {
    if (flag)
        g_globalLock.lock();
    else
        g_globalLock.unlock();
}

}  // namespace

// listreaders gives what pcsc_scan -r lists, in its order; without readers the service's code.
TEST(Pcsc, ReadersAsPcscScanListsThem) {
    {
        PcscLab lab;
        std::string listed;
        std::istringstream lines(peerkit::runOk({"pcsc_scan", "-r"}));
        for (std::string line; std::getline(lines, line);)
            if (line.find(": ") != std::string::npos)
                listed += line.substr(line.find(": ") + 2) + "|";
        ASSERT_FALSE(listed.empty());
        CardLua lua;
        EXPECT_EQ(lua.run("return table.concat(ctx:listreaders(), '|') .. '|'"), listed);
    }
    PcscLab empty(PcscLab::Readers::None);
    CardLua lua;
    EXPECT_EQ(lua.run("return ctx:listreaders()"), "nil,2148532270");
}

// getatr: no card, the card's ATR, an unknown reader; get_state's present bit.
TEST(Pcsc, GetAtrOfEmptyReaderAndOfTheCard) {
    PcscLab lab;
    CardOptions options;
    options.slot = 1;
    CardEmulator card(lab, options);
    CardLua lua;
    ExpectResults(
        lua, {
                 {"return ctx:getatr(" + quoted(pcsclab::kReader) + ")", "nil,2148532236"},
                 {"return ctx:getatr(" + quoted(pcsclab::kReader) + ", true)", "nil,2148532236"},
                 {"return hex(ctx:getatr(" + quoted(pcsclab::kSecondReader) + "))",
                  lowerHex(pcsclab::kT1Atr)},
                 {"return ctx:getatr('No such reader')", "nil,2148532233"},
                 {"return ctx:get_state(" + quoted(pcsclab::kSecondReader) +
                      ") % 64 >= 32, ctx:get_state(" + quoted(pcsclab::kReader) + ") % 64 >= 32",
                  "true,false"},
             });
}

// The default connect asks for T=1: a card that offers it connects, a T=0-only card does not,
// and connects with PROTOCOL_Tx. status reports the reader, the ATR and the protocol.
TEST(Pcsc, ConnectsByTheCardsProtocols) {
    PcscLab lab;
    struct Case {
        const char* atr;
        std::string defaultConnect;
        std::string txConnect;
    };
    const std::vector<Case> cases = {
        {pcsclab::kT1Atr, "2", "2"},
        {pcsclab::kT0Atr, "nil,2148532239", "1"},
    };
    for (const auto& c : cases) {
        CardOptions options;
        options.atr = c.atr;
        options.answers = {
            "0084000008=0102030405060708"
            "9000"};
        CardEmulator card(lab, options);
        CardLua lua;
        const std::string reader = quoted(pcsclab::kReader);
        EXPECT_EQ(lua.run("local h, code = ctx:connect(" + reader +
                          ") if not h then return h, code end "
                          "local s = h:status() h:disconnect(pcsc.SCARD_LEAVE_CARD) "
                          "return s.protocol"),
                  c.defaultConnect)
            << c.atr;
        EXPECT_EQ(lua.run("local h = ctx:connect(" + reader +
                          ", pcsc.SHARE_SHARED, pcsc.PROTOCOL_Tx) "
                          "local s = h:status() "
                          "return s.protocol, s.reader, hex(s.atr), s.state >= pcsc.SCARD_POWERED, "
                          "hex(h:transmit(unhex('0084000008')))"),
                  c.txConnect + "," + pcsclab::kReader + "," + lowerHex(c.atr) +
                      ",true,01020304050607089000")
            << c.atr;
    }
}

// What transmit sends is what the card gets, byte for byte, for commands of every case and length;
// answers come back whole, up to 256 bytes of data and the status word.
TEST(Pcsc, SentBytesAreWhatTheCardGot) {
    PcscLab lab;
    auto rng = peerkit::seededGenerator();
    const std::string longAnswer = peerkit::hex(peerkit::randomBytes(rng, 256)) + "9000";
    CardOptions options;
    options.answers = {"00b0*=" + longAnswer, "00ca*=6a88"};
    options.fallback = "9000";
    CardEmulator card(lab, options);
    std::vector<std::string> sent = {"00b0000000", "00ca9f7f00", "00a40000", "80e60c00"};
    for (size_t length : {5, 6, 12, 100, 255, 260, 261}) {
        peerkit::Bytes command = peerkit::randomBytes(rng, length);
        command[0] = 0x80;
        command[1] = 0xD6;  // never one of the commands the card answers by rule
        sent.push_back(peerkit::hex(command));
    }
    CardLua lua;
    std::string program = "local h = ctx:connect(" + quoted(pcsclab::kReader) + ") local out = {} ";
    for (const auto& command : sent)
        program += "out[#out + 1] = hex(h:transmit(unhex('" + command + "'))) ";
    program += "return table.concat(out, ' ')";
    std::string expected = longAnswer + " 6a88";
    for (size_t i = 2; i < sent.size(); ++i)
        expected += " 9000";
    EXPECT_EQ(lua.run(program), expected);
    EXPECT_EQ(card.commands(), sent);
}

// disconnect resets the card by default; the collector leaves it as it is.
TEST(Pcsc, DisconnectResetsTheCardTheCollectorLeavesIt) {
    PcscLab lab;
    CardEmulator card(lab);
    CardLua lua;
    const std::string connect = "h = ctx:connect(" + quoted(pcsclab::kReader) +
                                ") "
                                "return hex(h:transmit(unhex('00a4040000')))";
    const auto resets = [&] {
        const auto lines = card.log();
        return std::count(lines.begin(), lines.end(), "reset");
    };
    EXPECT_EQ(lua.run(connect), "6d00");
    card.clearLog();
    EXPECT_EQ(lua.run("return h:disconnect()"), "true");
    EXPECT_EQ(resets(), 1);
    EXPECT_EQ(lua.run(connect), "6d00");
    card.clearLog();
    EXPECT_EQ(lua.run("h = nil collectgarbage() collectgarbage() "
                      "return hex(ctx:connect(" +
                      quoted(pcsclab::kReader) + "):transmit(unhex('00a4040000')))"),
              "6d00");
    EXPECT_EQ(resets(), 0);
    EXPECT_EQ(card.commands(), std::vector<std::string>{"00a4040000"});
}

// Another client's reset shows as SCARD_W_RESET_CARD on this client's next command; a card that
// was pulled out, as a removed card.
TEST(Pcsc, ResetOrRemovalByOthersIsReported) {
    PcscLab lab;
    CardEmulator card(lab);
    CardLua lua;
    const std::string reader = quoted(pcsclab::kReader);
    EXPECT_EQ(lua.run("h = ctx:connect(" + reader +
                      ") "
                      "local other = pcsc.establishcontext():connect(" +
                      reader +
                      ") "
                      "other:disconnect(pcsc.SCARD_RESET_CARD) "
                      "return h:transmit(unhex('00a4040000'))"),
              "nil,2148532328");
    EXPECT_EQ(
        lua.run("h = ctx:connect(" + reader + ") return hex(h:transmit(unhex('00a4040000')))"),
        "6d00");
    card.pull();
    EXPECT_EQ(lua.run("return h:transmit(unhex('00a4040000'))"), "nil,2148532329");
}

// In multi-thread mode a caller waiting in begintransaction (python3-pyscard holds the card's
// transaction) lets another caller take the global lock; it takes it back once the card is free.
TEST(Pcsc, BlockedTransactionLetsOthersTakeTheLock) {
    PcscLab lab;
    CardEmulator card(lab);

    CardLua lua;
    const int slot = locking_register(globalLockRoutine);
    ASSERT_GE(slot, 0);
    lua.setGlobalLock(slot);
    ASSERT_EQ(lua.run("h = ctx:connect(" + quoted(pcsclab::kReader) + ") return h ~= nil"), "true");
    // Connected first: pcsc-lite's connect itself waits while another client holds the card.
    peerkit::ChildProcess holder({"/usr/bin/python3",
                                  std::string(NEXA_SOURCE_DIR) + "/testing/pcsc/pyscard_client.py",
                                  "hold", pcsclab::kReader});
    ASSERT_EQ(holder.readLine(), "held");
    std::atomic<bool> entered = false, done = false;
    std::string result;
    std::thread caller([&] {
        std::lock_guard<std::mutex> hold(g_globalLock);
        entered = true;
        result = lua.run("return h:begintransaction()");
        done = true;
    });
    while (!entered)
        std::this_thread::yield();
    bool taken = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!taken && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        taken = g_globalLock.try_lock();
    }
    EXPECT_TRUE(taken);
    EXPECT_FALSE(done);
    if (taken)
        g_globalLock.unlock();
    holder.send("end");
    EXPECT_EQ(holder.readLine(), "released");
    caller.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(result, "true");
    std::lock_guard<std::mutex> hold(g_globalLock);
    EXPECT_EQ(lua.run("return h:endtransaction()"), "true");
}
