// The program's rsa and der modules: raw RSA against openssl and python3-cryptography, the
// certificate reader against openssl and python3-asn1crypto.
#include "pkcs11/module/tests/program_state.h"
#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using peerkit::runOk;
using peerkit::TempDir;

// Splits text into lines and drops empty ones, so a trailing blank line does not upset callers
// that check the number of lines.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            out.push_back(line);
    return out;
}

// Runs the Python peer script; the first argument picks its task (components, fields or
// check-keys) and input goes to its standard input.
std::string peer(const std::vector<std::string>& arguments, const std::string& input = {}) {
    std::vector<std::string> argv{"/usr/bin/python3", NEXA_RSA_DER_PEER};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return runOk(argv, input);
}

TEST(RsaModule, PaddingBlocks) {
    ProgramState lua;
    lua.run("R = require('rsa')");
    // A block is 00, its type, the filler, 00 and the data. Type 1 fills with FF: 3 data bytes in
    // 16 leave 16 - 3 - 3 = 10 of them, and 13 data bytes leave none. Type 2 needs at least 8
    // random bytes, so 16 holds 5 data bytes and refuses 6; the separator is then byte 11, where
    // b:sub(11) starts. _pad adds zero bytes on the left and returns a string that is already
    // longer unchanged.
    ExpectResults(
        lua, {
                 {"return hex(R.pkcs1_bt01_pad('abc', 16))", "0001ffffffffffffffffffff00616263"},
                 {"return hex(R.pkcs1_bt01_pad('abcdefghijklm', 16))",
                  "0001006162636465666768696a6b6c6d"},
                 {"return R.pkcs1_bt01_pad('abcdefghijklmn', 16)", "error: too long"},
                 {"local b = R.pkcs1_bt02_pad('abcde', 16) "
                  "return #b, hex(b:sub(1, 2)), hex(b:sub(11))",
                  "16,0002,006162636465"},
                 {"return R.pkcs1_bt02_pad('abcdef', 16)", "error: too long"},
                 {"return hex(R.pkcs1_unpad(unhex('00020505004142')))", "4142"},
                 {"return R.pkcs1_unpad(unhex('0001ffff'))", ""},
                 {"return R.pkcs1_unpad(unhex('0102030041'))", "error: invlaid padding:0102030041"},
                 {"return R.pkcs1_unpad(unhex('0003030041'))", "error: invlaid padding0003030041"},
                 {"return R.pkcs1_unpad('')", "error: invlaid padding:"},
                 {"return hex(R._pad('ab', 4)), R._pad('abc', 2)", "00006162,abc"},
             });
    // No 00 among the random bytes of type 2 blocks, over enough blocks to meet many.
    EXPECT_EQ(lua.run("for i = 1, 2000 do local b = R.pkcs1_bt02_pad('x', 64) "
                      "if b:sub(3, 62):find('%z') or b:sub(63) ~= '\\0x' then return i end end "
                      "return 'none'"),
              "none");
}

// Makes a fresh openssl key of GetParam() bits for each test and hands its parts to Lua as the hex
// globals N, E and D. The same text lies in a file for openssl and in DATA for Lua, so both sides
// work on equal bytes.
class RsaKeys : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        key_ = dir_.file("key.pem");
        runOk({"openssl", "genrsa", "-out", key_, std::to_string(GetParam())});
        const auto parts = lines(peer({"components", key_}));
        // The three lines are taken by position as modulus, public exponent and private exponent.
        // A fatal failure here also keeps the test body from running with missing parts.
        ASSERT_EQ(parts.size(), 3u);
        lua_.run("R = require('rsa')");
        lua_.run("N, E, D = '" + parts[0] + "', '" + parts[1] + "', '" + parts[2] + "'");
        data_ = dir_.file("data");
        peerkit::writeFile(data_, std::string_view("the data to sign or to hide"));
        lua_.set("DATA", "the data to sign or to hide");
    }

    // No digest is named, so openssl pads and signs the bytes as they are, which is what R.encrypt
    // does when it is given d.
    std::string pkeyutl(const std::string& operation, const std::string& in, bool pub = false) {
        std::vector<std::string> argv{"openssl", "pkeyutl", operation, "-inkey", key_, "-in", in};
        if (pub)
            argv.push_back("-pubin");
        return runOk(argv);
    }

    // The key given the three ways: upper-case hex, lower-case hex, big numbers.
    static std::vector<std::string> keyForms() {
        // Each string is a Lua chunk that sets the globals n, e and d used by the test's later
        // calls.
        return {"n, e, d = N, E, D", "n, e, d = N:lower(), E:lower(), D:lower()",
                "n, e, d = bignum.create('0x' .. N), bignum.create('0x' .. E), "
                "bignum.create('0x' .. D)"};
    }

    TempDir dir_;
    std::string key_;
    std::string data_;
    ProgramState lua_;
};

