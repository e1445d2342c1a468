// The national services card command layer of the program against pcscd, vsmartcard-vpcd and the
// test card lab's emulator: scripted cards for exact APDUs and hostile answers, the card model
// testing/pcsc/cns_card.py for PINs, secure messaging and keys, openssl for the results.
#include "pkcs11/bindings/pcsc.h"
#include "pkcs11/bindings/tests/trace_capture.h"
#include "pkcs11/module/tests/program_state.h"
#include "testing/pcsc/pcsc_lab.h"
#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using pcsclab::CardEmulator;
using pcsclab::CardOptions;
using pcsclab::PcscLab;

namespace {

// The path is joined by string literal concatenation, so NEXA_SOURCE_DIR has to expand to a quoted
// literal at build time.
const char* kCardModel = NEXA_SOURCE_DIR "/testing/pcsc/cns_card.py";
// Twenty-four bytes in hex, unhexed by CardState into the Lua global KEY. The tests pass KEY as
// both key arguments of a secure messaging call, so a change here has to be matched by the key the
// card model accepts.
const char* kDsKey = "3d7a1c9e5b20f4866e0d92a7c4b1538f19e6a0d47c2b85f3";

// A program state with the card object `C` on the lab's reader.
class CardState : public ProgramState {
public:
    // Connecting happens in the constructor, so an emulator has to be on the reader before a
    // CardState is made. ctx, H, C and KEY are Lua globals, which is why later run() calls on the
    // same state can go on using them.
    CardState() {
        // An ASSERT macro can't be used in a constructor, so a failed connection is recorded here
        // and the test goes on to fail at its first use of C.
        EXPECT_EQ(run("ctx = pcsc.establishcontext() "
                      "H = ctx:connect('" +
                      std::string(pcsclab::kReader) +
                      "', pcsc.SHARE_SHARED, pcsc.PROTOCOL_Tx) "
                      "C = require('CnsSmartcard').new(H) return H ~= nil"),
                  "true");
        run(std::string("KEY = unhex('") + kDsKey + "')");
    }
};

// One row of a scripted test. A row stands by itself, because card and Lua state are made anew for
// it and no flag set on C by one row can change the commands of the next.
struct CardCase {
    // A command ending in * answers everything with that prefix, as "00b2*=9000" does for 255
    // record reads. A response may be deliberately malformed, such as the single byte "90".
    std::vector<std::string> answers;   // the scripted card's, "COMMAND=RESPONSE"
    std::string chunk;                  // run on C
    // Compared whole and in order, so an extra retry fails the row as surely as a missing command.
    // An empty list demands that the layer refused the call before asking the card.
    std::vector<std::string> commands;  // the APDUs the card saw, lower-case hex
    // Several return values are joined with commas, as in "256,1,4352,ff"; a raised error reads as
    // "error: " and its message.
    std::string result;                 // as ExpectResults reads it
};

// Each case on a fresh card: what the layer sent and what it returned.
void RunCardCases(const std::vector<CardCase>& cases) {
    // The lab is shared by the rows, while emulator and Lua state live for one row. The card has
    // to be declared before the state: the state connects while being built, and reverse
    // destruction lets it go before its card does. Clearing the log after the connection keeps the
    // comparison to what the chunk itself sent.
    PcscLab lab;
    for (const auto& c : cases) {
        // The rows all fail at the same source line, so the chunk is added to the message to tell
        // which one it was.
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

// What read_public_key sends when each record is answered with an empty success: the select, then
// records 1 to 255, 256 commands in all. The record number takes one byte of the command, so 255
// (ff) is the last that can be asked for, and the walk has to end there even though the card never
// reports a missing record.
std::vector<std::string> everyRecord() {
    std::vector<std::string> out{"00a40800023f0100"};
    for (int rec = 1; rec <= 255; ++rec)
        out.push_back("00b2" + peerkit::hex(std::string(1, char(rec))) + "0400");
    return out;
}

// The count is in repetitions of the text given, so repeatHex("41", 16) is 32 digits, or 16 bytes
// "A".
std::string repeatHex(const std::string& pair, int count) {
    std::string out;
    for (int i = 0; i < count; ++i)
        out += pair;
    return out;
}

// Selection drops a leading 3F00 from the path, so 3F001100 goes out as 1100. A card answering
// 6f00 to the plain form is asked again with 0c as the fourth byte, and use_0c_flag keeps that
// choice, so the next select goes out in that form at once. Other statuses, such as 6a82, are
// raised without a second try.
TEST(CnsCardCommands, SelectionAndReads) {
    // A file description in tag, length, value form: 80 holds the size 0100 (256), 82 the type 01,
    // 83 the file id 1100 (4352) and 86 the access bytes ff. The outer length 0e is the 14 bytes
    // of those four fields, 4 + 3 + 4 + 3.
    const std::string fcp = "620e80020100820101830211008601ff";
    // Long reads go in chunks of 220 bytes (dc), so 500 bytes are read at 0, 220 (00dc) and 440
    // (01b8), the last for 60 (3c). The offset moves by what was received: answers of 100 bytes
    // give offsets 0, 100, 200, 300 and 400. Answers of 230 bytes are cut to what was asked, or
    // later chunks would be shifted. An empty answer or status 6282 ends the read with what has
    // been gathered, while the single read_binary raises on 6110 and 6c08.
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
        {{"00b0000010=6110"},
         "return C:read_binary(0, 16)",
         {"00b0000010"},
         "error: read_binary Error ;sw=6110"},
        {{"00b0000010=6c08"},
         "return C:read_binary(0, 16)",
         {"00b0000010"},
         "error: read_binary Error ;sw=6C08"},
        {{"00b0000010=90"},
         "return C:read_binary(0, 16)",
         {"00b0000010"},
         "error: read_binary Error ;sw="},
        {{"00a40800023f0100=9000", "00b2010400=10000000" + repeatHex("c1", 8) + "9000",
          "00b2020400=110000000100019000", "00b2030400=6a83"},
         "local m, e = C:read_public_key(unhex('3F003F01')) return hex(m), hex(e)",
         {"00a40800023f0100", "00b2010400", "00b2020400", "00b2030400"},
         repeatHex("c1", 8) + ",010001"},
        {{"00a40800023f0100=9000", "00b2*=9000"},
         "local m, e = C:read_public_key(unhex('3F003F01')) return m, e",
         everyRecord(),
         "nil,nil"},
        {{"00b00000dc=" + repeatHex("61", 220) + "9000",
          "00b000dcdc=" + repeatHex("62", 220) + "9000",
          "00b001b83c=" + repeatHex("63", 60) + "9000"},
         "local r = C:mread_binary(0, 500) return #r, r:sub(220, 221), r:sub(440, 441)",
         {"00b00000dc", "00b000dcdc", "00b001b83c"},
         "500,ab,bc"},
        {{"00b0*=" + repeatHex("61", 230) + "9000"},
         "return #C:mread_binary(0, 500)",
         {"00b00000dc", "00b000dcdc", "00b001b83c"},
         "500"},
        {{"00b0*=" + repeatHex("61", 100) + "9000"},
         "return #C:mread_binary(0, 500)",
         {"00b00000dc", "00b00064dc", "00b000c8dc", "00b0012cc8", "00b0019064"},
         "500"},
        {{"00b0*=9000"}, "return #C:mread_binary(0, 500)", {"00b00000dc"}, "0"},
        {{"00b0*=" + repeatHex("61", 10) + "6282"},
         "return #C:mread_binary(0, 500)",
         {"00b00000dc"},
         "10"},
        {{"00a40800041100110100=9000", "00b0000004=3082ffff9000",
          "00b00004dc=" + repeatHex("00", 20) + "6282"},
         "return C:read_x509_certificate()",
         {"00a40800041100110100", "00b0000004", "00b00004dc"},
         "error: CnsSmartcard read_x509_certificate Error: bad certificate"},
        {{"00a40800041100110100=9000", "00b0000004=3182000a9000"},
         "return C:read_x509_certificate()",
         {"00a40800041100110100", "00b0000004"},
         "error: CnsSmartcard read_x509_certificate Error: bad certificate"},
        {{"0022f303=6700",
          "0022f1b8038301"
          "01=9000",
          "002a8086*=" + repeatHex("5a", 128) + "9000"},
         "return #C:rsa_cns('abc')",
         {"0022f303", "0022f303", "0022f1b803830101", "002a8086040061626380"},
         "128"},
        {{"0022f303=6a88"},
         "return C:rsa_cns('abc')",
         {"0022f303"},
         "error: MSE restore Error ;sw=6A88"},
        {{"002401100831323334ffffffff=9000"},
         "return C:change_pin_cns(nil, '1234')",
         {"002401100831323334ffffffff"},
         "0,Authentication succeeded"},
        {{"0020001008*=6a88"},
         "return C:verify_pin_cns('1')",
         {"002000100831ffffffffffffff"},
         "error: sm_verify Error ;sw=6A88"},
        {{"0084000008=01020304050607"},
         "return C:get_random(8)",
         {"0084000008"},
         "error: get_random Error ;sw="},
        {{"0084000008=" + repeatHex("01", 200) + "9000"},
         "return C:get_random(8)",
         {"0084000008"},
         "error: get_random Error ;sw=9000"},
    });
}

}  // namespace

