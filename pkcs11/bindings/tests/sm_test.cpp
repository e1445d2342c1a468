// The library sm judged by openssl enc, python3-cryptography and a python3 secure-messaging
// wrapper written apart from the module's codec (testing/secure-messaging).
#include "lua_fixture.h"
#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using peerkit::hex;

// The reference wrapper, answering one request a line.
class SmReference {
public:
    // Strict lock-step: one line goes out and one line is read back. Binary fields travel as hex
    // and blanks divide the fields, so a request holds no line break that would put later answers
    // out of step.
    std::string ask(const std::string& request) {
        process_.send(request);
        return process_.readLine();
    }

private:
    // Started with the object and kept for its lifetime, so one interpreter answers all questions
    // of a test.
    peerkit::ChildProcess process_{
        {"/usr/bin/python3", NEXA_SOURCE_DIR "/testing/secure-messaging/sm_reference.py"}};
};

// Three 8-byte DES keys in a row. The bytes are used as drawn, without setting the DES parity
// bits.
std::string randomKey(std::mt19937_64& rng) {
    return peerkit::randomBytes<std::string>(rng, 24);
}

TEST(LuaSm, CipherEqualsOpensslTripleDesCbc) {
    LuaState lua;
    lua.defineHex();
    auto rng = peerkit::seededGenerator();
    // Both sides of the block limits, where the padding changes, and 0 for a text that is padding
    // only.
    std::vector<size_t> lengths = {0, 1, 7, 8, 9, 15, 16, 17, 255, 300};
    for (int i = 0; i < 6; ++i)
        lengths.push_back(std::uniform_int_distribution<size_t>(0, 300)(rng));
    for (size_t length : lengths) {
        SCOPED_TRACE(length);
        const std::string key = randomKey(rng);
        const std::string plain = peerkit::randomBytes<std::string>(rng, length);
        // The padding is 0x80 and then zeros up to a multiple of 8. 7 bytes become 8 and need no
        // zero; 8 bytes become 9 and get 7 zeros, 16 in all. The outer % 8 keeps an already full
        // block from gaining another 8 zeros.
        std::string padded = plain + '\x80';
        padded.append((8 - padded.size() % 8) % 8, '\0');
        const auto expected = peerkit::opensslEnc(
            {"-des-ede3-cbc", "-K", hex(key), "-iv", "0000000000000000"}, peerkit::bytesOf(padded));
        // Random bytes go in as globals, not in the chunk's text, where zeros, quotes and line
        // breaks would need escaping.
        lua.set("key", key);
        lua.set("plain", plain);
        EXPECT_EQ(lua.run("return hex(sm.des3_enc(key, plain))"), hex(expected));
        EXPECT_EQ(lua.run("return sm.des3_dec(key, sm.des3_enc(key, plain)) == plain"), "true");
    }
}

TEST(LuaSm, MacEqualsRetailMacOfCryptography) {
    LuaState lua;
    lua.defineHex();
    SmReference reference;
    auto rng = peerkit::seededGenerator();
    // Starts at 1 because an empty message is an error, which ArgumentErrors checks.
    for (size_t length : {1, 7, 8, 9, 16, 17, 64, 255, 1000}) {
        SCOPED_TRACE(length);
        const std::string key = randomKey(rng);
        const std::string data = peerkit::randomBytes<std::string>(rng, length);
        lua.set("key", key);
        lua.set("data", data);
        EXPECT_EQ(lua.run("return hex(sm.des3_mac(key, data))"),
                  reference.ask("mac " + hex(key) + " " + hex(data)));
    }
    // Whole blocks get no padding block: 8 bytes MAC one block, 9 bytes two.
    lua.set("key", std::string(24, 'k'));
    EXPECT_EQ(lua.run("return sm.des3_mac(key, '12345678') == sm.des3_mac(key, '12345678\\0')"),
              "false");
    // The last block is filled with zeros and gets no 0x80, so 9 bytes and the same 9 bytes with
    // seven zeros after them are one 16-byte message to the MAC.
    EXPECT_EQ(lua.run("return sm.des3_mac(key, '123456789') == "
                      "sm.des3_mac(key, '123456789' .. string.rep('\\0', 7))"),
              "true");
}