// Passing d selects the private key, leaving it out the public one. Private-key padding has no
// random part, so the signature can be compared byte for byte with openssl's. Public-key padding
// is random, so that result is checked by letting openssl decrypt it.
TEST_P(RsaKeys, AgreesWithOpenssl) {
    const std::string signature = pkeyutl("-sign", data_);
    const std::string sealedByOpenssl = pkeyutl("-encrypt", data_);
    lua_.set("SIG", signature);
    lua_.set("SEALED", sealedByOpenssl);
    for (const auto& form : keyForms()) {
        SCOPED_TRACE(form);
        lua_.run(form);
        EXPECT_EQ(lua_.run("return R.encrypt(DATA, n, e, d) == SIG"), "true");
        EXPECT_EQ(lua_.run("return R.decrypt(SIG, n, e) == DATA"), "true");
        EXPECT_EQ(lua_.run("return R.decrypt(SEALED, n, e, d) == DATA"), "true");
        const std::string sealed = lua_.run("return hex(R.encrypt(DATA, n, e))");
        // Two hex digits per byte make bits / 4 digits, 256 for a 1024-bit key. Stopping here
        // keeps an error text from being taken for hex below.
        ASSERT_EQ(sealed.size(), size_t(GetParam() / 4)) << sealed;
        peerkit::writeFile(dir_ / "sealed", peerkit::fromHex<std::string>(sealed));
        EXPECT_EQ(pkeyutl("-decrypt", dir_.file("sealed")), "the data to sign or to hide");
        // Input at or above the modulus is refused rather than reduced.
        EXPECT_EQ(lua_.run("return R.decrypt(string.rep('\\255', #SIG), n, e)").rfind("error: ", 0),
                  0u);
        // Data that leaves no room for the padding is refused, never reduced modulo n.
        EXPECT_EQ(
            lua_.run("return R.encrypt(string.rep('x', #SIG - 2), n, e, d)").rfind("error:", 0),
            0u);
        // The limits follow from the padding: with a 1024-bit key #SIG is 128, so 125 bytes still
        // fit a private-key block and 126 do not.
        EXPECT_EQ(lua_.run("return #R.encrypt(string.rep('x', #SIG - 3), n, e, d)"),
                  std::to_string(GetParam() / 8));
        // Public-key blocks need 11 bytes besides the data, so 117 is the most for 128 bytes and
        // 118 is refused.
        EXPECT_EQ(lua_.run("return R.encrypt(string.rep('x', #SIG - 10), n, e)").rfind("error:", 0),
                  0u);
    }
}

// Sizes must be multiples of 8, since the test derives byte and digit counts from them by plain
// division.
INSTANTIATE_TEST_SUITE_P(Sizes, RsaKeys, ::testing::Values(1024, 2048));

// Results are k bytes even when the power has leading zero bytes, and still check.
TEST(RsaModule, ShortPowersArePadded) {
    TempDir dir;
    const std::string key = dir.file("key.pem");
    // 512 bits keep up to 20000 signatures quick and make each one 64 bytes, the size the loop
    // checks. If no signature starts with 00, the loop ends without a result and the comparison
    // fails.
    runOk({"openssl", "genrsa", "-out", key, "512"});
    const auto parts = lines(peer({"components", key}));
    ASSERT_EQ(parts.size(), 3u);
    ProgramState lua;
    lua.run("R = require('rsa') N, E, D = '" + parts[0] + "', '" + parts[1] + "', '" + parts[2] +
            "'");
    // Some 1 in 128 to 256 signatures starts with 00: stop at the first one.
    EXPECT_EQ(lua.run("for i = 1, 20000 do local s = R.encrypt('m' .. i, N, E, D) "
                      "if #s ~= 64 then return 'size ' .. #s end "
                      "if R.decrypt(s, N, E) ~= 'm' .. i then return 'bad ' .. i end "
                      "if s:byte(1) == 0 then return 'short seen' end end"),
              "short seen");
}

