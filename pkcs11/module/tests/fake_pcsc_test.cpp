// The simulated PC/SC library of the program: its calls and injected errors, the command APDUs the
// card layer sent the card model testing/pcsc/cns_card.py (over pcscd and vsmartcard-vpcd) replayed
// through the simulated card, and the card layer reading a simulated card as it reads the model.
#include "pkcs11/bindings/tests/trace_capture.h"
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

// NEXA_SOURCE_DIR has to expand to a string literal, since the two literals are joined at compile
// time.
const char* kCardModel = NEXA_SOURCE_DIR "/testing/pcsc/cns_card.py";
// Given to the simulated reader by FakeState and to the card model by --serial, so that results
// from the two cards can be compared.
const char* kSerial = "1234567890123456";
// Several chunks and APDU rows below spell these digits out again and must change together with
// this constant.
const char* kPin = "12345678";

// A program state with the simulated library as F and two readers: R1 with a card (serial, a
// certificate of 300 bytes, PIN "12345678"), R2 empty.
class FakeState : public ProgramState {
public:
    // The certificate enters as the Lua global CERT instead of chunk text, so the DER bytes of a
    // real one need no escaping. The globals F, X and H left here are what the chunks of the tests
    // work on.
    explicit FakeState(const std::string& certificate = std::string(300, 'c')) {
        set("CERT", certificate);
        // A failure here is recorded but construction goes on; the chunks of the test then run
        // without a usable H.
        EXPECT_EQ(run(std::string("F = require('fake-pcsc') "
                                  "F.readers = {{name = 'R1', inserted = true, serial = '") +
                      kSerial + "', certificate = CERT, pin = '" + kPin +
                      "'}, {name = 'R2', inserted = false}} "
                      "X = F.establishcontext() H = X:connect('R1') return H ~= nil"),
                  "true");
    }
};

// The rows share one Lua state and depend on their order. An injected error lasts until it is set
// to nil: listreaders_error is cleared at the start of the following row, while H.status_error and
// H.transmit_error stay set until the row that clears both.
TEST(FakePcsc, CallsAndInjectedErrors) {
    FakeState lua;
    // Returned values are joined with commas, and codes injected in hex come back in decimal:
    // 0x8010002E is 2148532270. Failures without an injected code give nil and 12345678; R2 and R3
    // have no PIN here, so that number is not the PIN of the same digits. In rows such as
    // K:disconnect(), K:disconnect() Lua keeps one value of the first call and all of the last,
    // hence "true,nil,12345678" at their end.
    ExpectResults(
        lua,
        {
            {"return table.concat(X:listreaders(), '|')", "R1|R2"},
            {"return #F.readers[1].connections, F.readers[1].connections[1] == H", "1,true"},
            {"return H.sessionvalid, H.disconnected, H.info == F.readers[1]", "true,false,true"},
            {"local s = H:status() return s.state, s.protocol, s.atr", "?,?,?"},
            {"return X:connect('R2')", "nil,12345678"},
            {"return X:connect('R3')", "nil,12345678"},
            {"F.listreaders_error = 0x8010002E return X:listreaders()", "nil,2148532270"},
            {"F.listreaders_error = nil F.establishcontext_error = 0x80100003 "
             "local c, code = F.establishcontext() F.establishcontext_error = nil return c, code",
             "nil,2148532227"},
            {"X.connect_error = 0x80100009 local c, code = X:connect('R1') X.connect_error = nil "
             "return c, code",
             "nil,2148532233"},
            {"H.status_error = 0x80100069 return H:status()", "nil,2148532329"},
            {"H.transmit_error = 0x80100016 return H:transmit(unhex('00B0000001'))",
             "nil,2148532246"},
            {"H.status_error, H.transmit_error = nil, nil H.sessionvalid = false "
             "local a, b = H:status() local c, d = H:transmit(unhex('00B0000001')) "
             "H.sessionvalid = true return a, b, c, d",
             "nil,12345678,nil,12345678"},
            {"F.readers[1].inserted = false local a, b = H:status() "
             "local c, d = H:transmit(unhex('00B0000001')) F.readers[1].inserted = true "
             "return a, b, c, d",
             "nil,12345678,nil,12345678"},
            {"local K = X:connect('R1') K.disconnect_error = 0x80100010 "
             "local a, b = K:disconnect() K.disconnect_error = nil "
             "return a, b, K:disconnect(), K:disconnect()",
             "nil,2148532240,true,nil,12345678"},
            {"local K = X:connect('R1') K:disconnect() local a, b = K:status() "
             "return a, b, K:transmit(unhex('00B0000001'))",
             "nil,12345678,nil,12345678"},
            {"local Y = F.establishcontext() Y.release_error = 0x80100003 return Y:release()",
             "nil,2148532227"},
            {"local Y = F.establishcontext() return Y:release(), Y.released, Y:release()",
             "true,true,nil,12345678"},
            {"local Y = F.establishcontext() Y:release() return Y:connect('R1')", "nil,12345678"},
        });
}