TEST(LuaSm, ArgumentErrors) {
    LuaState lua;
    // With three equal key parts the MAC of a single block is just that block enciphered.
    // Deciphering the MAC of '12345678' below therefore gives '12345678' back, which holds no 0x80
    // and has to be refused.
    lua.set("key", std::string(24, 'k'));
    lua.set("key23", std::string(23, 'k'));
    lua.set("nonce", std::string(8, 'n'));
    // Lua's escapes are decimal: \164 is A4, \176 is B0, \214 is D6 and \144 is 90. The 243 bytes
    // for 223 data bytes are 5 of header and Lc, 228 of DO 87 (tag, two length bytes, 01 and 224
    // padded bytes) and 10 of DO 8E. One data byte more is refused.
    ExpectResults(
        lua,
        {
            {"return sm.des3_mac(key23, 'a')", "error: des3 key MUST be 24 bytes!"},
            {"return sm.des3_mac(key, '')", "error: unable to MAC!"},
            {"return sm.des3_enc(key .. 'x', 'a')", "error: des3 key MUST be 24 bytes!"},
            {"return sm.des3_dec(key23, '12345678')", "error: des3 key MUST be 24 bytes!"},
            {"return sm.des3_dec(key, '1234567')", "error: cipher text len must be multiple of 8"},
            {"return sm.des3_dec(key, '')", "error: unable to decrypt!"},
            // A block whose plain text has no 0x80.
            {"return sm.des3_dec(key, sm.des3_mac(key, '12345678'))", "error: unable to decrypt!"},
            {"return #sm.des3_enc(key, '12345678')", "16"},
            {"return sm.sm_encode('\\0\\164\\0', nonce, key)",
             "error: ERROR: APDU len must be >= 4, got 3"},
            {"return sm.sm_encode('\\0\\164\\0\\0', nonce, key23)",
             "error: invalid length in a parameter"},
            {"return sm.sm_encode('\\0\\164\\0\\0', 'short', key)",
             "error: invalid length in a parameter"},
            {"return sm.sm_encode('\\0\\164\\0\\0', nonce, key, key23)",
             "error: invalid length in a parameter"},
            {"return sm.sm_encode('\\0\\164\\0\\0\\3\\1\\2', nonce, key)",
             "error: invalid APDU specified"},
            {"return sm.sm_encode('\\0\\214\\0\\0\\224' .. string.rep('d', 224), nonce, key)",
             "error: invalid APDU specified"},
            {"return #sm.sm_encode('\\0\\214\\0\\0\\223' .. string.rep('d', 223), nonce, key)",
             "243"},
            {"return sm.sm_decode('\\144\\0', '\\0\\176\\0', nonce, key)",
             "error: invalid length in a parameter"},
            {"return sm.sm_decode('\\144\\0', '\\0\\176\\0\\0', nonce, key23)",
             "error: invalid length in a parameter"},
            {"return sm.sm_decode('\\144\\0', '\\0\\176\\0\\0', 'short', key)",
             "error: invalid length in a parameter"},
        });
}

// A dataLength of 0 differs from -1: it writes an Lc byte of 0 and no data. Without an Le, such a
// command has the same shape as one with no Lc and an Le of 0: five bytes ending in 00.
struct Command {
    int cla;
    int dataLength;  // -1: no Lc
    int le;          // -1: no Le
};

std::string plainApdu(const Command& c, std::mt19937_64& rng) {
    // The brace list keeps zero bytes, which a C string would end at, and is evaluated left to
    // right, so a given seed yields the same P1 and P2.
    std::string apdu = {char(c.cla), char(0xB0), char(rng() & 0xFF), char(rng() & 0xFF)};
    if (c.dataLength >= 0) {
        // Lc and Le take one byte each, so only values up to 255 survive the cast.
        apdu += char(c.dataLength);
        apdu += peerkit::randomBytes<std::string>(rng, size_t(c.dataLength));
    }
    if (c.le >= 0)
        apdu += char(c.le);
    return apdu;
}

TEST(LuaSm, EncodeEqualsIndependentWrapper) {
    LuaState lua;
    lua.defineHex();
    SmReference reference;
    auto rng = peerkit::seededGenerator();
    // Each class with each data length and each Le: 3 * 5 * 6 = 90 commands. 223 is the longest
    // data that sm_encode took in ArgumentErrors.
    std::vector<Command> commands;
    for (int cla : {0x00, 0x80, 0x0F})
        for (int dataLength : {-1, 0, 7, 8, 223})
            for (int le : {-1, 0, 16, 233, 234, 255})
                commands.push_back({cla, dataLength, le});
    for (const Command& c : commands) {
        const std::string apdu = plainApdu(c, rng);
        SCOPED_TRACE(hex(apdu));
        // Two separate keys, so that using one in place of the other changes the result.
        const std::string encKey = randomKey(rng), macKey = randomKey(rng);
        const std::string nonce = peerkit::randomBytes<std::string>(rng, 8);
        lua.set("apdu", apdu);
        lua.set("nonce", nonce);
        lua.set("enc", encKey);
        lua.set("mac", macKey);
        // Mind the order: the reference takes the MAC key first, sm_encode the encryption key
        // first.
        const std::string expected = reference.ask("encode " + hex(macKey) + " " + hex(encKey) +
                                                   " " + hex(nonce) + " " + hex(apdu));
        // If the reference refuses the command there is nothing to judge the module by, so the
        // test ends here.
        ASSERT_NE(expected, "error");
        EXPECT_EQ(lua.run("return hex(sm.sm_encode(apdu, nonce, enc, mac))"), expected);
        // Without a MAC key the encryption key MACs.
        EXPECT_EQ(lua.run("return hex(sm.sm_encode(apdu, nonce, enc))"),
                  reference.ask("encode " + hex(encKey) + " " + hex(encKey) + " " + hex(nonce) +
                                " " + hex(apdu)));
    }
}

