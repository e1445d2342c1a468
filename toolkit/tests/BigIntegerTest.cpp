// BigInteger: the DER INTEGER codec against openssl's encoder and python's integers, the lenient
// reader that reproduces redundant sign bytes, text and word forms, and random prime candidates.
#include "BigInteger.h"
#include "Buffer.h"
#include "RandomGenerator.h"
#include "SystemRandomGenerator.h"
#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <sstream>

using namespace peerkit;

namespace {

// The array from getText belongs to the caller, so unique_ptr<char[]> frees it with delete[]. A
// null result becomes "(null)", which lets a refused radix be compared like any other text.
std::string textOf(const BigInteger& v, int radix) {
    std::unique_ptr<char[]> text(v.getText(radix));
    return text ? text.get() : "(null)";
}

// setText reports success as 255. A failure here is recorded without stopping the test, which then
// goes on with whatever v holds. Hex input is given without a 0x prefix.
BigInteger fromText(const std::string& text, int radix = 10) {
    BigInteger v;
    EXPECT_EQ(v.setText(text.c_str(), radix), 255) << text;
    return v;
}

// Besides returning the bytes, this compares the announced length with what encode wrote, so every
// test that goes through here also checks encodedLength.
Bytes encoded(const BigInteger& v) {
    Buffer b;
    v.encode(&b);
    EXPECT_EQ(v.encodedLength(&b), b.getLength());
    return Bytes(b.getData(), b.getData() + b.getLength());
}

// Own storage holding exactly the given bytes.
struct Der {
    explicit Der(const std::string& hex) : bytes(fromHex(hex)) {
        buffer.assign(bytes.data(), uint32_t(bytes.size()));
    }
    Bytes bytes;
    Buffer buffer;
};

// Hands out 0x01, 0x02, ... and records the size of every fill.
class ScriptedGenerator : public RandomGenerator {
public:
    void fill(unsigned char* area, uint32_t n) override {
        fills.push_back(n);
        for (uint32_t i = 0; i < n; ++i)
            area[i] = ++next;
    }
    // The last byte handed out. It runs on across fills, so a second fill of eight bytes starts at
    // 0x09.
    unsigned char next = 0;
    std::vector<uint32_t> fills;
};

}  // namespace

TEST(BigInteger, EncodesTheMinimalTwosComplementForm) {
    // The values sit where the length changes. 127 fits one byte, but 128 is 0x80, whose top bit
    // would mean negative, so a 00 goes in front. Likewise -128 is 80 alone, while -129 is -256 +
    // 127 and needs FF 7F. The last two lie just outside what 64 bits hold and take nine bytes.
    struct Case {
        const char* decimal;
        const char* der;
    } cases[] = {
        {"0", "02 01 00"},
        {"127", "02 01 7F"},
        {"128", "02 02 00 80"},
        {"-128", "02 01 80"},
        {"-129", "02 02 FF 7F"},
        {"-1", "02 01 FF"},
        {"255", "02 02 00 FF"},
        {"-256", "02 02 FF 00"},
        {"-9223372036854775809", "02 09 FF 7F FF FF FF FF FF FF FF"},
        {"18446744073709551616", "02 09 01 00 00 00 00 00 00 00 00"},
    };
    for (const auto& c : cases) {
        BigInteger v = fromText(c.decimal);
        EXPECT_EQ(toHex(encoded(v)), c.der) << c.decimal;
        EXPECT_EQ(toHex(opensslGenstr(std::string("INTEGER:") + c.decimal)), c.der) << c.decimal;
        // Reading goes the other way from the same expected bytes. The position must end at the
        // last byte, so that an element following it would be read from its own start.
        Der in(c.der);
        BigInteger back;
        EXPECT_EQ(back.decode(&in.buffer), 1) << c.decimal;
        EXPECT_EQ(textOf(back, 10), c.decimal);
        EXPECT_EQ(in.buffer.getPosition(), in.bytes.size());
    }
}