// Each command on a fresh card of the state, with the answer the simulated card gives.
struct ApduCase {
    // Separated by blanks: ExpectAnswers takes each run of hex digits as one command.
    std::string before;   // commands sent first, answers not checked ("" for none)
    // May be empty as well; the last row of the table sends zero bytes and expects ffff.
    std::string command;  // hex
    // Lower case, data first and the two status bytes last: 38399000 is the data "89" followed by
    // 9000.
    std::string answer;   // hex
};

void ExpectAnswers(FakeState& lua, const std::vector<ApduCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before + " " + c.command);
        // The retry counter and the login flag belong to the reader's table and outlive a
        // connection, so a new K alone would inherit them from the case before. The selected file
        // does go with the connection: a bare 00b0000004 gets ff02 although earlier rows selected
        // files.
        lua.run(
            "K = X:connect('R1') F.readers[1].retry_counter = nil "
            "F.readers[1].logged_in = nil "
            "for c in string.gmatch('" +
            c.before + "', '%x+') do K:transmit(unhex(c)) end");
        // K is a Lua global, which is how this second chunk reaches the connection that the
        // earlier commands prepared.
        EXPECT_EQ(lua.run("return hex(K:transmit(unhex('" + c.command + "')))"), c.answer);
    }
}

// The SELECT rows fix which lengths are accepted. Path 10001002 works with or without 3f00 in
// front and with one byte after the path; a path one byte short of its length byte, or followed by
// two bytes, gets ff01, and so does 11001102.
TEST(FakePcsc, SimulatedCard) {
    // Ten distinct bytes make offsets visible: four bytes from offset 6 are "6789", and 0x20 bytes
    // asked from offset 8 give just "89", still with 9000.
    FakeState lua("0123456789");
    const std::string pin = peerkit::hex(kPin);
    // Same length as the right PIN, so it is the digits that are refused; each use costs one try.
    const std::string wrong = "0020001008" + peerkit::hex("87654321");
    // Three refusals block the card, and then even the right PIN gets 6983. A success starts the
    // count again, so wrong, wrong, right, wrong, wrong still leaves the right PIN accepted. A
    // VERIFY without PIN bytes asks for the login state: 6300 before a login, 9000 after it, at no
    // cost in tries, as the row with three of them shows. A length byte of 09 needs nine bytes:
    // eight are refused, eight and a final ff pass.
    ExpectAnswers(lua, {
                           {"", "00a4080c063f0010001002", "9000"},
                           {"", "00a4080c063f0011001101", "9000"},
                           {"", "00a4080c063f0011001102", "ff01"},
                           {"", "00a4080c0410001002", "9000"},
                           {"", "00a408000410001002", "9000"},
                           {"", "00a40800041100110100", "9000"},
                           {"", "00a40800063f001100110100", "9000"},
                           {"", "00a4080004100010", "ff01"},
                           {"", "00a4080004100010020000", "ff01"},
                           {"", "00a4080804100010", "ffff"},
                           {"", "00a40000023f00", "ffff"},
                           {"", "00b0000004", "ff02"},
                           {"00a4080c063f0011001101", "00b0000004",
                            "30313233"
                            "9000"},
                           {"00a4080c063f0011001101", "00b0000604",
                            "36373839"
                            "9000"},
                           {"00a4080c063f0011001101", "00b0000820",
                            "3839"
                            "9000"},
                           {"00a4080c063f0010001002", "00b0000010", peerkit::hex(kSerial) + "9000"},
                           {"00a4080c063f0010001002 00a4080c063f0010001003", "00b0000002",
                            "3132"
                            "9000"},
                           {"", "0020001008" + pin, "9000"},
                           {"", "00200010083132333435363738", "9000"},
                           {"", "002000100831323334ffffffff", "6300"},
                           {"", "00200010093132333435363738", "6300"},
                           {"", "0020001009" + pin + "ff", "9000"},
                           {wrong + " " + wrong + " " + wrong, "0020001008" + pin, "6983"},
                           {wrong + " " + wrong, "0020001008" + pin, "9000"},
                           {wrong + " " + wrong + " 0020001008" + pin + " " + wrong + " " + wrong,
                            "0020001008" + pin, "9000"},
                           {"", "0020001000", "6300"},
                           {"0020001008" + pin, "0020001000", "9000"},
                           {"0020001000 0020001000 0020001000", "0020001008" + pin, "9000"},
                           {"", "0020001108" + pin, "ffff"},
                           {"", "0084000008", "ffff"},
                           {"", "", "ffff"},
                       });
    // Runs on the K of the last case, with the counter cleared. The third refusal still answers
    // 6300; 6983 starts with the fourth attempt. The last case left logged_in nil, so the false
    // read here was written by a refused VERIFY.
    EXPECT_EQ(lua.run("F.readers[1].retry_counter = nil "
                      "local W = unhex('" +
                      wrong +
                      "') local out = {} for i = 1, 4 do "
                      "out[i] = hex(K:transmit(W)) end "
                      "return table.concat(out, ' '), F.readers[1].logged_in"),
              "6300 6300 6300 6983,false");
}

