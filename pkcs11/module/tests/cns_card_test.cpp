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
    void start(std::vector<std::string> arguments = {}) {
        arguments.insert(arguments.end(), {"--dump", dir_.path().string()});
        CardOptions options;
        options.model = kCardModel;
        options.modelArguments = arguments;
        card_ = std::make_unique<CardEmulator>(lab_, options);
        lua_ = std::make_unique<CardState>();
        card_->clearLog();
    }

    std::string counters() {
        auto text = peerkit::readFile<std::string>(dir_ / "counters");
        return text.substr(0, text.find('\n'));
    }

    // The public-key operation of openssl on a signature by the certificate's key.
    std::string recover(const std::string& certificate, const std::string& signature) {
        const std::string pem = dir_.file("cert.pem");
        peerkit::runOk(
            {"openssl", "x509", "-inform", "DER", "-in", dir_.file(certificate), "-out", pem});
        peerkit::runOk(
            {"openssl", "x509", "-in", pem, "-pubkey", "-noout", "-out", dir_.file("pub.pem")});
        peerkit::writeFile(dir_ / "sig", signature);
        return peerkit::runOk({"openssl", "pkeyutl", "-verifyrecover", "-pubin", "-inkey",
                               dir_.file("pub.pem"), "-in", dir_.file("sig")});
    }

    PcscLab lab_;
    peerkit::TempDir dir_;
    std::unique_ptr<CardEmulator> card_;
    std::unique_ptr<CardState> lua_;
};

TEST_F(ModelCard, PinsSpendExactlyOneTry) {
    start();
    ExpectResults(*lua_,
                  {{"return C:verify_pin_cns('123456789')", "error: wrong PIN size"},
                   {"return C:verify_pin_ds('123456789', KEY, KEY)", "error: wrong PIN size"},
                   {"return C:change_pin_cns('123456789', '1')", "error: wrong PIN size"},
                   {"return C:sm_verify(128, '1')", "error: bad BSO number"}});
    EXPECT_TRUE(card_->commands().empty());
    EXPECT_EQ(counters(), "pin1 3 pin2 3");
    EXPECT_EQ(lua_->run("return C:verify_pin_cns('1234')"), "1,Authentication failed");
    EXPECT_EQ(card_->commands(), std::vector<std::string>{"002000100831323334ffffffff"});
    EXPECT_EQ(counters(), "pin1 2 pin2 3");
    card_->clearLog();
    EXPECT_EQ(lua_->run("return C:verify_pin_cns('12345678', false, true)"),
              "0,Authentication succeeded");
    EXPECT_EQ(card_->commands(),
              (std::vector<std::string>{"0020001000", "00200010083132333435363738"}));
    card_->clearLog();
    EXPECT_EQ(lua_->run("return C:verify_pin_cns('12345678', false, true)"),
              "0,Authentication succeeded");
    EXPECT_EQ(card_->commands(), std::vector<std::string>{"0020001000"});
    EXPECT_EQ(counters(), "pin1 3 pin2 3");
    // Three wrong tries block the PIN: 63C2, 63C1, then 6983.
    EXPECT_EQ(lua_->run("local a = C:verify_pin_cns('1') local b = C:verify_pin_cns('2') "
                        "local c = C:verify_pin_cns('3') return a, b, c, hex(C.last_sw)"),
              "1,1,2,6983");
    EXPECT_EQ(counters(), "pin1 0 pin2 3");
}

TEST_F(ModelCard, SecureMessagingAndKeys) {
    start();
    // The DS PIN only under secure messaging: three exchanges, the command protected.
    EXPECT_EQ(lua_->run("return C:verify_pin_ds('87654321')"), "error: sm_verify Error ;sw=6982");
    card_->clearLog();
    EXPECT_EQ(lua_->run("return C:verify_pin_ds('87654321', KEY, KEY)"),
              "0,Authentication succeeded");
    const auto commands = card_->commands();
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_EQ(commands[0], "0084000008");
    EXPECT_EQ(commands[1].substr(0, 10), "8086000008");
    EXPECT_EQ(commands[2].substr(0, 8), "0c20009a");
    EXPECT_EQ(commands[2].find("3837363534333231"), std::string::npos);

    // A DS signature (PIN given with it) checks with openssl against the slot's certificate.
    const std::string digestInfo = peerkit::fromHex<std::string>(
        "3031300d060960864801650304020105000420" + std::string(64, 'a'));
    lua_->set("DI", digestInfo);
    const std::string signature =
        lua_->run("return C:cds_cns(DI, '3F0014008110', 0x10, KEY, KEY, '87654321')");
    ASSERT_EQ(signature.size(), 128u) << signature;
    EXPECT_EQ(recover("ds0.der", signature), digestInfo);

    // The CNS key deciphers what openssl enciphered for its certificate.
    EXPECT_EQ(lua_->run("C:select(nil) return C:verify_pin_cns('12345678')"),
              "0,Authentication succeeded");
    const std::string cert = lua_->run("return C:read_x509_certificate()");
    EXPECT_EQ(cert, peerkit::readFile<std::string>(dir_ / "cns0.der"));
    peerkit::runOk({"openssl", "x509", "-inform", "DER", "-in", dir_.file("cns0.der"), "-pubkey",
                    "-noout", "-out", dir_.file("cns.pem")});
    peerkit::writeFile(dir_ / "secret", std::string_view("a secret key"));
    lua_->set("SEALED", peerkit::runOk({"openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey",
                                        dir_.file("cns.pem"), "-in", dir_.file("secret")}));
    EXPECT_EQ(lua_->run("C:select(nil) return require('rsa').pkcs1_unpad(C:rsa_cns(SEALED))"),
              "a secret key");
}

TEST_F(ModelCard, UncheckedAnswersAreRefused) {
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
        lua_->set("DI", std::string(51, 'x'));
        ExpectResults(*lua_, {{"return C:cds_cns(DI, '3F0014008110', 0x10, KEY, KEY, '87654321')",
                               c.result}});
        lua_.reset();
        card_.reset();
    }
}

// Nothing a PIN command carries reaches the trace log: not the PINs in clear, in hex or padded.
TEST_F(ModelCard, TraceHoldsNoPins) {
    start();
    lua_.reset();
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
    PcscLab lab;
    peerkit::TempDir dir;
    CardOptions options;
    options.answers = {"0084000008=01020304050607089000", "00820081*=63c1", "00820001*=9000"};
    CardEmulator card(lab, options);
    CardState lua;
    lua.run("R = require('rsa') K = {} K.n, K.e, K.d = R.gen_key(1024, 65537)");
    card.clearLog();
    ExpectResults(lua, {{"return C:rsa_ext_auth(1, K)", "0,Authentication succeeded"},
                        {"return C:rsa_ext_auth(1, K, true)", "1,Authentication failed"},
                        {"return C:rsa_ext_auth(128, K)", "error: bad BSO number"},
                        {"return C:des3_ext_auth(1, KEY)", "0,Authentication succeeded"}});
    const auto commands = card.commands();
    ASSERT_EQ(commands.size(), 6u);
    EXPECT_EQ(commands[1].substr(0, 10), "0082000180");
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
    peerkit::writeFile(dir / "sig", peerkit::fromHex<std::string>(commands[1].substr(10)));
    EXPECT_EQ(peerkit::hex(peerkit::runOk({"openssl", "pkeyutl", "-verifyrecover", "-pubin",
                                           "-inkey", dir.file("pub.pem"), "-in", dir.file("sig")})),
              "0102030405060708");
    EXPECT_EQ(commands[5].substr(0, 10), "0082000108");
}

}  // namespace