// Random sizes and signs: our bytes are openssl's, and what we read back is python's integer.
TEST(BigInteger, AgreesWithOpensslAndPythonOnRandomIntegers) {
    auto rng = seededGenerator();
    std::vector<std::string> hexValues;
    // An openssl generator config: a SEQUENCE whose elements are the entries of section [ints], in
    // the order written, so one openssl run encodes all sixty integers.
    std::string config = "asn1=SEQUENCE:ints\n[ints]\n";
    for (int i = 0; i < 60; ++i) {
        // Ten values cover 1 to 10 bytes, across the 8-byte word size; the rest have up to 600
        // bytes, so contents can pass 127 and 255 bytes, where the DER length field grows.
        size_t n = i < 10 ? size_t(i + 1) : 1 + rng() % 600;
        Bytes magnitude(n);
        for (auto& byte : magnitude)
            byte = (unsigned char)rng();
        if (i % 7 == 0)
            magnitude[0] = 0x80;  // top bit set: a 0x00 in front, or a power of two when negative
        // Leaves one significant byte followed by zeros. At i = 0 both special cases meet in a
        // single byte 0x80, encoded as 00 80 when positive and as 80 when negative.
        if (i % 11 == 0)
            std::fill(magnitude.begin() + 1, magnitude.end(), 0);
        // toHex separates bytes with spaces, which have to go before the digits can stand as one
        // number in the config and in setText.
        std::string hex = toHex(magnitude);
        hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
        std::string value = (rng() % 2 ? "-" : "") + hex;
        hexValues.push_back(value);
        config += "i" + std::to_string(i) +
                  "=INTEGER:" + (value[0] == '-' ? "-0x" + hex : "0x" + hex) + "\n";
    }
    TempDir dir;
    Bytes theirs = opensslGenconf(dir, config);

    Buffer ours;
    std::vector<BigInteger> values(hexValues.size());
    uint32_t content = 0;
    // The sequence header comes first and states the size of all that follows, so the element
    // lengths are summed before anything is written.
    for (size_t i = 0; i < hexValues.size(); ++i) {
        values[i] = fromText(hexValues[i], 16);
        content += values[i].encodedLength(&ours);
    }
    ours.writeSequenceHeader(content);
    for (const auto& v : values)
        v.encode(&ours);
    ASSERT_EQ(toHex(ours.getData(), ours.getLength()), toHex(theirs));

    // Read openssl's bytes back with both readers; hand each content to python.
    std::string pythonInput;
    std::vector<std::string> decoded;
    // The same minimal bytes go through both readers. The lenient one must give the same values
    // and must not report redundant sign bytes where there are none.
    for (bool lenient : {false, true}) {
        Buffer in;
        in.assign(theirs.data(), uint32_t(theirs.size()));
        uint32_t n;
        ASSERT_EQ(in.readSequenceHeader(&n), 1);
        for (size_t i = 0; i < values.size(); ++i) {
            // Remembered before decoding, because the element's own bytes are cut out of openssl's
            // output afterwards, from here to the new position.
            uint32_t start = in.getPosition();
            BigInteger v;
            ASSERT_EQ(lenient ? v.decodeLenient(&in) : v.decode(&in), 1) << i;
            EXPECT_EQ(v.compare(values[i]), 0) << i;
            EXPECT_EQ(v.isMinimal(), 255);
            // The second pass stops here, so that each integer goes to python once and the lines
            // python prints stay in step with the decoded texts.
            if (lenient)
                continue;
            Buffer header;
            // A second buffer over this one element: readHeader steps past tag and length, and the
            // content bytes left go to python untouched by BigInteger.
            header.attach(theirs.data() + start, in.getPosition() - start);
            unsigned char tag;
            uint32_t length;
            header.readHeader(&tag, &length);
            pythonInput += toHex(header.getData() + header.getPosition(), length) + "\n";
            decoded.push_back(textOf(v, 10));
        }
        EXPECT_EQ(in.getPosition(), theirs.size());
    }
    // python reads each line as a big-endian two's complement number, so "FF 7F" comes back as
    // -129. It prints one decimal per input line, in input order.
    std::istringstream python(
        runOk({"/usr/bin/python3", "-c",
               "import sys\n"
               "for line in sys.stdin:\n"
               "    print(int.from_bytes(bytes.fromhex(line), 'big', signed=True))\n"},
              pythonInput));
    std::string line;
    for (const auto& ours : decoded) {
        // Stops the test if python printed fewer lines than there are values; otherwise the
        // previous line would be compared again.
        ASSERT_TRUE(std::getline(python, line));
        EXPECT_EQ(ours, line);
    }
}

