// The library bignum judged by python3 integers, python3-cryptography and openssl rsa -check.
#include "lua_fixture.h"
#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// Pins the text forms of the library with fixed cases, a Lua chunk beside the text its results
// must give. Several results are joined by commas, and a raised error shows as its message after
// "error: ". Backslashes are doubled so that Lua, not C++, reads the escape: '\\1\\0' reaches Lua
// as the two bytes 1 and 0, which read as a big-endian number are 256.
TEST(LuaBignum, TextFormsAndErrors) {
    LuaState lua;
    // Has to come before the table, since chunks that return raw bytes pass them through hex to be
    // comparable as text.
    lua.defineHex();
    // Division cuts toward zero, so -17 by 5 gives -3 and the remainder -2, where Python's own
    // operators would give -4 and 3. powmod takes only an odd positive modulus: 497 works, while
    // 498, 0 and -497 are refused. A true last argument to add makes strings count as raw bytes
    // and the result come back as bytes, so 255 + 1 is 01 00. Zero has no sign: '-0' prints as 00.
    ExpectResults(
        lua,
        {
            {"return bignum.create('255') == bignum.create('0xff')", "true"},
            {"return bignum.tostring(bignum.create('-0x10'), 10, true)", "-16"},
            {"return bignum.tostring(bignum.create('+7'), 10, true)", "7"},
            {"return bignum.tostring(bignum.create(4096), 16, true)", "1000"},
            {"return bignum.create('12ab')", "error: Invalid String data!"},
            {"return bignum.create('')", "error: Invalid String data!"},
            {"return bignum.create('-')", "error: Invalid String data!"},
            {"return bignum.create('--5')", "error: Invalid String data!"},
            {"return bignum.create('0x')", "error: Invalid String data!"},
            {"return bignum.create('0X10')", "error: Invalid String data!"},
            {"return bignum.create(' 5')", "error: Invalid String data!"},
            {"return bignum.create('5\\0' .. '1')", "error: Invalid String data!"},
            {"return bignum.create(1.5)", "error: Invalid String data!"},
            {"return bignum.create(nil)", "error: bad BIGNUMBER"},
            {"return bignum.create({})", "error: bad BIGNUMBER"},
            {"return bignum.tostring(bignum.create('\\1\\0', true), 10, true)", "256"},
            {"return bignum.tostring(bignum.create('', true), 16, true)", "00"},
            {"return tostring(bignum.create(255))", "bignum.create(\"0xFF\")"},
            {"return bignum.create(255):tostring(10)", "bignum.create(\"255\")"},
            {"return bignum.create(255):tostring(16, true)", "FF"},
            {"return bignum.create(0):tostring(16, true), bignum.create('-0'):tostring(16, true)",
             "00,00"},
            {"return tostring(bignum.create(-255))", "bignum.create(\"-0xFF\")"},
            {"return bignum.create(-255):tostring(10)", "bignum.create(\"-255\")"},
            {"return bignum.create(-255):tostring(7, true)", "-FF"},
            {"return loadstring('return ' .. tostring(bignum.create('-0x1234')))() == "
             "bignum.create(-4660)",
             "true"},
            {"local q, r = bignum.div(17, 5) return q:tostring(10, true), r:tostring(10, true)",
             "3,2"},
            {"return (bignum.create(17) / bignum.create(5)):tostring(10, true)", "3"},
            {"local q, r = bignum.div(-17, 5) return q:tostring(10, true), r:tostring(10, true)",
             "-3,-2"},
            {"return bignum.div(17, 0)", "error: Error executing operation: DIV"},
            {"return bignum.powmod(4, 13, 497):tostring(10, true)", "445"},
            {"return hex(bignum.powmod(4, 13, 497, true))", "01bd"},
            {"return bignum.create(4):powmod(13, 497):tostring(10, true)", "445"},
            {"return bignum.powmod(4, 13, 498)", "error: Error executing operation: POWMOD"},
            {"return bignum.powmod(4, 13, 0)", "error: Error executing operation: POWMOD"},
            {"return bignum.powmod(4, 13, -497)", "error: Error executing operation: POWMOD"},
            {"return hex(bignum.add('\\255', '\\1', true))", "0100"},
            {"return hex(bignum.add('\\255', 1, true)), bignum.create(7, true):tostring(10, true)",
             "0100,7"},
            {"return bignum.sizeof(65537), bignum.sizeof(0)", "3,0"},
            {"return bignum.create(256):rshift(4):tostring(10, true), "
             "bignum.create(1):lshift(8):tostring(10, true), "
             "bignum.create(6):rshift():tostring(10, "
             "true)",
             "16,256,3"},
            {"local x = bignum.create(256) x:rshift(4) return x:tostring(10, true)", "256"},
            {"return bignum.create(1):lshift(-1)", "error: shift count"},
            {"return bignum.create(1):lshift(1.5)", "error: shift count"},
            {"return bignum.create(1):lshift(2^20 + 1)", "error: shift count"},
            {"return select('#', bignum.create(1):raw())", "0"},
            {"return bignum.add({}, 1)", "error: bad BIGNUMBER"},
            {"return bignum.add('x', 1)", "error: bad BIGNUMBER"},
            {"return bignum.tostring('5')", "error: bad BIGNUMBER"},
            {"return (-bignum.create(0)):tostring(16, true), (-bignum.create(5)):tostring(10, "
             "true)",
             "00,-5"},
            {"return bignum.create(0) * bignum.create(-5) == bignum.create(0)", "true"},
            // Lua 5.1 asks __eq only between two userdata.
            {"return bignum.create(5) == 5, bignum.eq(bignum.create(5), 5)", "false,true"},
            {"return bignum.create(-5) < bignum.create(3), bignum.create(3) <= bignum.create(3)",
             "true,true"},
            {"return bignum.rsa_gen_key(64)", "error: Invalid nBits"},
            {"return bignum.rsa_gen_key(1024, 1)", "error: Invalid exponent"},
            {"return bignum.rsa_gen_key(1024, 65536)", "error: Invalid exponent"},
            {"return bignum.rsa_gen_key(100000)", "error: Key pair generation failed: -4"},
        });
}