TEST(LuaSm, DecodeOfResponsesMadeByTheWrapper) {
    LuaState lua;
    lua.defineHex();
    SmReference reference;
    auto rng = peerkit::seededGenerator();
    const std::string encKey = randomKey(rng), macKey = randomKey(rng);
    const std::string nonce = peerkit::randomBytes<std::string>(rng, 8);
    const std::string apdu = "\x00\xB0\x00\x00\x10";
    lua.set("nonce", nonce);
    lua.set("enc", encKey);
    lua.set("mac", macKey);
    lua.set("apdu", std::string(apdu.data(), 5));
    // 37 bytes are padded to 40, five blocks, so DO 87 starts with 87 29 01 and the cipher text
    // follows.
    const std::string data = peerkit::randomBytes<std::string>(rng, 37);
    // An empty payload is sent as "-", because an empty field would vanish between the blanks of
    // the request.
    auto made = [&](const std::string& form, const std::string& payload) {
        return peerkit::fromHex<std::string>(
            reference.ask("response " + hex(macKey) + " " + hex(encKey) + " " + hex(nonce) + " " +
                          hex(std::string(apdu.data(), 5)) + " " +
                          (payload.empty() ? "-" : hex(payload)) + " " + form));
    };
    struct Case {
        const char* what;
        std::string response;
        // A third form, "macfalse", asks only for the flags: payload true, MAC false, and not the
        // response itself.
        std::string expected;  // "<data hex>,<payload>,<mac ok>", or "same" for the response
    };
    const std::string good = made("enc", data);
    std::string flipped = good;
    // The cipher text starts at index 3, so this byte lies in the first block. In CBC the change
    // spoils the first plain block and one bit of the second. The padding in the fifth block stays
    // whole, so deciphering still succeeds and just the MAC fails.
    flipped[5] ^= 0x01;  // a byte of the cipher text
    std::string cut = good.substr(0, good.size() - 3) + "\x90\x00";
    const std::vector<Case> cases = {
        {"DO 87 and DO 8E", good, hex(data) + ",true,true"},
        {"empty data", made("enc", ""), ",true,true"},
        {"DO 81 and DO 8E", made("plain", data), hex(data) + ",true,true"},
        {"a flipped MAC byte", made("enc-badmac", data), hex(data) + ",true,false"},
        {"no DO 8E", made("enc-nomac", data), hex(data) + ",true,false"},
        {"a flipped cipher byte", flipped, "macfalse"},
        {"a bare status word", std::string("\x90\x00", 2), "same"},
        {"DO 99 and DO 8E",
         std::string("\x99\x02\x90\x00\x8E\x08", 6) + std::string(8, 'm') +
             std::string("\x90\x00", 2),
         "same"},
        {"DO 86 alone", std::string("\x86\x09\x01", 3) + std::string(8, 'c') + "\x90\x00", "same"},
        {"a cut last object", cut, "same"},
        {"a DO 87 under one block", std::string("\x87\x05\x01\x01\x02\x03\x04\x90\x00", 9), "same"},
        {"one byte", std::string("\x90", 1), "same"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        lua.set("response", c.response);
        // The fourth value tells a response handed back unchanged from one that was decoded.
        const std::string result = lua.run(
            "local d, p, m = sm.sm_decode(response, apdu, nonce, enc, mac) "
            "return hex(d), p, m, d == response");
        if (c.expected == "same") {
            EXPECT_EQ(result, hex(c.response) + ",false,false,true");
        } else if (c.expected == "macfalse") {
            // Deciphered to something, but not authenticated.
            EXPECT_NE(result.find(",true,false,false"), std::string::npos) << result;
        } else {
            EXPECT_EQ(result, c.expected + ",false");
        }
    }
}

// 255 bins of equal chance: chi-square with 254 degrees of freedom stays below 370 but once in
// about a million runs.
void expectFlatBelow255(const std::string& bytes) {
    std::array<double, 256> counts{};
    // The bytes are read as unsigned, since a negative char would index before the array.
    for (unsigned char b : bytes)
        ++counts[b];
    EXPECT_EQ(counts[255], 0);
    // For 200000 bytes this is about 784 a bin. A generator that took a random byte modulo 255
    // would give 0 twice the chance, about 1562 hits, and that bin alone would add some 770 to
    // chi.
    const double expected = double(bytes.size()) / 255;
    double chi = 0;
    for (int i = 0; i < 255; ++i)
        chi += (counts[i] - expected) * (counts[i] - expected) / expected;
    EXPECT_LT(chi, 370) << "chi-square " << chi;
}

TEST(LuaRandom, BothGeneratorsAreFlatBelow255) {
    LuaState lua;
    // Without a count sm.gen_random gives one byte, while w32.gen_random gives a number, checked
    // next. A count of 0 gives an empty string in both.
    EXPECT_EQ(lua.run("return #sm.gen_random(), #sm.gen_random(0), #w32.gen_random(0)"), "1,0,0");
    EXPECT_EQ(lua.run("local n = w32.gen_random() return n >= 0 and n < 2^32 and n % 1 == 0"),
              "true");
    for (const char* chunk : {"return sm.gen_random(200000)", "return w32.gen_random(200000)"}) {
        SCOPED_TRACE(chunk);
        lua_State* L = lua.get();
        ASSERT_EQ(luaL_dostring(L, chunk), 0);
        size_t length;
        // The bytes can hold zeros, so the length comes from Lua. The pointer holds only while the
        // string is on the stack, hence the copy before lua_settop clears it.
        const char* bytes = lua_tolstring(L, -1, &length);
        ASSERT_EQ(length, 200000u);
        expectFlatBelow255(std::string(bytes, length));
        lua_settop(L, 0);
    }
}

// The configuration file beside this program, removed again at the end.
class ConfFile {
public:
    // The name is the program's own path, taken from the /proc link, with ".conf" added.
    explicit ConfFile(const std::string& text) {
        path_ = std::filesystem::read_symlink("/proc/self/exe").string() + ".conf";
        peerkit::writeFile(path_, text);
    }
    ~ConfFile() { std::filesystem::remove(path_); }
    // A copy would remove the same file a second time, and too early for the other object.
    ConfFile(const ConfFile&) = delete;
    ConfFile& operator=(const ConfFile&) = delete;

private:
    std::string path_;
};

TEST(LuaSm, KeysAreBuildDefaultsUnlessConfigured) {
    LuaState lua;
    lua.defineHex();
    struct Case {
        const char* id;
        std::string builtIn;
    };
    // The empty id calls sm_ask_keys with no argument. Ids 1 and 7 have no default of their own
    // and share the one of 0.
    const std::vector<Case> ids = {
        {"", NEXA_SM_KEY},     {"0", NEXA_SM_KEY},    {"1", NEXA_SM_KEY},   {"7", NEXA_SM_KEY},
        {"10", NEXA_SM_KEY10}, {"20", NEXA_SM_KEY20}, {"21", NEXA_SM_KEY21}};
    // This has to run before conf exists. The same Lua state is asked again afterwards, so the
    // file must be looked at after these first calls.
    for (const Case& c : ids)
        EXPECT_EQ(lua.run(std::string("return hex(sm.sm_ask_keys(") + c.id + "))"), c.builtIn)
            << c.id;

    const std::string own = "00112233445566778899AABBCCDDEEFF0011223344556677";
    const std::string own20 = "f0e1d2c3b4a5968778695a4b3c2d1e0ff0e1d2c3b4a59687";
    // The blanks around the value of smkey20 must be dropped. smkey10 is too short; smkey21 has
    // the right 48 characters, but the last is no hex digit.
    ConfFile conf("smkey=" + own + "\nsmkey20= " + own20 +
                  " \nsmkey10=0011\nsmkey21=" + std::string(47, 'a') + "g\n");
    // Upper-case digits in the file come back in lower case, as hex prints the key's bytes. Id 7
    // follows smkey, but a malformed smkey10 falls back to its own default and not to smkey.
    const std::vector<std::pair<const char*, std::string>> configured = {
        {"0", "00112233445566778899aabbccddeeff0011223344556677"},
        {"7", "00112233445566778899aabbccddeeff0011223344556677"},
        {"20", own20},
        {"10", NEXA_SM_KEY10},  // malformed values leave the build default
        {"21", NEXA_SM_KEY21},
    };
    for (const auto& [id, key] : configured)
        EXPECT_EQ(lua.run(std::string("return hex(sm.sm_ask_keys(") + id + "))"), key) << id;
}

}  // namespace