TEST(BigInteger, LenientReaderReproducesRedundantSignBytes) {
    // The extra count leaves out the sign byte the minimal form needs. 00 00 85 is 133, which
    // needs one 00, so one is extra. FF FF 85 is -123, which is 85 alone, so both FF are extra. In
    // 00 00 00 one byte is the zero itself and two are extra.
    struct Case {
        const char* der;
        const char* decimal;
        int extra;
    } cases[] = {
        {"02 02 00 05", "5", 1},  {"02 03 00 00 85", "133", 1}, {"02 03 FF FF 85", "-123", 2},
        {"02 02 FF FF", "-1", 1}, {"02 03 00 00 00", "0", 2},   {"02 04 00 00 00 7F", "127", 3},
    };
    for (const auto& c : cases) {
        Der strict(c.der);
        BigInteger refused;
        EXPECT_EQ(refused.decode(&strict.buffer), 0) << c.der;
        // The content stays unread.
        EXPECT_EQ(strict.buffer.getPosition(), 2u) << c.der;

        Der in(c.der);
        BigInteger v;
        ASSERT_EQ(v.decodeLenient(&in.buffer), 1) << c.der;
        EXPECT_EQ(textOf(v, 10), c.decimal);
        EXPECT_EQ(v.isMinimal(), 0);
        EXPECT_EQ(v.getExtraSignBytes(), c.extra) << c.der;
        EXPECT_EQ(in.buffer.getPosition(), in.bytes.size());
        EXPECT_EQ(toHex(encoded(v)), c.der);

        // A copy encodes minimally; an assignment keeps the form that was read.
        BigInteger copy(v);
        EXPECT_EQ(copy.isMinimal(), 255);
        EXPECT_EQ(toHex(encoded(copy)), toHex(opensslGenstr(std::string("INTEGER:") + c.decimal)));
        // Declared first and assigned on the next line on purpose: "BigInteger assigned = v" would
        // call the copy constructor, which drops the redundant bytes.
        BigInteger assigned;
        assigned = v;
        EXPECT_EQ(toHex(encoded(assigned)), c.der);
        // A new value is minimal again.
        assigned.setWord(5);
        EXPECT_EQ(toHex(encoded(assigned)), "02 01 05");
    }
    // More redundant bytes than the count can hold are refused.
    std::string many = "02 82 01 02";
    // The header announces 0x0102 = 258 content bytes: 257 zeros and the 05. As 05 has its top bit
    // clear, all 257 zeros are redundant.
    for (int i = 0; i < 257; ++i)
        many += " 00";
    many += " 05";
    Der tooMany(many);
    BigInteger v;
    EXPECT_EQ(v.decodeLenient(&tooMany.buffer), 0);
}

// An empty content is no number: it fails in both readers without taking the next element's
// first byte, so the next element still reads.
TEST(BigInteger, EmptyContentFails) {
    for (bool lenient : {false, true}) {
        Der in("02 00 02 01 05");
        BigInteger v;
        EXPECT_EQ(lenient ? v.decodeLenient(&in.buffer) : v.decode(&in.buffer), 0);
        // Both header bytes, 02 and 00, are consumed, which leaves the position at the tag of the
        // second element. The strict reader then reads it into the same v that just failed.
        EXPECT_EQ(in.buffer.getPosition(), 2u);
        EXPECT_EQ(v.decode(&in.buffer), 1);
        EXPECT_EQ(textOf(v, 10), "5");
    }
}