// Signed random hex operands of up to 4,096 bits.
std::string randomOperand(std::mt19937_64& rng) {
    // The upper bound of 512 bytes is the 4,096 bits. Leading zero digits can occur, as the bytes
    // are not adjusted.
    const size_t bytes = std::uniform_int_distribution<size_t>(0, 512)(rng);
    std::string digits = peerkit::hex(peerkit::randomBytes(rng, bytes));
    // Zero bytes would leave a bare "0x", which bignum.create refuses, so the operand becomes 0.
    // With the sign drawn below it may also be "-0x0", which must still behave as plain zero.
    if (digits.empty())
        digits = "0";
    return (rng() & 1 ? "-0x" : "0x") + digits;
}

// Every operation on each line's operands a, b, an odd positive modulus m and a shift count k,
// as bare upper-case hex, in python3 and in Lua.
constexpr char kPythonOperations[] = R"(
import sys

def h(v):
    digits = '%X' % abs(v)
    if len(digits) % 2:
        digits = '0' + digits
    return ('-' if v < 0 else '') + digits

def raw(v):
    n = abs(v)
    return n.to_bytes((n.bit_length() + 7) // 8, 'big').hex()

def trunc_div(a, b):
    q = abs(a) // abs(b)
    q = -q if (a < 0) != (b < 0) else q
    return q, a - q * b

def shift(v, k, left):
    m = abs(v) << k if left else abs(v) >> k
    return -m if v < 0 else m

for line in sys.stdin:
    a, b, m, k = line.split()
    a, b, m, k = int(a, 16), int(b, 16), int(m, 16), int(k)
    out = [h(a + b), h(a - b), h(a * b)]
    out += [h(x) for x in trunc_div(a, b)] if b else ['div0', 'div0']
    out += [h(pow(a, abs(b), m)), h(-a), str(a == b), str(a < b), str(a <= b)]
    out += [h(shift(a, k, False)), h(shift(a, k, True)), str(a), str((abs(a).bit_length() + 7) // 8)]
    out += [raw(a + b), raw(a * b), raw(pow(a, abs(b), m))]
    print(' '.join(out))
)";

// The 17 fields must stand in the order of the Python script, as the two lines are compared as
// whole strings; that is why truth values are spelled True and False. Some calls take the texts A
// and B instead of the objects, so the conversion of string arguments is tested along the way. The
// exponent is made positive first, like abs(b) in the script. Raw bytes of zero are an empty
// field, so a line can hold two spaces in a row or end in one.
constexpr char kLuaOperations[] = R"(
local a, b, m, k = bignum.create(A), bignum.create(B), bignum.create(M), tonumber(K)
local function h(x) return x:tostring(16, true) end
local out = {h(a + b), h(bignum.sub(A, B)), h(bignum.mul(a, B))}
if b == bignum.create(0) then
  out[4], out[5] = 'div0', 'div0'
else
  local q, r = bignum.div(a, b)
  out[4], out[5] = h(q), h(r)
end
local e = b < bignum.create(0) and -b or b
out[6] = h(a:powmod(e, m))
out[7] = h(-a)
out[8], out[9], out[10] = bignum.eq(a, b) and 'True' or 'False', (a < b) and 'True' or 'False',
  bignum.le(A, B) and 'True' or 'False'
out[11], out[12] = h(a:rshift(k)), h(a:lshift(k))
out[13] = a:tostring(10, true)
out[14] = tostring(bignum.sizeof(a))
out[15], out[16] = hex(bignum.add(a, b, true)), hex(bignum.mul(a, b, true))
out[17] = hex(bignum.powmod(a, e, m, true))
return table.concat(out, ' ')
)";

// Writes all operand lines first, lets one python3 process work them out, then runs the same lines
// through Lua and compares the answers in order. Shifts act on the magnitude and keep the sign: -5
// shifted right by 2 is -1, not the -2 of Python's >>, so the script has its own shift function.
TEST(LuaBignum, OperationsEqualPythonIntegers) {
    LuaState lua;
    lua.defineHex();
    auto rng = peerkit::seededGenerator();
    // Fixed edge cases ahead of the random ones: division by zero with modulus 1, both mixed signs
    // of division (5 by -3 is -1, remainder 2), a carry into a new byte (0xFF + 1) with a shift of
    // 64 bits, and negative zero.
    std::vector<std::string> operands = {"0x0 0x0 0x1 0", "0x5 -0x3 0x7 1", "-0x5 0x3 0x3 2",
                                         "0xFF 0x1 0x1F1 64", "-0x0 0x0 0x3 0"};
    for (int i = 0; i < 40; ++i) {
        std::string modulus = peerkit::hex(
            peerkit::randomBytes(rng, std::uniform_int_distribution<size_t>(1, 256)(rng)));
        // An odd last digit makes the modulus odd, which powmod demands.
        modulus.back() = "13579bdf"[rng() % 8];
        // Replaces a leading zero digit. A modulus has at least two digits, so this never touches
        // the odd last one, and the smallest possible value is 0x11.
        modulus[0] = modulus[0] == '0' ? '1' : modulus[0];
        // The shift count runs from 0 to 299, so it covers counts that are not whole bytes and
        // counts larger than a short operand.
        operands.push_back(randomOperand(rng) + " " + randomOperand(rng) + " 0x" + modulus + " " +
                           std::to_string(rng() % 300));
    }
    std::string input;
    for (const std::string& line : operands)
        input += line + "\n";
    // python3 reads "-0x.." with int(.., 16).
    const std::string expected =
        peerkit::runOk({"/usr/bin/python3", "-c", kPythonOperations}, input);
    std::istringstream lines(expected);
    // Same order as the input, so one getline fetches the answer for the current line. The Lua
    // state is kept and its four globals are overwritten each time.
    for (const std::string& line : operands) {
        SCOPED_TRACE(line);
        std::istringstream words(line);
        std::string a, b, m, k;
        words >> a >> b >> m >> k;
        lua.set("A", a);
        lua.set("B", b);
        lua.set("M", m);
        // K is set as text like the others; the chunk turns it into a number with tonumber.
        lua.set("K", k);
        std::string want;
        std::getline(lines, want);
        const std::string got = lua.run(kLuaOperations);
        EXPECT_EQ(got, want);
    }
}

// The key's numbers as python3-cryptography takes them, then as PEM for openssl rsa -check.
constexpr char kPythonKeyCheck[] = R"(
import sys
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa
n, e, d, p, q, dp, dq, qp = (int(w, 16) for w in sys.stdin.read().split())
key = rsa.RSAPrivateNumbers(p, q, d, dp, dq, qp, rsa.RSAPublicNumbers(e, n)).private_key()
assert key.key_size == int(sys.argv[1]), key.key_size
sys.stdout.write(key.private_bytes(serialization.Encoding.PEM,
                                   serialization.PrivateFormat.TraditionalOpenSSL,
                                   serialization.NoEncryption()).decode())
)";