namespace {

// The card model with its files, PIN counters and certificates dumped into a folder.
class ModelCard : public ::testing::Test {
protected:
    // Puts a model card on the reader and connects to it. The card is made before the state that
    // connects to it, and the log is cleared last so that tests count their own commands only. A
    // test that calls this again has to reset lua_ and then card_ first: make_unique builds the
    // new emulator before the assignment releases the old one, and both would want the reader at
    // once.
    void start(std::vector<std::string> arguments = {}) {
        arguments.insert(arguments.end(), {"--dump", dir_.path().string()});
        CardOptions options;
        options.model = kCardModel;
        options.modelArguments = arguments;
        card_ = std::make_unique<CardEmulator>(lab_, options);
        lua_ = std::make_unique<CardState>();
        card_->clearLog();
    }

    // The first line of the dump, such as "pin1 3 pin2 3", gives the tries left for each PIN. It
    // is read from the model's own dump and not through the layer under test, so asking costs no
    // command and no try.
    std::string counters() {
        auto text = peerkit::readFile<std::string>(dir_ / "counters");
        return text.substr(0, text.find('\n'));
    }

    // The public-key operation of openssl on a signature by the certificate's key.
    std::string recover(const std::string& certificate, const std::string& signature) {
        // The certificate is turned from DER into PEM, and its public key is then written out
        // alone, since pkeyutl is given a bare public key with -pubin.
        const std::string pem = dir_.file("cert.pem");
        peerkit::runOk(
            {"openssl", "x509", "-inform", "DER", "-in", dir_.file(certificate), "-out", pem});
        peerkit::runOk(
            {"openssl", "x509", "-in", pem, "-pubkey", "-noout", "-out", dir_.file("pub.pem")});
        peerkit::writeFile(dir_ / "sig", signature);
        // Without further options pkeyutl takes the PKCS #1 v1.5 padding off, so what comes back
        // is the DigestInfo that went into the signature and can be compared byte for byte.
        return peerkit::runOk({"openssl", "pkeyutl", "-verifyrecover", "-pubin", "-inkey",
                               dir_.file("pub.pem"), "-in", dir_.file("sig")});
    }