TEST(BigInteger, ReadersRefuseWrongTagsAndShortContent) {
    // The position shows how far each reader came before giving up. In the third case tag, length
    // marker and four length bytes make 6, and the announced 2147483647 content bytes are not
    // there. A lone 02 leaves the position at 1, after the tag.
    struct Case {
        const char* der;
        uint32_t position;
    } cases[] = {
        {"04 01 05", 2},     // not an INTEGER: position after the header
        {"02 03 01 02", 2},  // content beyond the data
        {"02 84 7F FF FF FF 01", 6},
        {"02", 1},
    };
    for (const auto& c : cases) {
        for (bool lenient : {false, true}) {
            Der in(c.der);
            BigInteger v;
            EXPECT_EQ(lenient ? v.decodeLenient(&in.buffer) : v.decode(&in.buffer), 0) << c.der;
            EXPECT_EQ(in.buffer.getPosition(), c.position) << c.der;
        }
    }
    BigInteger v;
    // An implicit tag stands in place of 02 while the content rules stay the same: 128 still needs
    // its 00, in reading and in writing.
    Der implicit("81 02 00 80");
    EXPECT_EQ(v.decodeTagged(&implicit.buffer, 0x81), 1);
    EXPECT_EQ(textOf(v, 10), "128");
    Buffer out;
    v.encodeTagged(&out, 0x81);
    EXPECT_EQ(toHex(out.getData(), out.getLength()), "81 02 00 80");
    Der lenientTagged("81 03 00 00 80");
    // 128 needs one 00, so one of the two zero bytes counts as extra. v still held a value from
    // the strict reader, whose extra count must be replaced.
    EXPECT_EQ(v.decodeLenientTagged(&lenientTagged.buffer, 0x81), 1);
    EXPECT_EQ(v.getExtraSignBytes(), 1);
}

TEST(BigInteger, TextAndByteForms) {
    // Hex text is made of whole bytes, so 258 is "0102" and not "102"; zero alone is the single
    // digit "0". Radix 8 is not supported and yields null.
    EXPECT_EQ(textOf(BigInteger(258), 16), "0102");
    EXPECT_EQ(textOf(BigInteger(255), 16), "FF");
    EXPECT_EQ(textOf(BigInteger(255), 10), "255");
    EXPECT_EQ(textOf(BigInteger(255), 8), "(null)");
    EXPECT_EQ(textOf(BigInteger(), 16), "0");
    EXPECT_EQ(textOf(fromText("-ff", 16), 16), "-FF");
    EXPECT_EQ(textOf(fromText("-1234567890123456789012345"), 10), "-1234567890123456789012345");
    // A refused radix and unreadable digits must both leave the old value in place.
    BigInteger unchanged(7);
    EXPECT_EQ(unchanged.setText("10", 8), 0);
    EXPECT_EQ(unchanged.setText("xyz", 16), 0);
    EXPECT_EQ(textOf(unchanged, 10), "7");

    // The result is the magnitude without its sign, big-endian, padded in front to whole 8-byte
    // words: two bytes become 8, ten become 16. The caller owns the array and frees it with
    // delete[].
    unsigned char* bytes = nullptr;
    uint32_t n = 1;
    BigInteger(0x0102).getPaddedBytes(&bytes, &n);
    EXPECT_EQ(toHex(bytes, n), "00 00 00 00 00 00 01 02");
    delete[] bytes;
    fromText("-0102030405060708090A", 16).getPaddedBytes(&bytes, &n);
    EXPECT_EQ(toHex(bytes, n), "00 00 00 00 00 00 01 02 03 04 05 06 07 08 09 0A");
    delete[] bytes;
    // Zero has no words, so the freed pointer and the old count of 16 are replaced by null and 0,
    // and there is nothing to delete.
    BigInteger().getPaddedBytes(&bytes, &n);
    EXPECT_EQ(bytes, nullptr);
    EXPECT_EQ(n, 0u);

    // setBytes takes an unsigned big-endian number, unlike the DER content: the leading 00 is
    // dropped and the 0x80 after it does not make the value negative.
    const unsigned char raw[] = {0x00, 0x80, 0x01};
    BigInteger set;
    set.setBytes(raw, sizeof raw);
    EXPECT_EQ(textOf(set, 16), "8001");
    EXPECT_EQ(set.byteLength(), 2u);
    set.setBytes(nullptr, 4);
    EXPECT_EQ(set.isZero(), 255);

    // Each 64-bit word is reversed in its own place. The low word 030405060708090A turns into
    // 0A09080706050403, and the high word, 0102 with six zero bytes in front, into
    // 0201000000000000.
    BigInteger swapped = fromText("0102030405060708090A", 16);
    swapped.swapWordBytes();
    EXPECT_EQ(textOf(swapped, 16), "02010000000000000A09080706050403");
    // A negative value becomes the non-negative number with the same two's complement bits in
    // whole words: -1 gives 2^64 - 1, and -2^64, which takes two words, gives 2^128 - 2^64.
    // Positive values stay as they are.
    BigInteger negative = fromText("-1", 10);
    negative.toTwosComplement();
    EXPECT_EQ(textOf(negative, 16), "FFFFFFFFFFFFFFFF");
    BigInteger wider = fromText("-10000000000000000", 16);
    wider.toTwosComplement();
    EXPECT_EQ(textOf(wider, 16), "FFFFFFFFFFFFFFFF0000000000000000");
    BigInteger positive(5);
    positive.toTwosComplement();
    EXPECT_EQ(textOf(positive, 10), "5");
}