// The card layer's reads and PIN checks against the card model, whose certificate and serial the
// simulated card then serves: the commands the layer sent the model, replayed, get the simulated
// card's answers, and the layer reads the same serial and certificate from either card.
class RecordedScripts : public ::testing::Test {
protected:
    // The emulator is created here because its arguments need the path of dump_, where the model
    // writes its certificate.
    void SetUp() override {
        CardOptions options;
        options.model = kCardModel;
        options.modelArguments = {"--dump", dump_.path().string(), "--serial", kSerial};
        card_ = std::make_unique<CardEmulator>(lab_, options);
        // Relies on the model having written cns0.der by the time the CardEmulator constructor
        // returns.
        certificate_ = peerkit::readFile<std::string>(dump_.path() / "cns0.der");
    }

    // The commands a chunk on the model's card sent, with what the chunk returned.
    std::vector<std::string> record(const std::string& chunk, std::string& result) {
        // Each recording gets its own program state, so no Lua variable carries over, but the
        // model behind it is the same for the whole test and keeps what earlier chunks did to it.
        ProgramState lua;
        // The context and the handle are locals of this chunk; the card layer object C is global,
        // for the chunk that follows.
        EXPECT_EQ(lua.run("local ctx = pcsc.establishcontext() local h = ctx:connect('" +
                          std::string(pcsclab::kReader) +
                          "', pcsc.SHARE_SHARED, pcsc.PROTOCOL_Tx) "
                          "C = require('CnsSmartcard').new(h) return h ~= nil"),
                  "true");
        // Cleared after the connection and the creation of C, so that the log holds the chunk's
        // commands alone.
        card_->clearLog();
        result = lua.run(chunk);
        return card_->commands();
    }

    // Members are destroyed in reverse order: card_ goes before dump_, which it was told to write
    // to, and before lab_, which it was built on.
    PcscLab lab_;
    peerkit::TempDir dump_;
    std::unique_ptr<CardEmulator> card_;
    std::string certificate_;
};

struct ScriptCase {
    // Runs unchanged over the model and over the simulated card, so it may use just the global C,
    // which both states define.
    std::string chunk;
    std::vector<std::string> answers;  // the simulated card's, one per recorded command
};