    // The order of these members matters at the end of a test: they are destroyed from the last to
    // the first, so the Lua state goes before the card it is connected to, the card before the
    // folder it dumps into, and the lab last.
    PcscLab lab_;
    peerkit::TempDir dir_;
    // Card and state are held by pointer because each test picks the model's arguments in start(),
    // and some tests drop one or both halfway through.
    std::unique_ptr<CardEmulator> card_;
    std::unique_ptr<CardState> lua_;
};

TEST_F(ModelCard, PinsSpendExactlyOneTry) {
    // The first part checks that bad arguments cost nothing. A PIN of nine characters doesn't fit
    // the eight-byte PIN field, and 128 is out of range for an object number. Had any of these
    // calls reached the card, the log wouldn't be empty or a counter would have dropped.
    start();
    ExpectResults(*lua_,
                  {{"return C:verify_pin_cns('123456789')", "error: wrong PIN size"},
                   {"return C:verify_pin_ds('123456789', KEY, KEY)", "error: wrong PIN size"},
                   {"return C:change_pin_cns('123456789', '1')", "error: wrong PIN size"},
                   {"return C:sm_verify(128, '1')", "error: bad BSO number"}});
    EXPECT_TRUE(card_->commands().empty());
    EXPECT_EQ(counters(), "pin1 3 pin2 3");
    // A wrong PIN is reported through the return values 1 and a text, not as an error, and exactly
    // one command goes out. The four digits are filled up with ff to eight bytes.
    EXPECT_EQ(lua_->run("return C:verify_pin_cns('1234')"), "1,Authentication failed");
    EXPECT_EQ(card_->commands(), std::vector<std::string>{"002000100831323334ffffffff"});
    EXPECT_EQ(counters(), "pin1 2 pin2 3");
    card_->clearLog();
    // With the third argument true the layer first sends VERIFY without data to ask whether the
    // PIN is already verified. It isn't yet, so the PIN follows, and success puts the counter back
    // from 2 to 3.
    EXPECT_EQ(lua_->run("return C:verify_pin_cns('12345678', false, true)"),
              "0,Authentication succeeded");
    EXPECT_EQ(card_->commands(),
              (std::vector<std::string>{"0020001000", "00200010083132333435363738"}));
    card_->clearLog();
    // The same call again: now the empty VERIFY is answered with success, so the PIN isn't sent a
    // second time and no try can be spent.
    EXPECT_EQ(lua_->run("return C:verify_pin_cns('12345678', false, true)"),
              "0,Authentication succeeded");
    EXPECT_EQ(card_->commands(), std::vector<std::string>{"0020001000"});
    EXPECT_EQ(counters(), "pin1 3 pin2 3");
    // Three wrong tries block the PIN: 63C2, 63C1, then 6983.
    EXPECT_EQ(lua_->run("local a = C:verify_pin_cns('1') local b = C:verify_pin_cns('2') "
                        "local c = C:verify_pin_cns('3') return a, b, c, hex(C.last_sw)"),
              "1,1,2,6983");
    // The second PIN's counter has stayed at 3 throughout, so the tries were taken from the right
    // PIN.
    EXPECT_EQ(counters(), "pin1 0 pin2 3");
}

TEST_F(ModelCard, SecureMessagingAndKeys) {
    start();
    // The DS PIN only under secure messaging: three exchanges, the command protected.
    EXPECT_EQ(lua_->run("return C:verify_pin_ds('87654321')"), "error: sm_verify Error ;sw=6982");
    // Drops the refused plain attempt, so that the three commands counted below belong to the
    // protected one.
    card_->clearLog();
    EXPECT_EQ(lua_->run("return C:verify_pin_ds('87654321', KEY, KEY)"),
              "0,Authentication succeeded");
    const auto commands = card_->commands();
    // A fatal check, because the lines below index the list.
    ASSERT_EQ(commands.size(), 3u);
    // The order is fixed by the protocol: a challenge is fetched from the card, the layer hands
    // over its own one, and only then can the protected command be built. The first digits of its
    // class byte change from 00 to 0c.
    EXPECT_EQ(commands[0], "0084000008");
    EXPECT_EQ(commands[1].substr(0, 10), "8086000008");
    EXPECT_EQ(commands[2].substr(0, 8), "0c20009a");
    // These digits are the hex of 87654321, so the PIN must not be found in the clear inside the
    // protected command.
    EXPECT_EQ(commands[2].find("3837363534333231"), std::string::npos);

    // A DS signature (PIN given with it) checks with openssl against the slot's certificate.
    const std::string digestInfo = peerkit::fromHex<std::string>(
        "3031300d060960864801650304020105000420" + std::string(64, 'a'));
    // The value goes in as a Lua global and not as part of the chunk's text, since its bytes
    // include zeros and others that would need escaping. It is 51 bytes long: the 19-byte SHA-256
    // prefix and 32 bytes of aa.
    lua_->set("DI", digestInfo);
    const std::string signature =
        lua_->run("return C:cds_cns(DI, '3F0014008110', 0x10, KEY, KEY, '87654321')");
    // 128 bytes is the length of a 1024-bit signature. If the call failed, run() returned the
    // error text instead, and the message prints it.
    ASSERT_EQ(signature.size(), 128u) << signature;
    EXPECT_EQ(recover("ds0.der", signature), digestInfo);

    // The CNS key deciphers what openssl enciphered for its certificate.
    EXPECT_EQ(lua_->run("C:select(nil) return C:verify_pin_cns('12345678')"),
              "0,Authentication succeeded");
    const std::string cert = lua_->run("return C:read_x509_certificate()");
    // Equality with the dumped file also checks the length: the layer reads the DER header first
    // and takes the body's size from it, so a miscount would leave bytes missing or trailing.
    EXPECT_EQ(cert, peerkit::readFile<std::string>(dir_ / "cns0.der"));
    peerkit::runOk({"openssl", "x509", "-inform", "DER", "-in", dir_.file("cns0.der"), "-pubkey",
                    "-noout", "-out", dir_.file("cns.pem")});
    peerkit::writeFile(dir_ / "secret", std::string_view("a secret key"));
    lua_->set("SEALED", peerkit::runOk({"openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey",
                                        dir_.file("cns.pem"), "-in", dir_.file("secret")}));
    // openssl pads with PKCS #1 v1.5 by default and rsa_cns returns the block with that padding
    // still on, so the padding has to be removed before the text can be compared.
    EXPECT_EQ(lua_->run("C:select(nil) return require('rsa').pkcs1_unpad(C:rsa_cns(SEALED))"),
              "a secret key");
}

TEST_F(ModelCard, UncheckedAnswersAreRefused) {
    // Each row names a way for the model to spoil its protected answers and the error that has to
    // follow. The status is 9000 in all three, so a layer that looked at the status alone would
    // return the data as a valid signature.
    const struct {
        const char* hostile;
        const char* result;
    } cases[] = {
        {"badmac", "error: sm_transmit Error: response data MAC not valid ;sw=9000"},
        {"plain", "error: cds_cns error ;sw=9000"},
        {"do81", "error: sm_transmit Error: response data MAC not valid ;sw=9000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hostile);
        start({"--sm-hostile", c.hostile});
        // Any bytes would do, as no signature is checked; 51 is the length of a SHA-256
        // DigestInfo, so the request has a usual size.
        lua_->set("DI", std::string(51, 'x'));
        ExpectResults(*lua_, {{"return C:cds_cns(DI, '3F0014008110', 0x10, KEY, KEY, '87654321')",
                               c.result}});
        // The state is dropped before its card, and both before the next round, so that start()
        // finds the reader free.
        lua_.reset();
        card_.reset();
    }
}

// Nothing a PIN command carries reaches the trace log: not the PINs in clear, in hex or padded.
TEST_F(ModelCard, TraceHoldsNoPins) {
    // The emulator stays with the fixture, but its Lua state is closed straight away, as the
    // traced function below connects with a state of its own.
    start();
    lua_.reset();
    // The five calls return 0 for success and a positive number otherwise, so a sum of 0 proves
    // that they all succeeded. That matters because a call that stopped early would have had no
    // PIN to trace. The last call also shows that the changed PIN took effect.
    const std::string trace = TraceOfChild([] {
        CardState lua;
        return lua.run(
                   "local a = C:verify_pin_cns('12345678') "
                   "local b = C:change_pin_cns('12345678', '24682468') "
                   "local c = C:verify_pin_ds('87654321', KEY, KEY) "
                   "local d = C:change_pin_ds('87654321', '13571357', KEY, KEY) "
                   "local e = C:verify_pin_ds('13571357', KEY, KEY) "
                   "return a + b + c + d + e") == "0";
    });
    // Shows that tracing was on and reached the secure messaging path. With an empty trace the
    // searches below would pass without proving anything.
    EXPECT_NE(trace.find("sm_transmit(): sending SM apdu"), std::string::npos);
    for (std::string secret : {"12345678", "24682468", "87654321", "13571357"}) {
        const std::string digits = peerkit::hex(secret);
        std::string upper = digits;
        for (auto& c : upper)
            c = char(std::toupper(c));
        for (const auto& form : {secret, digits, upper, digits + "ff", upper + "FF"})
            EXPECT_EQ(trace.find(form), std::string::npos) << form;
    }
}

}  // namespace

namespace {

// External authentication with a key from gen_key: the card's challenge comes back signed, and
// openssl recovers it from the EXTERNAL AUTHENTICATE data with the key's public half.
TEST(CnsCardCommands, RsaExternalAuthentication) {
    // The scripted card gives the same challenge each time, so the signed value is known in
    // advance. Status 9000 is tied to reference 01 and 63c1 to 81, so the two outcomes also show
    // which reference the layer sent: the third argument of rsa_ext_auth turns 01 into 81.
    PcscLab lab;
    peerkit::TempDir dir;
    CardOptions options;
    options.answers = {"0084000008=01020304050607089000", "00820081*=63c1", "00820001*=9000"};
    CardEmulator card(lab, options);
    CardState lua;
    // K keeps modulus, exponent and private exponent as a Lua global, so the test can later fetch
    // K.n and check with the public half.
    lua.run("R = require('rsa') K = {} K.n, K.e, K.d = R.gen_key(1024, 65537)");
    card.clearLog();
    ExpectResults(lua, {{"return C:rsa_ext_auth(1, K)", "0,Authentication succeeded"},
                        {"return C:rsa_ext_auth(1, K, true)", "1,Authentication failed"},
                        {"return C:rsa_ext_auth(128, K)", "error: bad BSO number"},
                        {"return C:des3_ext_auth(1, KEY)", "0,Authentication succeeded"}});
    const auto commands = card.commands();
    // Three calls of two commands each, a challenge and its answer. The call with object number
    // 128 is refused before a challenge is fetched and adds none.
    ASSERT_EQ(commands.size(), 6u);
    EXPECT_EQ(commands[1].substr(0, 10), "0082000180");
    // gen_key's numbers are hex text, which is why the Python script below parses the argument
    // with base 16. The script writes the public key as PEM.
    const std::string n = lua.run("return K.n");
    const std::string der =
        peerkit::runOk({"/usr/bin/python3", "-c",
                        "import sys\nfrom cryptography.hazmat.primitives.asymmetric import rsa\n"
                        "from cryptography.hazmat.primitives import serialization\n"
                        "k = rsa.RSAPublicNumbers(65537, int(sys.argv[1], 16)).public_key()\n"
                        "sys.stdout.write(k.public_bytes(serialization.Encoding.PEM, "
                        "serialization.PublicFormat.SubjectPublicKeyInfo).decode())",
                        n});
    peerkit::writeFile(dir / "pub.pem", der);
    // The first ten digits are the five header bytes, whose last one, 80, announces 128 bytes.
    // What follows is the signature alone.
    peerkit::writeFile(dir / "sig", peerkit::fromHex<std::string>(commands[1].substr(10)));
    EXPECT_EQ(peerkit::hex(peerkit::runOk({"openssl", "pkeyutl", "-verifyrecover", "-pubin",
                                           "-inkey", dir.file("pub.pem"), "-in", dir.file("sig")})),
              "0102030405060708");
    // The DES variant answers the same challenge with eight bytes, one cipher block, where RSA
    // needed 128.
    EXPECT_EQ(commands[5].substr(0, 10), "0082000108");
}

}  // namespace

namespace {

// The writing commands on scripted cards: the exact APDUs and what comes of the answers.
TEST(CnsCardCommands, WritingCommands) {
    // Filler for the key value, which is loaded later by the change commands; objects are created
    // with 128 bytes of ff in its place.
    const std::string ffs = repeatHex("ff", 128);
    // Here the length after 8f is a plain byte: 82 is 130, the two bytes 8100 and the 128 of
    // filler. With the fields before it the object has 4 + 10 + 9 + 132 = 155 bytes, the 9b seen
    // in the command. In field 86 the first byte is the condition for use (1a) and the second the
    // one for change (00); those not given stay ff.
    const std::string modulusObject =
        "83022001850822000a0fffff000886071a00ffffffffff8f828100" + ffs;
    // The private exponent's object differs from the modulus's in its number, 2101 for 2001, and
    // in the first byte of field 85. The two have to agree otherwise, as they are halves of one
    // key.
    const std::string exponentObject =
        "83022101850802000a0fffff000886071a00ffffffffff8f828100" + ffs;
    // Some commands have a second form, tried when the card refuses the first. Key values refused
    // with 6a80 are sent again behind two bytes, length plus one and 00: four bytes get 0500. The
    // exponent then goes out in that form at once. Key generation refused with 6700 is repeated
    // with two more bytes, but 6a88 ends it. change_rsa_crt writes its parts at offsets of 128
    // (0080), the exponent at 384 (0180), and refuses parts of another length, or a missing
    // exponent, before the first write, so no key is left half loaded.
    RunCardCases({
        {{},
         "return hex(require('CnsSmartcard_w').build_tlv({[0x83] = 'ab', [0x80] = 'cd'}))",
         {},
         "80026364830261"
         "62"},
        {{"00e00000*=9000"},
         "return C:create_file({fid = 0x0F01, filetype = 1, size = 256, "
         "aac = {read = 0, update = 0, delete = 0, admin = 0}})",
         {"00e000001d621b8002010082030100008302"
          "0f0185010186090000ffffff0000ffff"},
         ""},
        {{"00a4080002140000=620c860a" + repeatHex("00", 10) + "9000", "00e4*=6a82",
          "00e00000*=9000"},
         "return C:create_file({fid = '0F01', filetype = 1, size = 16, parent = unhex('3F001400'), "
         "aac = {read = 0, terminate = '1A'}}, true)",
         {"00a4080002140000", "00e40900020f01",
          "00e000001e621c80020010820301000083020f01850101860a00ffffffffffffffff1a"},
         ""},
        {{"00a40000020f0100=6204800201009000"},
         "return C:create_file({fid = 0x0F01, filetype = 1, size = 256}, false, nil, nil, true)",
         {"00a40000020f0100"},
         ""},
        {{"00a40000020f0100=6204800200809000"},
         "return C:create_file({fid = 0x0F01, filetype = 1, size = 256}, false, nil, nil, true)",
         {"00a40000020f0100"},
         "error: create_file(): specified file already exists and isn't large enough ;sw=0000"},
        {{"00a40000020f0100=620582030100009000"},
         "return C:create_file({fid = 0x0F01, filetype = 1, size = 1}, false, nil, nil, true)",
         {"00a40000020f0100"},
         "error: isn't large enough ;sw=0000"},
        {{"00e00000*=9000"},
         "return C:create_file({fid = 0x0F03, filetype = 1, size = 16, "
         "asm = {read_out_enc = 1, read_out_sig = 2, admin_sig = 3, read_in_sig = '04'}})",
         {"00e00000376235800200108203010000830"
          "20f03850101"
          "8609" +
          repeatHex("ff", 9) + "cb180102" + repeatHex("ff", 10) + "ff03" + repeatHex("ff", 8) +
          "ff04"},
         ""},
        {{}, "return C:create_file({fid = 0x0F01})", {}, "error: missing required parameter"},
        {{},
         "return C:create_file({fid = 'F1X', filetype = 1})",
         {},
         "error: create_file(): File ID not valid"},
        {{"00e00000*=6a89"},
         "return C:create_file({fid = 0x0F02, filetype = 2, record_size = 16, size = 64})",
         {"00e000001d621b8002004082030200108302"
          "0f02850101"
          "8609ffffffffffffffffff"},
         "error: create_file Error ;sw=6A89"},
        {{"00d6*=9000"},
         "return C:mupdate_binary(2, string.rep('A', 500))",
         {"00d60002dc" + repeatHex("41", 220), "00d600dedc" + repeatHex("41", 220),
          "00d601ba3c" + repeatHex("41", 60)},
         ""},
        {{"00d6*=6982"},
         "return C:update_binary(0, 'x')",
         {"00d600000178"},
         "error: update_binary Error ;sw=6982"},
        {{"00dc*=9000", "00e2*=6a84"},
         "C:update_record(3, 4, 'ab') return C:append_record('cd')",
         {"00dc0304026162",
          "00e200000263"
          "64"},
         "error: append_record Error ;sw=6A84"},
        {{"00a40000021001=9000", "0046000006*=6700", "0046000008*=9000"},
         "return C:generate_key_pair(2, '1001')",
         {"00a40000021001", "0046000006200210010000", "00460000082002100100000000"},
         ""},
        {{"0046000008*=9000"},
         "C.is_incard = true return C:generate_key_pair('02', unhex('1001'))",
         {"00460000082002100100000000"},
         ""},
        {{"00a40000021001=9000", "0046000008*=9000"},
         "return C:generate_key_pair(2, 0x1001, 17)",
         {"00a40000021001", "00460000082002100100000011"},
         ""},
        {{"00a40000021001=9000", "0046000006*=6a88"},
         "return C:generate_key_pair(2, 0x1001)",
         {"00a40000021001", "0046000006200210010000"},
         "error: generate_key_pair Error ;sw=6A88"},
        {{"9024208104c1c2c3c4=6a80", "90242081060500c1c2c3c4=9000", "9024218105*=9000"},
         "return C:change_rsa_bso(1, unhex('C1C2C3C4'), unhex('010001'))",
         {"9024208104c1c2c3c4", "90242081060500c1c2c3c4", "90242181050400010001"},
         ""},
        {{"9024*=9000"}, "return C:change_rsa_bso(1, unhex('C1C2C3C4'))", {}, ""},
        {{"00da016e*=9000", "b0df*=9000"},
         "return C:create_rsa_bso({key_bits = 2048, pso_dec = true, kid = 1, "
         "aac = {use = '1A', change = 0}})",
         {"00da016e9b" + modulusObject, "b0df2001", "00da016e9b" + exponentObject, "b0df2101"},
         ""},
        {{"00da016e*=9000"},
         "local i = {modulus = string.rep('m', 128), kid = 2, asm = {use_in_enc = 1, "
         "use_out_sig = 2}} C:create_rsa_bso(i) return i.key_bits",
         {"00da016ead83022002850822008"
          "80fffff00088607ffffffffffffff8f828100" +
              ffs + "cb1001ff" + repeatHex("ff", 12) + "ff02",
          "00da016ead83022102850802008"
          "80fffff00088607ffffffffffffff8f828100" +
              ffs + "cb1001ff" + repeatHex("ff", 12) + "ff02"},
         "1024"},
        {{},
         "return C:create_rsa_bso({kid = 1})",
         {},
         "error: moduls nor key_bits was specified, unknown key size"},
        {{"00da016e*=6a89"},
         "return C:create_rsa_bso({key_bits = 1024, kid = 1})",
         {"00da016e9b83022001850822008"
          "80fffff00088607ffffffffffffff8f828100" +
          ffs},
         "error: put_data_oci_mod Error ;sw=6A89"},
        {{"9024*=9000"},
         "local function c(x) return string.rep(x, 128) end "
         "return C:change_rsa_crt(5, c('p'), c('q'), c('r'), c('s'), c('t'), unhex('010001'))",
         {"90242085820000" + repeatHex("70", 128), "90242085820080" + repeatHex("71", 128),
          "90242185820000" + repeatHex("72", 128), "90242185820080" + repeatHex("73", 128),
          "90242185820100" + repeatHex("74", 128), "902421850a01800000000000010001"},
         ""},
        {{"9024*=9000"},
         "local c = string.rep('p', 128) return C:change_rsa_crt(5, c, c, c, c, c)",
         {},
         "error: invalid parameters"},
        {{"9024*=9000"},
         "local c = string.rep('p', 129) return C:change_rsa_crt(5, c, c, c, c, c, 'e')",
         {},
         "error: invalid parameters"},
        {{"9024*=6982"},
         "local c = string.rep('p', 128) return C:change_rsa_crt(5, c, c, c, c, c, 'e')",
         {"90242085820000" + repeatHex("70", 128)},
         "error: change_key_data_mod1 Error ;sw=6982"},
    });
}

// A 2048-bit private-key operation through the temporary file: its content is overwritten with
// zero bytes once the card has been asked, whatever comes after.
TEST(CnsCardCommands, TemporaryFileIsAlwaysWiped) {
    // The part common to the deciphering rows, up to the request to the card. The 256 bytes of
    // input are written in two chunks, 220 (dc) and 36 (24), because one command can't hold them
    // all.
    const std::vector<std::string> head = {"0022f303",
                                           "0022f1b803830101",
                                           "00a40000020f01",
                                           "00d60000dc" + repeatHex("78", 220),
                                           "00d600dc24" + repeatHex("78", 36),
                                           "002a8086020f01"};
    // The wipe selects the file again and covers the same 220 and 36 bytes, so nothing of the
    // content stays behind the first chunk.
    const std::vector<std::string> wipe = {"00a40000020f01", "00d60000dc" + repeatHex("00", 220),
                                           "00d600dc24" + repeatHex("00", 36)};
    // Answers for the steps that succeed in each row. A row adds its own answers for the
    // private-key operation and the reads, which is where the rows part.
    const std::vector<std::string> card = {"0022f303=9000", "0022f1b8*=9000", "00a4*=9000",
                                           "00d6*=9000"};
    // The first list is taken by value, so head, wipe and card stay unchanged for the other rows.
    auto join = [&](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::string call = "return #C:rsa_2048(string.rep('x', 256), nil, 1, 0x0F01)";
    const std::vector<std::string> reads = {"00a40000020f01", "00b00000dc", "00b000dc24"};
    // The rows fail at later and later points: the operation itself, the first read, a second read
    // that brings 10 of 36 bytes with 6282, and then none. The zeros are written in each of them,
    // and the error reported is still the first one, not something from the wipe. The signing row
    // expects no zeros; its input is 9a, 81, c8 and 200 bytes, 203 (cb) in all, and it reads with
    // length 00, keeping 220 bytes of the first answer. Input of 255 bytes is refused before any
    // command.
    RunCardCases({
        {join(card, {"002a8086*=6982"}), call, join(head, wipe), "error: rsa_2048 error ;sw=6982"},
        {join(card, {"002a8086*=9000", "00b0*=6a82"}), call,
         join(join(head, {"00a40000020f01", "00b00000dc"}), wipe),
         "error: read_binary Error ;sw=6A82"},
        {join(card, {"002a8086*=9000", "00b00000dc=" + repeatHex("72", 220) + "9000",
                     "00b000dc24=" + repeatHex("72", 10) + "6282"}),
         call, join(join(head, reads), wipe), "error: rsa_2048 error ;sw=6282"},
        {join(card, {"002a8086*=9000", "00b00000dc=" + repeatHex("72", 220) + "9000",
                     "00b000dc24=" + repeatHex("72", 36) + "9000"}),
         call, join(join(head, reads), wipe), "256"},
        {join(card,
              {"0022f1b6*=9000", "002a9e9a*=9000", "00b0000000=" + repeatHex("53", 256) + "9000",
               "00b000dc00=" + repeatHex("53", 36) + "9000"}),
         "return #C:cds_2048(string.rep('d', 200), nil, 0x10, 0x0F01)",
         {"0022f303", "0022f1b603830110", "00a40000020f01",
          "00d60000cb9a81c8" + repeatHex("64", 200), "002a9e9a020f01", "00a40000020f01",
          "00b0000000", "00b000dc00"},
         "256"},
        {card,
         "return C:rsa_2048(string.rep('x', 255), nil, 1, 0x0F01)",
         {},
         "error: data must be 256 bytes"},
    });
}

}  // namespace

namespace {

// An openssl key's parts for the card: hex of n, d, p, q, q^-1 mod p, d mod (p-1), d mod (q-1), e.
std::vector<std::string> keyParts(const std::string& pem) {
    // Numbers are printed at fixed widths, with leading zeros kept: the card commands need CRT
    // parts of exactly 128 bytes for a 2048-bit key, and a prime-sized value can happen to start
    // with a zero byte. The exponent takes three bytes, 010001 for 65537.
    const std::string text =
        peerkit::runOk({"/usr/bin/python3", "-c",
                        "import sys\n"
                        "from cryptography.hazmat.primitives import serialization\n"
                        "k = serialization.load_pem_private_key(open(sys.argv[1], 'rb').read(), "
                        "None).private_numbers()\n"
                        "size = (k.public_numbers.n.bit_length() + 7) // 8\n"
                        "half = (size + 1) // 2\n"
                        "for v, n in ((k.public_numbers.n, size), (k.d, size), (k.p, half), "
                        "(k.q, half), (k.iqmp, half), (k.dmp1, half), (k.dmq1, half), "
                        "(k.public_numbers.e, 3)):\n"
                        "    print(v.to_bytes(n, 'big').hex())\n",
                        pem});
    std::vector<std::string> parts;
    // Each line is turned back into raw bytes, so the vector holds binary values and not hex. The
    // last line is found as well, since print ends it with a newline.
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        parts.push_back(peerkit::fromHex<std::string>(text.substr(at, end - at)));
    return parts;
}

// Adds access to the files inside the model card and keys made by openssl, so that a write through
// the layer can be checked from the other side, without reading it back through the same code.
class WritingCard : public ModelCard {
protected:
    // The name is the file's id, with the folder's id before it and a hyphen between for a nested
    // file, as in 0E00-0E01. Plain files are dumped as raw bytes, record files as one line of hex
    // per record.
    std::string file(const std::string& name) {
        return peerkit::readFile<std::string>(dir_ / "files" / name);
    }