TEST(RsaModule, GeneratedKeysAreWhole) {
    ProgramState lua;
    lua.run("R = require('rsa')");
    // Many runs at 512 bits give values with leading zeros a chance to turn up. Sizes 1025 and
    // 1032 both take 129 bytes, an odd count, so the halves must round up to 65; at 1025 the top
    // byte holds a single bit.
    const struct {
        int bits;
        int runs;
    } sizes[] = {{512, 300}, {1025, 3}, {1032, 3}, {2048, 1}};
    for (const auto& size : sizes) {
        SCOPED_TRACE(size.bits);
        // Each key becomes one line of eight hex values. The third must be as long as the modulus
        // and the fourth to eighth half of that, rounded up, so a value that lost its leading
        // zeros is caught. Such a find returns one short line at once, which fails the line count
        // below when several runs were asked for.
        const std::string sets =
            lua.run("local out = {} for i = 1, " + std::to_string(size.runs) +
                    " do local k = {R.gen_key(" + std::to_string(size.bits) +
                    ", 65537)} local len = #k[1] / 2 local half = math.ceil(len / 2) "
                    "if #k[3] ~= 2 * len then return 'D ' .. #k[3] end "
                    "for j = 4, 8 do if #k[j] ~= 2 * half then return 'CRT ' .. #k[j] end end "
                    "out[#out + 1] = table.concat(k, ' ') end return table.concat(out, '\\n')");
        ASSERT_EQ(sets.find("error"), std::string::npos) << sets;
        ASSERT_EQ(lines(sets).size(), size_t(size.runs)) << sets;
        EXPECT_EQ(peer({"check-keys"}, sets), "ok " + std::to_string(size.runs) + "\n");
    }
}

// The keys of fields are also the names of the fields in the Lua record, which lets expectFields
// look each one up by name.
struct Certificate {
    std::string der;
    std::map<std::string, std::string> fields;  // by asn1crypto, hex
};

class CertificateReader : public ::testing::Test {
protected:
    void SetUp() override { lua_.run("X = require('der')"); }

    // Creates a key and a self-signed certificate under name, and reads the certificate's fields
    // through the peer. For version1 it goes through a request that x509 signs with no extensions
    // given; otherwise req -x509 makes the certificate directly. The files stay in dir_, where
    // opensslHex finds them by the same name.
    Certificate make(const std::string& name, const std::vector<std::string>& keyArgs,
                     bool version1) {
        const std::string key = dir_.file(name + ".key");
        const std::string cert = dir_.file(name + ".der");
        std::vector<std::string> genkey{"openssl", "genpkey", "-out", key};
        genkey.insert(genkey.end(), keyArgs.begin(), keyArgs.end());
        runOk(genkey);
        if (version1) {
            const std::string csr = dir_.file(name + ".csr");
            runOk({"openssl", "req", "-new", "-key", key, "-subj", "/CN=" + name, "-out", csr});
            runOk({"openssl", "x509", "-req", "-in", csr, "-signkey", key, "-days", "30",
                   "-outform", "DER", "-out", cert});
        } else {
            runOk({"openssl", "req", "-x509", "-new", "-key", key, "-subj", "/CN=" + name, "-days",
                   "30", "-outform", "DER", "-out", cert});
        }
        Certificate out{peerkit::readFile<std::string>(cert), {}};
        for (const auto& line : lines(peer({"fields", cert}))) {
            const auto at = line.find('=');
            out.fields[line.substr(0, at)] = line.substr(at + 1);
        }
        return out;
    }

    // Takes the value from openssl's name=VALUE line and lowers its case, because hex() in Lua
    // gives lower-case digits. The certificate must have been made under this name before.
    std::string opensslHex(const std::string& name, const std::string& option) {
        const std::string text = runOk({"openssl", "x509", "-inform", "DER", "-in",
                                        dir_.file(name + ".der"), "-noout", option});
        std::string digits = text.substr(text.find('=') + 1);
        digits.erase(digits.find_last_not_of("\n") + 1);
        for (auto& c : digits)
            c = char(std::tolower(c));
        return digits;
    }

    // Leaves the parsed record in the Lua global REC, which the callers go on to read, so each
    // call replaces the record of the certificate before it.
    void expectFields(const Certificate& cert) {
        lua_.set("CERT", cert.der);
        lua_.run("REC = X.parse_x509cer(CERT)");
        for (const auto& [name, value] : cert.fields)
            EXPECT_EQ(lua_.run("return hex(REC." + name + ")"), value) << name;
    }

    TempDir dir_;
    ProgramState lua_;
};

