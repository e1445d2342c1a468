/*
 * Checks the Lua library bin in two ways: tables of short Lua chunks with the text they must
 * return, and random inputs whose answers come from Python's binascii and struct modules. The
 * random tests prepare all their input, run python3 once and read its output back in the same
 * order, so the two sides must agree on one answer line per input. They call the library through
 * the Lua C API, which lets arbitrary bytes through without escaping. A test makes its own Lua
 * state, so nothing carries over to the next.
 */
#include "pkcs11/bindings/bin.h"
#include "lua_fixture.h"
#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <vector>

namespace {

// Flag words hold 32 bits, and numbers are fitted into that range instead of wrapping: -3 becomes
// 0, 3.9 becomes 3 and 2^40 becomes 4294967295. Over-long binary and hex texts end at the same
// upper limit.
TEST(LuaBin, FlagWords) {
    LuaState lua;
    // The operators work on bits: 6 + 3 is 110 or 011 = 7, 6 * 3 is their common bit 2, 6 ^ 3 is
    // 5, and unary minus inverts all 32 bits. Indexing by another flag word asks whether all its
    // bits are set: 7 contains 5, 4 does not, and 0 is contained in any word. Both operands must
    // be flag words, so a plain number raises an error.
    ExpectResults(
        lua,
        {
            {"return bin.flags('0b101').asnumber", "5"},
            {"return bin.flags('0B11'), bin.flags('0x10').asnumber, bin.flags(' 0x1f ').asnumber",
             "flags(0x00000003),16,31"},
            {"return bin.flags('0x')", "error: bad string value"},
            {"return bin.flags('0b102')", "error: bad string value"},
            {"return bin.flags('12abc')", "error: bad string value"},
            {"return bin.flags('0b1\\0' .. '1')", "error: bad string value"},
            {"return bin.flags()", "error: string expected"},
            {"return bin.flags({})", "error: string expected"},
            {"return bin.flags(-3).asnumber, bin.flags(3.9).asnumber", "0,3"},
            {"return bin.flags(2^40).asnumber, bin.flags('4294967296').asnumber",
             "4294967295,4294967295"},
            {"return bin.flags('0b' .. string.rep('1', 40)).asnumber", "4294967295"},
            {"return bin.flags('0x' .. string.rep('f', 12)).asnumber", "4294967295"},
            {"return tostring(bin.flags(6)), bin.flags(0xABCDEF).ashex",
             "flags(0x00000006),00ABCDEF"},
            {"return (bin.flags(6) - bin.flags(2)).ashex", "00000004"},
            {"return (-bin.flags(0)).asnumber, (-bin.flags(0xFFFF0000)).ashex",
             "4294967295,0000FFFF"},
            {"return (bin.flags(6) + bin.flags(3)).asnumber, (bin.flags(6) * "
             "bin.flags(3)).asnumber",
             "7,2"},
            {"return (bin.flags(6) ^ bin.flags(3)).asnumber", "5"},
            {"return bin.flags(0).asbool, bin.flags(8).asbool", "false,true"},
            {"return bin.flags(7)[bin.flags(5)], bin.flags(4)[bin.flags(5)], "
             "bin.flags(4)[bin.flags(0)]",
             "true,false,true"},
            {"return bin.flags(1).other", "error: bad property!"},
            {"return bin.flags(1)[1]", "error: bad property!"},
            {"return bin.flags(1)[true]", "error: bad flags"},
            {"return bin.flags(1) + 1", "error: bad flags"},
            {"return 1 * bin.flags(1)", "error: bad flags"},
            {"return bin.flags(1) - {}", "error: bad flags"},
            // Lua 5.1 compares a userdata with a number as different without asking __eq.
            {"return bin.flags(6) == 6, bin.flags(6) == bin.flags(6), bin.flags(6) ~= bin.flags(7)",
             "false,true,true"},
        });
}

// Big-endian is the default, so the bytes 1 and 2 give 1 * 256 + 2 = 258, and little-endian gives
// 2 * 256 + 1 = 513. A false third argument selects little-endian, and a switch inside the format
// overrides the argument from there on. Surplus data is ignored, but too little is an error. The
// double prints as 3.1415926535898 because Lua 5.1 writes numbers with 14 significant digits.
TEST(LuaBin, UnpackCases) {
    LuaState lua;
    ExpectResults(
        lua,
        {
            {"return bin.unpack('%H', '\\1\\2')", "258"},
            {"return bin.unpack('%<%H', '\\1\\2')", "513"},
            {"return bin.unpack('%H', '\\1\\2', false)", "513"},
            {"return bin.unpack('%H', '\\1\\2', 0.5), bin.unpack('%H', '\\1\\2', -1)", "513,258"},
            {"return bin.unpack('%H', '\\1\\2', 'little')", "258"},
            {"return bin.unpack('%H', '\\1\\2', false, nil)", "258"},
            {"return bin.unpack('%<%H%>%H', '\\1\\2\\1\\2', true)", "513,258"},
            {"return bin.unpack('%h', '\\255\\254')", "-2"},
            {"return bin.unpack('%b%B', '\\255\\255')", "-1,255"},
            {"return bin.unpack('%l%L', '\\255\\255\\255\\254\\255\\255\\255\\254')",
             "-2,4294967294"},
            {"return bin.unpack('%f%d', '\\63\\192\\0\\0\\64\\9\\33\\251\\84\\68\\45\\24')",
             "1.5,3.1415926535898"},
            {"return bin.unpack('%B', '\\1\\2\\3')", "1"},
            {"return bin.unpack('', 'abc')", ""},
            {"return bin.unpack('%L', '\\1\\2\\3')", "error: buffer too short to `unpack'"},
            {"return bin.unpack('H', '\\1\\2')", "error: invalid option to `unpack' H"},
            {"return bin.unpack('%H%x', '\\1\\2\\3')", "error: invalid option to `unpack' x"},
            {"return bin.unpack('%', '\\1')", "error: invalid option to `unpack'"},
            {"return bin.unpack('%H')", "error: string expected"},
        });
}

// tobin writes the low byte first: 258 in two bytes is 2, 1. Its size is limited to 4, which is
// also the default, and values it cannot use give zero bytes. A fraction is dropped and high bytes
// are cut off: 300.7 in one byte is 300 - 256 = 44. The raw form of crc16 has the high byte first:
// 10673 = 41 * 256 + 177.
TEST(LuaBin, SmallHelpers) {
    LuaState lua;
    // b64enc puts no line breaks into its output, so 60 bytes give one run of 80 characters.
    // b64dec skips spaces and newlines, accepts missing padding, and drops a lone last character,
    // which carries only 6 bits and makes no byte.
    ExpectResults(
        lua,
        {
            {"return bin.tobin(258, 2) == '\\2\\1', bin.tobin(1, 9) == '\\1\\0\\0\\0'",
             "true,true"},
            {"return bin.tobin(0x01020304) == '\\4\\3\\2\\1', bin.tobin(5, 0) == ''", "true,true"},
            {"return bin.tobin(nil, 1) == '\\0', bin.tobin('x', 2) == '\\0\\0', bin.tobin(-1, 2) "
             "== '\\0\\0'",
             "true,true,true"},
            {"return bin.tobin(2^40, 4) == '\\255\\255\\255\\255', bin.tobin(300.7, 1) == '\\44'",
             "true,true"},
            {"return bin.crc16(''), bin.crc16('123456789')", "65535,10673"},
            {"return bin.crc16('123456789', true) == '\\41\\177'", "true"},
            {"return bin.crc16()", "error: string expected"},
            {"return bin.mask_compare('\\255', '\\15', '\\15'), bin.mask_compare('\\255', '\\15', "
             "'\\31')",
             "true,false"},
            {"return bin.mask_compare('ab', 'a', 'xx'), bin.mask_compare('', '', '')",
             "false,true"},
            {"return bin.b64enc('abcd'), bin.b64enc(''), bin.b64enc(string.rep('x', 60))",
             "YWJjZA==,,"
             "eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4"},
            {"return bin.b64dec('YWJj\\nZA=='), bin.b64dec('YW Jj ZA'), bin.b64dec('YWJjZ')",
             "abcd,abcd,abc"},
        });
}

TEST(LuaBin, StrReverseKeepsEmbeddedZeros) {
    LuaState lua;
    // The expected text needs its explicit length of 5; built from the literal alone it would end
    // at the zero byte.
    EXPECT_EQ(lua.run("return bin.str_reverse('abc\\0d')"), std::string("d\0cba", 5));
    EXPECT_EQ(lua.run("return bin.str_reverse('')"), "");
}

// crc_hqx is started with 0xFFFF, so the empty input must give 65535 on both sides. The C++
// function and the Lua function are held against the same value.
TEST(LuaBin, Crc16AgreesWithBinasciiCrcHqx) {
    auto rng = peerkit::seededGenerator();
    std::vector<std::string> inputs = {"", "123456789"};
    std::string lines;
    for (int i = 0; i < 200; ++i)
        inputs.push_back(peerkit::randomBytes<std::string>(rng, rng() % 300));
    // An empty input still makes a line, for which Python prints a number, so the answers stay in
    // step with the inputs.
    for (const auto& input : inputs)
        lines += peerkit::hex(input) + "\n";
    const auto judge = peerkit::run({"/usr/bin/python3", "-c",
                                     "import binascii, sys\nfor l in sys.stdin: "
                                     "print(binascii.crc_hqx(bytes.fromhex(l.strip()), 0xFFFF))"},
                                    lines);
    ASSERT_EQ(judge.status, 0);
    std::istringstream expected(judge.output);
    LuaState lua;
    for (const auto& input : inputs) {
        unsigned value;
        expected >> value;
        EXPECT_EQ(Crc16(input.data(), input.size()), value);
        lua_getglobal(lua.get(), "bin");
        lua_getfield(lua.get(), -1, "crc16");
        lua_pushlstring(lua.get(), input.data(), input.size());
        lua_call(lua.get(), 1, 1);
        EXPECT_EQ(lua_tonumber(lua.get(), -1), value);
        // Clears the library table and the result, which would otherwise pile up on the stack over
        // the 202 inputs.
        lua_settop(lua.get(), 0);
    }
    // A null pointer gives the starting value and is not read, even with a nonzero length.
    EXPECT_EQ(Crc16(nullptr, 5), 0xFFFF);
}

// Random formats (byte-order switches included) over random records, judged by struct.unpack.
TEST(LuaBin, UnpackAgreesWithPythonStruct) {
    auto rng = peerkit::seededGenerator();
    // Eight letters read a value and the last two switch the byte order, so about one item in five
    // takes no data.
    const std::string letters = "fdlLhHbB<>";
    struct Record {
        std::string format, data;
        int order;  // 0: no third argument, 1: true, 2: false
    };
    std::vector<Record> records;
    std::string lines;
    for (int i = 0; i < 300; ++i) {
        Record r;
        const int items = int(rng() % 12);
        for (int j = 0; j < items; ++j)
            r.format += std::string("%") + letters[rng() % letters.size()];
        // The widest value, a double, takes 8 bytes, so 8 per item is enough for any format: 3
        // items get 24 bytes.
        r.data = peerkit::randomBytes<std::string>(rng, 8 * size_t(items));
        r.order = int(rng() % 3);
        // With no items both the format and the data are empty. The script therefore splits at
        // single spaces, which keeps empty fields; splitting at whitespace would lose them.
        lines += r.format + " " + peerkit::hex(r.data) + " " + std::to_string(r.order) + "\n";
        records.push_back(r);
    }
    const auto judge =
        peerkit::run({"/usr/bin/python3", "-c",
                      "import struct, sys\n"
                      "for line in sys.stdin:\n"
                      "    parts = line.split(' ')\n"
                      "    fmt, data, order = parts[0], bytes.fromhex(parts[1]), int(parts[2])\n"
                      "    big, at, out = order != 2, 0, []\n"
                      "    for i in range(0, len(fmt), 2):\n"
                      "        c = fmt[i + 1]\n"
                      "        if c in '<>':\n"
                      "            big = c == '>'\n"
                      "            continue\n"
                      "        code = {'f': 'f', 'd': 'd', 'l': 'i', 'L': 'I', 'h': 'h', 'H': 'H', "
                      "'b': 'b', 'B': 'B'}[c]\n"
                      "        v = struct.unpack_from(('>' if big else '<') + code, data, at)[0]\n"
                      "        at += struct.calcsize('<' + code)\n"
                      "        out.append(repr(float(v)))\n"
                      "    print(len(out), *out)\n"},
                     lines);
    ASSERT_EQ(judge.status, 0);
    std::istringstream expected(judge.output);
    LuaState lua;
    lua_State* L = lua.get();
    for (const auto& r : records) {
        SCOPED_TRACE(r.format);
        size_t count;
        expected >> count;
        lua_getglobal(L, "bin");
        lua_getfield(L, -1, "unpack");
        lua_pushlstring(L, r.format.data(), r.format.size());
        lua_pushlstring(L, r.data.data(), r.data.size());
        // For order 0 nothing is pushed, so the default order is tested apart from an explicit
        // true; the script treats both as big-endian.
        if (r.order)
            lua_pushboolean(L, r.order == 1);
        ASSERT_EQ(lua_pcall(L, r.order ? 3 : 2, LUA_MULTRET, 0), 0) << lua_tostring(L, -1);
        // The table bin still lies at index 1, under the results, hence the 1 taken off here and
        // the i + 2 below.
        ASSERT_EQ(size_t(lua_gettop(L) - 1), count);
        for (size_t i = 0; i < count; ++i) {
            std::string token;
            expected >> token;
            // Random bits can make infinities and NaN, which strtod understands in the spelling
            // Python prints. Finite values are printed with enough digits to come back exactly, so
            // they can be compared without a tolerance.
            const double want = std::strtod(token.c_str(), nullptr);
            const double got = lua_tonumber(L, int(i) + 2);
            // NaN is unequal even to itself, so it needs its own check.
            if (std::isnan(want))
                EXPECT_TRUE(std::isnan(got));
            else
                EXPECT_EQ(got, want) << token;
        }
        lua_settop(L, 0);
    }
}

}  // namespace