TEST(BigInteger, Arithmetic) {
    BigInteger a = fromText("123456789012345678901234567890");
    BigInteger b = fromText("-987654321");
    // Each operation stores into x and returns 255. The remainder takes the sign of the dividend,
    // so -987654321 mod 1000 is -321, and subWord goes below zero. The inverse 2753 can be checked
    // by hand: 17 * 2753 = 46801 = 15 * 3120 + 1.
    struct Case {
        std::function<unsigned char(BigInteger&)> op;
        const char* expected;
    } cases[] = {
        {[&](BigInteger& x) { return x.add(a, b); }, "123456789012345678900246913569"},
        {[&](BigInteger& x) { return x.sub(a, b); }, "123456789012345678902222222211"},
        {[&](BigInteger& x) { return x.mul(a, b); }, "-121932631124828532112482853211126352690"},
        {[&](BigInteger& x) { return x.mod(b, BigInteger(1000)); }, "-321"},
        {[&](BigInteger& x) { return x.modExp(BigInteger(4), BigInteger(13), BigInteger(497)); },
         "445"},
        {[&](BigInteger& x) { return x.modMul(a, a, BigInteger(1000003)); }, "289740"},
        {[&](BigInteger& x) { return x.gcd(BigInteger(462), BigInteger(1071)); }, "21"},
        {[&](BigInteger& x) { return x.modInverse(BigInteger(3), BigInteger(11)); }, "4"},
        {[&](BigInteger& x) { return x.modInverse(BigInteger(17), BigInteger(3120)); }, "2753"},
        {[&](BigInteger& x) { return x.subWord(BigInteger(10), 12); }, "-2"},
        {[&](BigInteger& x) { return x.mulWord(a, 10); }, "1234567890123456789012345678900"},
    };
    for (const auto& c : cases) {
        BigInteger x;
        EXPECT_EQ(c.op(x), 255) << c.expected;
        EXPECT_EQ(textOf(x, 10), c.expected);
    }
    BigInteger q, rest;
    EXPECT_EQ(q.divide(rest, a, BigInteger(1000000007)), 255);
    EXPECT_EQ(textOf(q, 10), "123456788148148161864");
    EXPECT_EQ(textOf(rest, 10), "197434842");
    // Division by zero is refused by divide and by mod, and q must still hold the quotient from
    // the division before.
    EXPECT_EQ(q.divide(rest, a, BigInteger()), 0);
    EXPECT_EQ(q.mod(a, BigInteger()), 0);
    EXPECT_EQ(textOf(q, 10), "123456788148148161864");

    // No inverse: 0 and the value 0.
    BigInteger inverse(9);
    EXPECT_EQ(inverse.modInverse(BigInteger(2), BigInteger(4)), 0);
    EXPECT_EQ(inverse.isZero(), 255);

    // Operands may be the target itself.
    BigInteger x(3);
    x.mul(x, x);
    x.add(x, x);
    EXPECT_EQ(textOf(x, 10), "18");
    x.addWord(2);
    EXPECT_EQ(x.getWord(), 20u);
    EXPECT_EQ(x.modWord(7), 6u);
    // 2^64 does not fit one word; getWord then answers with all bits set, not with the low word,
    // which would be 0.
    EXPECT_EQ(fromText("18446744073709551616").getWord(), ~0UL);
}