TEST_F(CertificateReader, FieldsAgreeWithPeers) {
    const auto v1 = make("v1", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024"}, true);
    expectFields(v1);
    EXPECT_EQ(lua_.run("return hex(REC.version)"), "01");
    // A modulus with its top bit set has an extra 00 byte in DER. openssl prints the number
    // without it, so the two agree only if the reader drops that byte.
    EXPECT_EQ(lua_.run("return hex(REC.modulus)"), opensslHex("v1", "-modulus"));
    EXPECT_EQ(lua_.run("return hex(REC.pubexp)"), "010001");
    std::string serial = opensslHex("v1", "-serial");
    // Leading zeros are cut on both sides, because a DER serial number may start with a 00 that
    // only keeps it positive and openssl does not print.
    serial.erase(0, serial.find_first_not_of('0'));
    EXPECT_EQ(lua_.run("return (hex(REC.serialNumber):gsub('^0+', ''))"), serial);

    const auto v3 = make("v3", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"}, false);
    expectFields(v3);
    EXPECT_EQ(lua_.run("return hex(REC.version)"), "02");
    EXPECT_EQ(lua_.run("return hex(REC.modulus)"), opensslHex("v3", "-modulus"));

    const auto ec = make("ec", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"}, false);
    expectFields(ec);
    // An EC key has no modulus or exponent; the reader leaves both nil and still fills the other
    // fields.
    EXPECT_EQ(lua_.run("return REC.modulus, REC.pubexp"), "nil,nil");
}

TEST_F(CertificateReader, MalformedCertificatesAreRefused) {
    const auto v1 = make("v1", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024"}, true);
    const auto v3 = make("v3", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024"}, false);
    lua_.set("V1", v1.der);
    lua_.set("V3", v3.der);
    // Rebuilds a certificate after edit(tbs elements) changed its TBS part.
    lua_.run(
        "function rebuilt(cert, edit) local outer = X.parse(X.parse(cert)[1].value) "
        "local tbs = X.parse(outer[1].value) edit(tbs) local parts = {} "
        "for _, e in ipairs(tbs) do parts[#parts + 1] = X.build(e.tag, e.value) end "
        "return X.build(48, X.build(48, table.concat(parts)), "
        "X.build(outer[2].tag, outer[2].value), X.build(outer[3].tag, outer[3].value)) end");
    // The unedited V1 row shows that rebuilding alone does no harm. A version 1 TBS has six
    // elements, so removing one is refused. The V3 one has eight: two more make ten, which passes,
    // and three make eleven, which does not. '\49' is decimal and turns the outer SEQUENCE tag 48
    // into a SET. The edits leave the signature as it was, and the accepted V3 row shows that
    // parsing does not depend on it.
    ExpectResults(
        lua_,
        {
            {"return hex(X.parse_x509cer(rebuilt(V1, function() end)).version)", "01"},
            {"return X.parse_x509cer(rebuilt(V1, function(t) table.remove(t) end))",
             "error: X509 certificate parse error"},
            {"return X.parse_x509cer(rebuilt(V3, function(t) for i = 1, 3 do "
             "t[#t + 1] = {tag = 5, value = ''} end end))",
             "error: X509 certificate parse error"},
            {"return #X.parse_x509cer(rebuilt(V3, function(t) for i = 1, 2 do "
             "t[#t + 1] = {tag = 5, value = ''} end end)).subject > 0",
             "true"},
            {"return X.parse_x509cer(V3 .. '\\0\\0')", "error: X509 certificate parse error"},
            {"return X.parse_x509cer('\\49' .. V3:sub(2))", "error: X509 certificate parse error"},
            {"return X.parse_x509cer(rebuilt(V3, function(t) t[2].tag = 4 end))",
             "error: X509 certificate parse error"},
            {"return X.parse_x509cer(rebuilt(V3, function(t) t[1].value = '' end))",
             "error: X509 certificate parse error"},
            {"return X.parse_x509cer(V3:sub(1, 100))", "error: unexpected end"},
        });
}

TEST(DerModule, ConstantsAndPublicKeys) {
    ProgramState lua;
    lua.run("X = require('der')");
    // CONTEXT(n) adds n to 128 + 32, the context class and constructed bits, so 3 gives 163. In
    // the first key the modulus is a single 00 byte, which is dropped as a leading zero and leaves
    // an empty string before the comma. The last key differs from it only in the first byte of the
    // bit string, the count of unused bits, which must be 0.
    ExpectResults(
        lua, {
                 {"return X.CONTEXT(0), X.CONTEXT(3), X.SEQUENCE, X.BIT_STRING", "160,163,48,3"},
                 {"return X.CLASS_APPLICATION, X.CLASS_PRIVATE, X.CONSTRUCTED", "64,192,32"},
                 {"return der == X", "true"},
                 {"return X.parseRSASubjectPublicKeyInfo(unhex('300d3000030900"
                  "3006020100020101'))",
                  ",\x1"},
                 {"return hex(select(2, X.parseRSASubjectPublicKeyInfo(unhex("
                  "'30113000030d00300a020300a1b20203010001'))))",
                  "010001"},
                 {"return X.parseRSASubjectPublicKeyInfo(unhex('300d30000309"
                  "013006020100020101'))",
                  "error: assertion failed!"},
             });
}

}  // namespace