    // True if a command since the last clearLog() starts with the digits given. rfind with
    // position 0 tests the start only, so the same digits inside the data of another command don't
    // count.
    bool sent(const std::string& prefix) {
        for (const auto& command : card_->commands())
            if (command.rfind(prefix, 0) == 0)
                return true;
        return false;
    }

    // A key made by openssl, its parts given to the Lua state as N, D, P, Q, QP, DP, DQ, E.
    std::string newKey(const std::string& name, int bits) {
        // The key file goes into the test's folder for later openssl calls. The Lua state has to
        // be live, so start() comes first.
        const std::string pem = dir_.file(name);
        peerkit::runOk({"openssl", "genrsa", "-out", pem, std::to_string(bits)});
        const auto parts = keyParts(pem);
        // The order has to be that of keyParts(), since the two lists are matched by index; a swap
        // would load a wrong key part without any error here.
        const char* names[] = {"N", "D", "P", "Q", "QP", "DP", "DQ", "E"};
        for (size_t i = 0; i < parts.size(); ++i)
            lua_->set(names[i], parts[i]);
        return pem;
    }

    // Works from the private key file, from which openssl takes the public half, so unlike
    // recover() it needs no certificate. The padding is removed here too.
    std::string verifyRecover(const std::string& pem, const std::string& signature) {
        peerkit::writeFile(dir_ / "sig", signature);
        return peerkit::runOk(
            {"openssl", "pkeyutl", "-verifyrecover", "-inkey", pem, "-in", dir_.file("sig")});
    }
};

TEST_F(WritingCard, FilesAndRecordsWithTheirConditions) {
    start();
    // 300 bytes take two chunks, 220 and 80, so both writing and reading have to carry the offset
    // on correctly.
    const std::string data = peerkit::randomBytes<std::string>(300);
    lua_->set("DATA", data);
    // The update condition 0x10 is met by the first PIN, so the same write is refused before the
    // PIN and accepted after it. The last write would start at 290 and end at 301, one byte past
    // the file's end.
    ExpectResults(*lua_,
                  {{"C:select(nil) return C:create_file({fid = 0x0F01, filetype = 1, size = 300, "
                    "aac = {read = 0, update = 0x10, delete = 0}})",
                    ""},
                   {"return C:mupdate_binary(0, DATA)", "error: update_binary Error ;sw=6982"},
                   {"return C:verify_pin_cns('12345678')", "0,Authentication succeeded"},
                   {"return C:mupdate_binary(0, DATA)", ""},
                   {"return C:mread_binary(0, 300) == DATA", "true"},
                   {"return C:update_binary(290, '12345678901')", "error: ;sw=6700"}});
    // The contents are still exactly the data written, so neither the refused write before the PIN
    // nor the one past the end changed a byte.
    EXPECT_EQ(file("0F01"), data);
    card_->clearLog();
    ExpectResults(*lua_, {{"return C:create_file({fid = '0F01', filetype = 1, size = 300}, false, "
                           "nil, nil, true)",
                           ""},
                          {"return C:create_file({fid = '0F01', filetype = 1, size = 301}, false, "
                           "nil, nil, true)",
                           "error: isn't large enough ;sw=0000"},
                          {"return C:create_file({fid = 0x0F01, filetype = 1, size = 1})",
                           "error: create_file Error ;sw=6A89"}});
    // One select for each call that accepts an existing file, and one create for the plain call.
    // Size 300 fits the file exactly and needs no creation; 301 is refused from the size reported,
    // without trying to create.
    EXPECT_EQ(card_->commands().size(), 3u);

    // A file whose updates ask for secure messaging: refused in plain (6987), written under it.
    ExpectResults(*lua_,
                  {{"C:select(nil) return C:create_file({fid = 0x0F03, filetype = 1, size = 8, "
                    "aac = {read = 0, update = 0}, asm = {update_enc = 1, update_sig = 1}})",
                    ""},
                   {"return C:update_binary(0, 'plain')", "error: update_binary Error ;sw=6987"},
                   {"return C:update_binary(0, 'guarded', KEY, KEY)", ""}});
    // Seven letters in a file of eight bytes: the byte not written is still zero, and the refused
    // "plain" left no trace.
    EXPECT_EQ(file("0F03"), std::string("guarded") + '\0');

    // A fixed-size record file: records longer than the size are refused.
    ExpectResults(*lua_,
                  {{"C:select(nil) return C:create_file({fid = 0x0F02, filetype = 2, size = 64, "
                    "record_size = 4, aac = {read = 0, update = 0, append = 0}})",
                    ""},
                   {"C:append_record('one') C:append_record('two') return C:update_record(2, 4, "
                    "'TWO!')",
                    ""},
                   {"return C:append_record('three')", "error: append_record Error ;sw=6700"},
                   {"return C:update_record(3, 4, 'x')", "error: update_record Error ;sw=6A83"},
                   {"return C:read_record(2)", "TWO!"}});
    // Two records are left. The second grew from three bytes to four, which the record size of 4
    // allows, and neither the five-byte record nor the update of record 3 added a line.
    EXPECT_EQ(file("0F02"), peerkit::hex("one") + "\n" + peerkit::hex("TWO!") + "\n");

    // Deletion: refused while the card's switch says so, then done; the file is gone.
    card_->control("refuse-delete on");
    ExpectResults(*lua_, {{"C:select(nil) return C:delete_file(0x0F01)",
                           "error: delete_file Error ;sw=6982"}});
    // After the refusal the file is still there with its contents, so the error told the truth
    // about the card.
    EXPECT_EQ(file("0F01"), data);
    card_->control("refuse-delete off");
    ExpectResults(*lua_, {{"return C:delete_file(0x0F01)", ""},
                          {"return C:select(0x0F01, false, true)", "error: select Error ;sw=6A82"},
                          {"return C:delete_file(unhex('0F01'))", "error: ;sw=6A82"}});
    EXPECT_FALSE(std::filesystem::exists(dir_ / "files" / "0F01"));

    // A folder made on the card holds the files made after it.
    ExpectResults(
        *lua_,
        {{"C:select(nil) C:create_file({fid = 0x0E00, filetype = 0x38, size = 512, aac = {create = "
          "0}}) "
          "C:create_file({fid = 0x0E01, filetype = 1, size = 8, aac = {read = 0, update = "
          "0}}) C:update_binary(0, 'in a DF!') C:select(unhex('3F000E000E01')) "
          "return (C:read_binary(0, 8))",
          "in a DF!"}});
    // The eight bytes are under the folder's id, so the second create went into the folder just
    // made and not into the root.
    EXPECT_EQ(file("0E00-0E01"), "in a DF!");
}

TEST_F(WritingCard, KeysLoadedAndGeneratedSignAndDecipher) {
    start();
    const std::string digestInfo = peerkit::fromHex<std::string>(
        "3031300d060960864801650304020105000420" + std::string(64, 'b'));
    lua_->set("DI", digestInfo);

    // Whole values of a 1024-bit key, refused once in the plain form: the card signs with them.
    const std::string small = newKey("small.pem", 1024);
    // Makes the model refuse key values in the plain form, so the layer has to fall back to the
    // one with two bytes in front.
    card_->control("ccms-only on");
    ExpectResults(*lua_, {{"C:select(nil) C:create_rsa_bso({key_bits = 1024, kid = 0x13, "
                           "aac = {use = '1A', change = 0}}) return C:change_rsa_bso(0x13, N, D)",
                           ""}});
    // The fallback form for a 128-byte value: 81 is 129, the length plus one, followed by 00.
    // Together with the modulus that is 130 bytes, the 82 of the header. Object 13 shows as 93,
    // with the top bit set.
    EXPECT_TRUE(sent("90242093828100"));
    const std::string signature =
        lua_->run("return C:cds_cns(DI, nil, 0x13, KEY, KEY, '87654321')");
    ASSERT_EQ(signature.size(), 128u) << signature;
    EXPECT_EQ(verifyRecover(small, signature), digestInfo);

    // CRT parts of a 2048-bit key: deciphering and signing through the temporary file, which
    // reads all zero after each operation.
    const std::string big = newKey("big.pem", 2048);
    peerkit::runOk({"openssl", "rsa", "-in", big, "-pubout", "-out", dir_.file("big.pub")});
    peerkit::writeFile(dir_ / "secret", std::string_view("a key for a document"));
    const std::string sealed = peerkit::runOk({"openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey",
                                               dir_.file("big.pub"), "-in", dir_.file("secret")});
    peerkit::writeFile(dir_ / "sealed", sealed);
    lua_->set("SEALED", sealed);
    // The key may be used only after the first PIN (0x10), and that hasn't been given yet, so the
    // operation fails after the input is already in the temporary file.
    ExpectResults(*lua_, {{"C:select(nil) C:create_rsa_bso({key_bits = 2048, pso_dec = true, "
                           "kid = 0x15, aac = {use = 0x10, change = 0}}) "
                           "return C:change_rsa_crt(0x15, P, Q, QP, DP, DQ, E)",
                           ""},
                          {"return C:rsa_2048(SEALED, nil, 0x15, 0x0F15, true)",
                           "error: rsa_2048 error ;sw=6982"}});
    // The wipe has run although the card refused the operation.
    EXPECT_EQ(file("0F15"), std::string(256, '\0'));
    EXPECT_EQ(lua_->run("return C:verify_pin_cns('12345678')"), "0,Authentication succeeded");
    // openssl deciphers with padding mode none, because rsa_2048 returns the block as the card
    // gives it, with the padding still on. The file id is given as text here and as a number
    // above; both name the same file.
    EXPECT_EQ(lua_->run("return C:rsa_2048(SEALED, nil, 0x15, '0F15', true)"),
              peerkit::runOk({"openssl", "pkeyutl", "-decrypt", "-inkey", big, "-pkeyopt",
                              "rsa_padding_mode:none", "-in", dir_.file("sealed")}));
    EXPECT_EQ(file("0F15"), std::string(256, '\0'));
    const std::string bigSignature =
        lua_->run("return C:cds_2048(DI, nil, 0x15, 0x0F15, false, KEY, KEY, '87654321', true)");
    ASSERT_EQ(bigSignature.size(), 256u) << bigSignature;
    EXPECT_EQ(verifyRecover(big, bigSignature), digestInfo);
    EXPECT_EQ(file("0F15"), std::string(256, '\0'));

    // A key pair made by the card: its public key read back checks the card's signature.
    card_->control("long-form-only on");
    card_->clearLog();
    // M and X are globals on purpose: the public key read in one chunk is needed by the chunks
    // after it, here to check the signature and further down to compare with a second key.
    ExpectResults(*lua_,
                  {{"C:select(nil) C:create_rsa_bso({key_bits = 1024, kid = 0x16, "
                    "aac = {use = '1A', generate = 0}}) "
                    "C:create_file({fid = 0x0F16, filetype = 5, aac = {read = 0, update = 0}}) "
                    "return C:generate_key_pair(0x16, 0x0F16)",
                    ""},
                   {"M, X = C:read_public_key(unhex('3F000F16')) return #M, hex(X)", "128,010001"},
                   {"C:select(nil) local s = C:cds_cns(DI, nil, 0x16, KEY, KEY, '87654321') "
                    "return require('rsa').decrypt(s, hex(M), hex(X)) == DI",
                    "true"}});
    // Both forms went out, the six-byte one first refused and the eight-byte one accepted.
    EXPECT_TRUE(sent("00460000062016"));
    EXPECT_TRUE(sent("00460000082016"));
    card_->clearLog();
    // On success generate_key_pair returns nothing, so the "or" passes on the comparison: the
    // modulus now on the card has to differ from M, which proves that a new pair was made.
    EXPECT_EQ(lua_->run("C:select(nil) C.is_incard = true return C:generate_key_pair(0x16, 0x0F16) "
                        "or (C:read_public_key(unhex('3F000F16'))) ~= M"),
              "true");
    // With is_incard set the layer goes straight to the longer form, so no refused attempt comes
    // first.
    EXPECT_FALSE(sent("0046000006"));
}

// Files whose conditions ask for a protected answer: refused in plain (6987), read under secure
// messaging with three exchanges for every chunk, equal to what the card holds.
TEST_F(WritingCard, ProtectedReads) {
    start({"--sm-reads"});
    const std::string certificate = peerkit::readFile<std::string>(dir_ / "cns0.der");
    // The two readers report the refusal differently: the certificate read raises an error, while
    // read_public_key returns nil twice, as it does for a card without key records.
    ExpectResults(*lua_, {{"return C:read_x509_certificate()", "error: read_binary Error ;sw=6987"},
                          {"return C:read_public_key()", "nil,nil"}});
    card_->clearLog();
    EXPECT_EQ(lua_->run("return C:read_x509_certificate(nil, 0, KEY, KEY)"), certificate);
    const auto commands = card_->commands();
    size_t reads = 0;
    for (size_t i = 0; i < commands.size(); ++i) {
        if (commands[i].rfind("0cb0", 0) != 0)
            continue;
        ++reads;
        // A fatal check: with i below 2 the unsigned subtraction would wrap and the index land far
        // outside the list.
        ASSERT_GE(i, 2u);
        // Each protected read needs a fresh challenge from both sides directly before it.
        // Challenges used for an earlier chunk can't serve the next, so the pair is expected
        // before each read and not once per file.
        EXPECT_EQ(commands[i - 2], "0084000008");
        EXPECT_EQ(commands[i - 1].substr(0, 10), "8086000008");
    }
    // One read fetches the four-byte header, and the rest is divided by 220 and rounded up. A
    // certificate of 700 bytes leaves 696, (696 + 219) / 220 is 4, so five reads in all.
    EXPECT_EQ(reads, 1 + (certificate.size() - 4 + 219) / 220);
    const std::string modulus = peerkit::runOk(
        {"openssl", "x509", "-inform", "DER", "-in", dir_.file("cns0.der"), "-noout", "-modulus"});
    // openssl prints the modulus in capitals while the Lua hex is lower-case, so the latter is
    // raised before comparing.
    std::string upper = lua_->run("local m, e = C:read_public_key(nil, KEY, KEY) return hex(m)");
    for (auto& c : upper)
        c = char(std::toupper(c));
    EXPECT_EQ("Modulus=" + upper + "\n", modulus);
}

TEST_F(WritingCard, SerialNumberValidityAndTransactions) {
    // The serial given has 19 characters, but the layer reads 16 (10 in hex), so the last three
    // don't appear in the results.
    start({"--serial", "AB12345678901234567"});
    ExpectResults(*lua_, {{"return (C:read_serial_number())", "AB12345678901234"},
                          {"return C:valid()", "true"},
                          {"C:begin_transaction() local s = C:read_serial_number() "
                           "C:end_transaction() return s",
                           "AB12345678901234"}});
    // Two serial reads of two commands each and nothing more: valid() and the transaction calls
    // send the card no command.
    EXPECT_EQ(card_->commands(), (std::vector<std::string>{"00a408000410001002", "00b0000010",
                                                           "00a408000410001002", "00b0000010"}));
    // With the card gone, valid() has to answer false and not raise an error.
    card_->pull();
    EXPECT_EQ(lua_->run("return C:valid()"), "false");
    // State first, then card, before another emulator takes the reader.
    lua_.reset();
    card_.reset();
    start({"--no-serial"});
    ExpectResults(*lua_, {{"return C:read_serial_number()", "error: select Error ;sw=6A82"}});
}

// No key component, deciphered block or PIN reaches the trace log.
TEST_F(WritingCard, TraceHoldsNoKeysOrResults) {
    start();
    // The traced function connects with a state of its own, so the fixture's one is closed before
    // it runs. For the same reason newKey() can't be used here and the key parts are set inside
    // the function.
    lua_.reset();
    const std::string pem = dir_.file("key.pem");
    peerkit::runOk({"openssl", "genrsa", "-out", pem, "2048"});
    const auto parts = keyParts(pem);
    // A block whose deciphered form is known: it may not be traced.
    const std::string plain = std::string(1, '\0') + peerkit::randomBytes<std::string>(255);
    peerkit::writeFile(dir_ / "plain", plain);
    const std::string sealed =
        peerkit::runOk({"openssl", "pkeyutl", "-encrypt", "-inkey", pem, "-pkeyopt",
                        "rsa_padding_mode:none", "-in", dir_.file("plain")});
    // Loads the key both ways, as CRT parts and as modulus with private exponent, so that each
    // secret part passes through a command. N and D are cut to 200 bytes to fit one command; the
    // bytes looked for later, from 128 on, lie within that piece. The final comparison shows that
    // the card really deciphered the block, so its result was there to be traced.
    const std::string trace = TraceOfChild([&] {
        CardState lua;
        const char* names[] = {"N", "D", "P", "Q", "QP", "DP", "DQ", "E"};
        for (size_t i = 0; i < parts.size(); ++i)
            lua.set(names[i], parts[i]);
        lua.set("BLOCK", sealed);
        return lua.run(
                   "C:select(nil) C:verify_pin_cns('12345678') "
                   "C:create_rsa_bso({key_bits = 2048, pso_dec = true, kid = 0x15, "
                   "aac = {use = 0x10, change = 0}}) "
                   "C:change_rsa_crt(0x15, P, Q, QP, DP, DQ, E) "
                   "C:change_rsa_bso(0x15, string.sub(N, 1, 200), string.sub(D, 1, 200)) "
                   "return C:rsa_2048(BLOCK, nil, 0x15, 0x0F15, true) == unhex('" +
                   peerkit::hex(plain) + "')") == "true";
    });
    // Shows that commands are traced, and in escaped form, so the searches below look through a
    // trace that could have held the values.
    EXPECT_NE(trace.find("\\x00\\x22\\xf1\\xb8"), std::string::npos);
    // Elements 1 to 6 are D, P, Q, QP, DP and DQ. The modulus and the public exponent are left
    // out, since they are public and may be traced.
    std::vector<std::string> secrets(parts.begin() + 1, parts.begin() + 7);
    secrets.push_back(plain);
    secrets.push_back("12345678");
    for (size_t i = 0; i < secrets.size(); ++i) {
        // Eight bytes from the middle are enough to recognise a value, and they are also found if
        // only part of it was traced. For the 256-byte block they are bytes 128 to 135, inside the
        // first chunk of 220, so a chunk border can't split them. The PIN gives only its last four
        // characters.
        const std::string bytes = secrets[i].substr(secrets[i].size() / 2, 8);
        std::string digits = peerkit::hex(bytes), upper = digits, escaped;
        for (auto& c : upper)
            c = char(std::toupper(c));
        // Builds the form the trace uses for binary data, two digits at a time, so that 0a1b
        // becomes \x0a\x1b.
        for (size_t at = 0; at < digits.size(); at += 2)
            escaped += "\\x" + digits.substr(at, 2);
        for (const auto& form : {bytes, digits, upper, escaped})
            EXPECT_EQ(trace.find(form), std::string::npos) << i << " " << form;
    }
}

}  // namespace