TEST(BigInteger, Predicates) {
    EXPECT_EQ(BigInteger().differsFrom(0), 0);
    EXPECT_EQ(BigInteger(1).differsFrom(0), 255);
    EXPECT_EQ(BigInteger(1).differsFrom(1), 0);
    // The whole signed value is compared, not its low word: -1 has the magnitude 1 and 2^64 + 1
    // has the low word 1, yet both differ from 1.
    EXPECT_EQ(fromText("-1").differsFrom(1), 255);
    EXPECT_EQ(fromText("18446744073709551617").differsFrom(1), 255);
    EXPECT_EQ(BigInteger(2).differsFrom(1), 255);

    EXPECT_LT(fromText("-5").compare(BigInteger(3)), 0);
    EXPECT_GT(BigInteger(5).compare(BigInteger(3)), 0);
    EXPECT_EQ(BigInteger(3).compare(BigInteger(3)), 0);
    EXPECT_EQ(BigInteger(3).isOdd(), 255);
    EXPECT_EQ(BigInteger(4).isOdd(), 0);
    EXPECT_EQ(BigInteger().isZero(), 255);
    EXPECT_EQ(fromText("-3").isNegative(), 255);

    // The bit asked for is the highest one of the topmost word in use. 2^63 and 2^127 have it set;
    // 2^119 also takes two words but leaves it clear. Zero has no word at all.
    EXPECT_EQ(fromText("8000000000000000", 16).isTopBitSet(), 255);
    EXPECT_EQ(fromText("7FFFFFFFFFFFFFFF", 16).isTopBitSet(), 0);
    EXPECT_EQ(fromText("80000000000000000000000000000000", 16).isTopBitSet(), 255);
    EXPECT_EQ(fromText("800000000000000000000000000000", 16).isTopBitSet(), 0);
    EXPECT_EQ(BigInteger().isTopBitSet(), 0);

    // 2^127 - 1 is prime; 2^128 + 1 is not.
    EXPECT_EQ(fromText("7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", 16).isProbablePrime(50), 1);
    // This check answers 1 or 0, while the predicates above answer 255 or 0.
    EXPECT_EQ(fromText("100000000000000000000000000000001", 16).isProbablePrime(50), 0);
    EXPECT_EQ(BigInteger(1).isProbablePrime(50), 0);
}