// Each case is checked twice: the recorded bytes sent straight through H:transmit must get the
// listed answers, then the chunk itself must return over the simulated card what it returned over
// the model.
TEST_F(RecordedScripts, ReplayedThroughTheSimulatedCard) {
    // With more than 300 bytes the certificate takes at least two blocks after the first four
    // bytes, so the step from one block to the next is covered.
    ASSERT_GT(certificate_.size(), 300u);
    const std::string head = peerkit::hex(certificate_.substr(0, 4)) + "9000";
    std::vector<std::string> certificateAnswers{"9000", head};
    // The blocks follow the head without a gap. For 500 bytes they start at 4, 224 and 444, and
    // substr cuts the last to 56 bytes; with the first 9000 and the head that makes five answers.
    for (size_t at = 4; at < certificate_.size(); at += 220)
        certificateAnswers.push_back(peerkit::hex(certificate_.substr(at, 220)) + "9000");
    const std::vector<ScriptCase> cases{
        {"return C:read_serial_number()", {"9000", peerkit::hex(kSerial) + "9000"}},
        {"return #C:read_x509_certificate()", certificateAnswers},
        {"return C:verify_pin_cns('12345678')", {"9000"}},
        {"return C:verify_pin_cns('1234')", {"6300"}},
        {"return C:verify_pin_cns('12345678', false, true)", {"6300", "9000"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chunk);
        std::string overModel;
        const auto commands = record(c.chunk, overModel);
        // Has to stop the test on a mismatch, because the replay loop indexes c.answers by the
        // position in commands.
        ASSERT_EQ(commands.size(), c.answers.size());
        // A new simulated card for each case, so that refusals from one do not count in the next.
        FakeState fake(certificate_);
        for (size_t i = 0; i < commands.size(); ++i)
            EXPECT_EQ(fake.run("return hex(H:transmit(unhex('" + commands[i] + "')))"),
                      c.answers[i])
                << commands[i];
        fake.run("C = require('CnsSmartcard').new(H)");
        // A replayed VERIFY may have logged the card in, and a login changes the answer to a
        // VERIFY without PIN bytes from 6300 to 9000. The chunk has to start logged out.
        fake.run("F.readers[1].logged_in = nil");
        EXPECT_EQ(fake.run(c.chunk), overModel);
    }
}

TEST_F(RecordedScripts, CardLayerReadsTheSimulatedCard) {
    FakeState fake(certificate_);
    fake.run("C = require('CnsSmartcard').new(H)");
    // The inner parentheses cut the call to its first value, so further results cannot show up in
    // the compared text.
    EXPECT_EQ(fake.run("return (C:read_serial_number())"), kSerial);
    const std::string copy = dump_.file("from-fake.der");
    // Mode wb and the explicit close matter: the whole file must be on disk, byte for byte, before
    // cmp opens it.
    fake.run("local f = io.open('" + copy +
             "', 'wb') f:write(C:read_x509_certificate()) f:close()");
    peerkit::runOk({"cmp", copy, (dump_.path() / "cns0.der").string()});
    // PIN results 0, 1 and 2 as the card layer gets them from the model; the simulated card
    // blocks after its third refusal, the model with it.
    const std::string tries =
        "local r = {} for _, p in ipairs({%s}) do "
        "r[#r + 1] = (C:verify_pin_cns(p)) end return table.concat(r, ' ')";
    // Works on a copy, so the template keeps its %s for the second use.
    auto chunk = [&](const std::string& pins) {
        std::string out = tries;
        return out.replace(out.find("%s"), 2, pins);
    };
    std::string overModel;
    // The right PIN comes first and costs nothing. The model already reports 2 for the third
    // refusal, '3', and keeps to it for the right PIN after that.
    record(chunk("'12345678', '1', '2', '3', '12345678'"), overModel);
    EXPECT_EQ(overModel, "0 1 1 2 2");
    // One wrong PIN more than for the model: the simulated card reports its third refusal as 1 and
    // the block from the fourth attempt on.
    EXPECT_EQ(fake.run(chunk("'12345678', '1', '2', '3', '4', '12345678'")), "0 1 1 1 2 2");
}

// No PIN a VERIFY carries reaches the trace, whatever its class byte.
TEST(FakePcsc, TraceHoldsNoPins) {
    // The state is created inside the child, so its setup chunk, which contains the PIN, runs
    // under the trace too.
    const std::string trace = TraceOfChild([] {
        FakeState lua;
        // 24682468 is sent under class byte 80 alone, so finding it in the trace would point at
        // that command.
        return lua.run("H:transmit(unhex('0020001008" + peerkit::hex("12345678") +
                       "')) H:transmit(unhex('8020001008" + peerkit::hex("24682468") +
                       "')) H:transmit(unhex('00B0000001')) "
                       "return require('CnsSmartcard').new(H):verify_pin_cns('12345678')") ==
               "0,Authentication succeeded";
    });
    // An empty trace would pass the search for PINs, so the transmit entry and the harmless read
    // command must be present first.
    EXPECT_NE(trace.find(":::fakepcsc:transmit =>"), std::string::npos);
    EXPECT_NE(trace.find("00B0000001"), std::string::npos);
    // Looks for the digits themselves and for their hex form in both cases, as 12345678 would
    // appear as 3132333435363738 in a dumped command.
    for (std::string secret : {"12345678", "24682468"}) {
        std::string digits = peerkit::hex(secret), upper = digits;
        for (auto& c : upper)
            c = char(std::toupper(c));
        for (const auto& form : {secret, digits, upper})
            EXPECT_EQ(trace.find(form), std::string::npos) << form;
    }
}

}  // namespace
