// The national services card command layer of the program against pcscd, vsmartcard-vpcd and the
// test card lab's emulator: scripted cards for exact APDUs and hostile answers, the card model
// testing/pcsc/cns_card.py for PINs, secure messaging and keys, openssl for the results.
#include "pkcs11/bindings/pcsc.h"
#include "pkcs11/module/tests/program_state.h"
#include "testing/pcsc/pcsc_lab.h"
#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using pcsclab::CardEmulator;
using pcsclab::CardOptions;
using pcsclab::PcscLab;

namespace {

const char* kCardModel = NEXA_SOURCE_DIR "/testing/pcsc/cns_card.py";
const char* kDsKey = "3d7a1c9e5b20f4866e0d92a7c4b1538f19e6a0d47c2b85f3";

// A program state with the card object `C` on the lab's reader.
class CardState : public ProgramState {
public:
    CardState() {
        EXPECT_EQ(run("ctx = pcsc.establishcontext() "
                      "H = ctx:connect('" +
                      std::string(pcsclab::kReader) +
                      "', pcsc.SHARE_SHARED, pcsc.PROTOCOL_Tx) "
                      "C = require('CnsSmartcard').new(H) return H ~= nil"),
                  "true");
        run(std::string("KEY = unhex('") + kDsKey + "')");
    }
};

struct CardCase {
    std::vector<std::string> answers;   // the scripted card's, "COMMAND=RESPONSE"
    std::string chunk;                  // run on C
    std::vector<std::string> commands;  // the APDUs the card saw, lower-case hex
    std::string result;                 // as ExpectResults reads it
};

// Each case on a fresh card: what the layer sent and what it returned.
void RunCardCases(const std::vector<CardCase>& cases) {
    PcscLab lab;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chunk);
        CardOptions options;
        options.answers = c.answers;
        CardEmulator card(lab, options);
        CardState lua;
        card.clearLog();
        ExpectResults(lua, {{c.chunk, c.result}});
        EXPECT_EQ(card.commands(), c.commands);
    }
}

std::vector<std::string> everyRecord() {
    std::vector<std::string> out{"00a40800023f0100"};
    for (int rec = 1; rec <= 255; ++rec)
        out.push_back("00b2" + peerkit::hex(std::string(1, char(rec))) + "0400");
    return out;
}

std::string repeatHex(const std::string& pair, int count) {
    std::string out;
    for (int i = 0; i < count; ++i)
        out += pair;
    return out;
}

TEST(CnsCardCommands, SelectionAndReads) {
    const std::string fcp = "620e80020100820101830211008601ff";
    RunCardCases({
        {{"00a40000023f00=6f00", "00a4000000=9000"},
         "return C:select(nil)",
         {"00a40000023f00", "00a4000000"},
         ""},
        {{"00a40800021100=9000"}, "return C:select(unhex('3F001100'))", {"00a40800021100"}, ""},
        {{"00a4080002110000=" + fcp + "9000"},
         "local i = C:select(unhex('3F001100'), true) "
         "return i.size, i.filetype, i.fid_n, hex(i.ac)",
         {"00a4080002110000"},
         "256,1,4352,ff"},
        {{"00a4000002110000=" + fcp + "9000"},
         "return C:select(unhex('1100'), true, true).size",
         {"00a4000002110000"},
         "256"},
        {{"00a40800021000=6f00", "00a4080c021000=9000", "00a4080c021001=9000"},
         "C:select(unhex('3F001000')) C:select(unhex('3F001001')) return C.use_0c_flag",
         {"00a40800021000", "00a4080c021000", "00a4080c021001"},
         "true"},
        {{"00a40800021100=6a82"},
         "return C:select(unhex('3F001100'))",
         {"00a40800021100"},
         "error: select Error ;sw=6A82"},
        {{"00a4080002110000=620680020100829000"},
         "return C:select(unhex('3F001100'), true)",
         {"00a4080002110000"},
         "error: select Error"},
        {{"00b0000010=" + repeatHex("41", 16) + "9000"},
         "return (C:read_binary(0, 16))",
         {"00b0000010"},
         std::string(16, 'A')},
        {{"00b0000010=6110"}, "return C:read_binary(0, 16)", {"00b0000010"},
         "error: read_binary Error ;sw=6110"},
        {{"00b0000010=6c08"}, "return C:read_binary(0, 16)", {"00b0000010"},
         "error: read_binary Error ;sw=6C08"},
        {{"00b0000010=90"}, "return C:read_binary(0, 16)", {"00b0000010"},
         "error: read_binary Error ;sw="},
        {{"00a40800023f0100=9000", "00b2010400=10000000" + repeatHex("c1", 8) + "9000", "00b2020400=110000000100019000",
          "00b2030400=6a83"},
         "local m, e = C:read_public_key(unhex('3F003F01')) return hex(m), hex(e)",
         {"00a40800023f0100", "00b2010400", "00b2020400", "00b2030400"},
         repeatHex("c1", 8) + ",010001"},
        {{"00a40800023f0100=9000", "00b2*=9000"},
         "local m, e = C:read_public_key(unhex('3F003F01')) return m, e",
         everyRecord(),
         "nil,nil"},
        {{"0084000008=01020304050607"}, "return C:get_random(8)", {"0084000008"},
         "error: get_random Error ;sw="},
        {{"0084000008=" + repeatHex("01", 200) + "9000"}, "return C:get_random(8)", {"0084000008"},
         "error: get_random Error ;sw=9000"},
    });
}

}  // namespace