// Words are filled from the least significant up, each word's bytes little-endian, one fill of 8
// bytes per word; then bit 0 and the two top bits are set.
TEST(BigInteger, RandomizeFillsWordsFromTheBottom) {
    ScriptedGenerator script;
    BigInteger v;
    ASSERT_EQ(v.randomize(16, &script), 255);
    // The first fill, 01 to 08, makes the low word 0807060504030201, and the second, 09 to 10 hex,
    // the high word 100F0E0D0C0B0A09. Setting the two top bits turns 0x10 into 0xD0; bit 0 is
    // already set by the 01.
    EXPECT_EQ(textOf(v, 16), "D00F0E0D0C0B0A090807060504030201");
    EXPECT_EQ(script.fills, (std::vector<uint32_t>{8, 8}));

    ScriptedGenerator odd;
    // Nine bytes are rounded up to two whole words, so a fresh generator gives the same value as
    // for sixteen.
    ASSERT_EQ(v.randomize(9, &odd), 255);
    EXPECT_EQ(textOf(v, 16), "D00F0E0D0C0B0A090807060504030201");

    SystemRandomGenerator system;
    ASSERT_EQ(v.randomize(64, &system), 255);
    unsigned char* bytes;
    uint32_t n;
    v.getPaddedBytes(&bytes, &n);
    // 64 bytes are exactly eight words, so no padding comes in front: bytes[0] holds the two
    // forced top bits and bytes[63] the forced low bit.
    ASSERT_EQ(n, 64u);
    EXPECT_EQ(bytes[0] & 0xC0, 0xC0);
    EXPECT_EQ(bytes[63] & 1, 1);
    delete[] bytes;
    EXPECT_EQ(v.isTopBitSet(), 255);

    BigInteger untouched(5);
    EXPECT_EQ(untouched.randomize(0, &system), 0);
    EXPECT_EQ(untouched.randomize(8, nullptr), 0);
    EXPECT_EQ(textOf(untouched, 10), "5");
}

// The length of the DER form is counted once per value: every operation that changes the value,
// including those that write into this object from outside (a division's remainder, a decode), is
// followed by an encoding of the new value's length, as openssl encodes it.
TEST(BigInteger, EncodedLengthFollowsEveryChangeOfValue) {
    struct Case {
        const char* name;
        std::function<void(BigInteger&)> change;
    } cases[] = {
        {"addWord across a byte", [](BigInteger& v) { v.addWord(1); }},
        {"sub to negative", [](BigInteger& v) { v.sub(v, fromText("100000")); }},
        {"mul", [](BigInteger& v) { v.mul(v, v); }},
        {"setWord", [](BigInteger& v) { v.setWord(0x8000); }},
        {"setText", [](BigInteger& v) { v.setText("-80", 16); }},
        {"setBytes",
         [](BigInteger& v) {
             const unsigned char bytes[] = {0xFF, 0xFF, 0xFF};
             v.setBytes(bytes, 3);
         }},
        {"swapWordBytes", [](BigInteger& v) { v.swapWordBytes(); }},
        {"toTwosComplement",
         [](BigInteger& v) {
             v.setText("-1", 10);
             // Makes v count the length of -1, one content byte, before the conversion turns it
             // into 2^64 - 1, which needs nine.
             encoded(v);
             v.toTwosComplement();
         }},
        {"divide remainder",
         [](BigInteger& v) {
             // v is written here as the remainder, 7, through another object's method.
             BigInteger q;
             q.divide(v, fromText("1000000007"), fromText("1000"));
         }},
        {"modInverse without inverse",
         [](BigInteger& v) { v.modInverse(fromText("4"), fromText("8")); }},
        {"decode",
         [](BigInteger& v) {
             // These three content bytes are -32769, so the length grows from the one byte that
             // 127 needed.
             Der in("02 03 FF 7F FF");
             v.decode(&in.buffer);
         }},
        {"setContent",
         [](BigInteger& v) {
             const unsigned char content[] = {0x00, 0x00, 0x80};
             v.setContent(content, 3);
         }},
        {"randomize",
         [](BigInteger& v) {
             ScriptedGenerator generator;
             v.randomize(16, &generator);
         }},
    };
    for (const auto& c : cases) {
        BigInteger v = fromText("127");
        // Not just a check of the start value: encoding here makes v count its length, so that a
        // count kept across the change would show up below.
        EXPECT_EQ(toHex(encoded(v)), "02 01 7F") << c.name;
        c.change(v);
        // The expected bytes are built from the text of v after the change, so each case needs no
        // hand-written result. addWord, for one, turns 127 into 128 and the content from one byte
        // into two.
        EXPECT_EQ(toHex(encoded(v)), toHex(opensslGenstr("INTEGER:" + textOf(v, 10)))) << c.name;
        BigInteger copy(v);
        EXPECT_EQ(toHex(encoded(copy)), toHex(encoded(v))) << c.name;
    }
}