// Generates a key in Lua, has python3-cryptography rebuild it from its eight numbers, and gives
// the resulting PEM to openssl. The numbers are passed by position: n, e, d, p, q, dp, dq, qp,
// followed by the modulus length in bytes as the ninth result. The chunk also asserts p > q.
TEST(LuaBignum, GeneratedRsaKeysPassCryptographyAndOpenssl) {
    LuaState lua;
    struct Case {
        int bits;
        int e;
    };
    // 1025 and 777 are not multiples of 8, so the byte length must be rounded up: (1025 + 7) / 8 =
    // 129 and (777 + 7) / 8 = 98. The exponents 3 and 17 test values other than 65537.
    for (const Case& c : {Case{1024, 65537}, Case{1025, 65537}, Case{2048, 3}, Case{777, 17}}) {
        SCOPED_TRACE(c.bits);
        const std::string numbers = lua.run(
            "local r = {bignum.rsa_gen_key(" + std::to_string(c.bits) + ", " + std::to_string(c.e) +
            ")} local t = {} for i = 1, 8 do t[i] = r[i]:tostring(16, true) end "
            "assert(r[4] > r[5]) return table.concat(t, ' '), r[9], r[2]:tostring(10, true)");
        // A Lua error arrives as ordinary text, so it is caught here before the text is cut up as
        // numbers. rfind with position 0 looks only at the start.
        ASSERT_EQ(numbers.rfind("error", 0), std::string::npos) << numbers;
        // The eight numbers are joined by spaces, so the first comma ends them. What follows is
        // the byte length and the exponent, for example "129,65537".
        const size_t comma = numbers.find(',');
        EXPECT_EQ(numbers.substr(comma + 1),
                  std::to_string((c.bits + 7) / 8) + "," + std::to_string(c.e));
        // The script also checks the exact bit length, which the rounded byte length above cannot
        // tell: 1024 and 1017 bits both give 128 bytes.
        const std::string pem =
            peerkit::runOk({"/usr/bin/python3", "-c", kPythonKeyCheck, std::to_string(c.bits)},
                           numbers.substr(0, comma));
        EXPECT_NE(peerkit::runOk({"openssl", "rsa", "-check", "-noout"}, pem).find("RSA key ok"),
                  std::string::npos);
    }
}

}  // namespace
