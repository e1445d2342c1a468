// The codec writes DER byte for byte as openssl asn1parse generates it, its length operations
// agree, and its readers take openssl's encodings back to the same values.
#include "Buffer.h"
#include "ObjectIdentifier.h"
#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <memory>

using namespace peerkit;

namespace {

// One row of the table: a value described twice, once in openssl's genstr syntax and once as calls
// on a Buffer. The factories below build rows whose closures capture the value, writeCases gathers
// them, and the first test runs them one at a time. The closures run long after the factory has
// returned, so they must own what they use or point at static storage.
struct WriteCase {
    // Serves both as the input handed to openssl and as the trace label that identifies a failing
    // row.
    std::string genstr;
    std::function<void(Buffer&)> write;
    // Gives the size of the whole element, tag and length octets included, since it is compared
    // with the size of openssl's output. It may be null, and the check is then skipped; the same
    // holds for readBack.
    std::function<uint32_t(Buffer&)> encodedLength;
    // Reads openssl's bytes back and checks the value; returns the reader's result.
    std::function<int(Buffer&)> readBack;
};

// The interesting values sit where the minimal two's complement content grows by a byte: 127 is 7F
// but 128 needs 00 80 to stay positive, while -128 is 80 and -129 becomes FF 7F.
WriteCase integerCase(int32_t v) {
    return {"INTEGER:" + std::to_string(v), [v](Buffer& b) { b.writeInteger(v); },
            [v](Buffer& b) { return b.integerEncodedLength(v); },
            [v](Buffer& b) {
                int32_t got = 0;
                int r = b.readInteger(&got);
                EXPECT_EQ(got, v);
                return r;
            }};
}

// Takes the same INTEGER syntax through the 64-bit calls, so small values must come out as short
// as from the 32-bit ones. For 1 << 40 the content is six bytes, 01 followed by five zeros.
WriteCase longIntegerCase(int64_t v) {
    return {"INTEGER:" + std::to_string(v), [v](Buffer& b) { b.writeLongInteger(v); },
            [v](Buffer& b) { return b.longIntegerEncodedLength(v); },
            [v](Buffer& b) {
                int64_t got = 0;
                int r = b.readLongInteger(&got);
                EXPECT_EQ(got, v);
                return r;
            }};
}

// Builds rows for plain octet strings. The genstr is passed separately because openssl may need
// the bytes spelled as text or as hex, and the caller must keep the two forms equal.
WriteCase octetsCase(const std::string& genstr, Bytes bytes) {
    // Shared ownership lets every copy of the closures use one array, and the pointer handed to
    // the Buffer stays valid for as long as any closure lives.
    auto shared = std::make_shared<Bytes>(std::move(bytes));
    // An empty string still needs a pointer: a null one stands for an absent value.
    static const unsigned char none = 0;
    // Chosen at call time: the address of the static byte for an empty string, otherwise the array
    // itself. The length passed beside it is still 0 in the empty case, so that byte is not part
    // of the value.
    auto data = [shared] { return shared->empty() ? &none : shared->data(); };
    return {genstr,
            [shared, data](Buffer& b) { b.writeOctetString(data(), uint32_t(shared->size())); },
            [shared, data](Buffer& b) {
                return b.octetStringEncodedLength(data(), uint32_t(shared->size()));
            },
            [shared](Buffer& b) {
                unsigned char* got = nullptr;
                uint32_t n = 0;
                int r = b.readOctetString(&got, &n);
                // The reader hands over an array that the caller must release with delete[].
                // Taking ownership before the comparison frees it whatever the check finds.
                std::unique_ptr<unsigned char[]> owned(got);
                EXPECT_EQ(Bytes(got, got + n), *shared);
                return r;
            }};
}

// The tag picks the string type, for example 0x0C for UTF8String or 0x13 for PrintableString. No
// length is passed, so the text ends at its first NUL and must not contain one.
WriteCase textCase(const std::string& genstr, unsigned char tag, std::string text) {
    return {genstr, [tag, text](Buffer& b) { b.writeTextTagged(text.c_str(), tag); },
            [tag, text](Buffer& b) { return b.textTaggedEncodedLength(text.c_str(), tag); },
            [tag, text](Buffer& b) {
                char* got = nullptr;
                int r = b.readTextTagged(&got, tag);
                std::unique_ptr<char[]> owned(got);
                // A null result does not equal an empty string here, so for the empty text the
                // reader has to deliver a real, terminated string.
                EXPECT_STREQ(got, text.c_str());
                return r;
            }};
}

// The value makes a full trip from dotted text to DER and back to text, so the arcs must come back
// in canonical decimal form. Each closure builds its own ObjectIdentifier, so no state passes
// between writing, measuring and reading.
WriteCase oidCase(const std::string& dotted) {
    return {"OBJECT:" + dotted,
            [dotted](Buffer& b) {
                ObjectIdentifier oid(dotted.c_str());
                b.writeObjectIdentifier(&oid);
            },
            [dotted](Buffer& b) {
                ObjectIdentifier oid(dotted.c_str());
                return b.objectIdentifierEncodedLength(&oid);
            },
            [dotted](Buffer& b) {
                ObjectIdentifier oid;
                int r = b.readObjectIdentifier(&oid);
                // toText returns an array the caller owns, hence the unique_ptr with delete[].
                std::unique_ptr<char[]> text(oid.toText());
                EXPECT_STREQ(text.get(), dotted.c_str());
                return r;
            }};
}

// Covers tag numbers above 30, which do not fit in the first octet: its low five bits are all ones
// and the number follows in base 128. The tag octets are packed into tagValue, first octet
// highest. For 1000 in the application class that is 5F, then 87 68, because 1000 = 7 * 128 + 104.
// With no readBack, such rows check the bytes and the length only.
WriteCase multiByteTagCase(const std::string& tagSpec, uint32_t tagValue) {
    return {
        "IMPLICIT:" + tagSpec + ",OCTETSTRING:abc",
        [tagValue](Buffer& b) { b.writeMultiByteTagged(tagValue, 3, (const unsigned char*)"abc"); },
        [tagValue](Buffer& b) { return b.multiByteTaggedEncodedLength(tagValue, 3); }, nullptr};
}

std::vector<WriteCase> writeCases() {
    // Two bytes per character, high byte first: a, b and the euro sign U+20AC, which the matching
    // genstr spells as the UTF-8 bytes E2 82 AC.
    Bytes bmp = {0x00, 'a', 0x00, 'b', 0x20, 0xAC};
    // Bits are numbered from the top of the first byte, so bits 0 and 1 give C0 and bit 9 gives 40
    // in the second byte. Ten bits are used, which leaves 6 unused at the end.
    Bytes bits = {0xC0, 0x40};
    // Sizes on either side of 255 select different long forms of the length: 200 is written as 81
    // C8 and 300 as 82 01 2C.
    Bytes twoHundred(200, 0x5A), threeHundred(300, 0xA5);
    std::vector<WriteCase> cases = {
        integerCase(0),
        integerCase(-1),
        integerCase(127),
        integerCase(128),
        integerCase(-128),
        integerCase(-129),
        integerCase(255),
        integerCase(256),
        integerCase(-32768),
        integerCase(INT32_MAX),
        integerCase(INT32_MIN),
        longIntegerCase(int64_t(1) << 40),
        longIntegerCase(-(int64_t(1) << 40)),
        longIntegerCase(INT64_MAX),
        longIntegerCase(INT64_MIN),
        longIntegerCase(0),
        {"BOOLEAN:TRUE", [](Buffer& b) { b.writeBoolean(0xFF); },
         [](Buffer& b) { return b.booleanEncodedLength(0xFF); },
         [](Buffer& b) {
             unsigned char v = 0;
             int r = b.readBoolean(&v);
             EXPECT_EQ(v, 0xFF);
             return r;
         }},
        {"BOOLEAN:FALSE", [](Buffer& b) { b.writeBoolean(0); },
         [](Buffer& b) { return b.booleanEncodedLength(0); },
         [](Buffer& b) {
             // Starts at 1 so that a reader which leaves the output untouched fails the comparison
             // with 0.
             unsigned char v = 1;
             int r = b.readBoolean(&v);
             EXPECT_EQ(v, 0);
             return r;
         }},
        {"ENUMERATED:3", [](Buffer& b) { b.writeEnumerated(3); },
         [](Buffer& b) { return b.enumeratedEncodedLength(3); },
         [](Buffer& b) {
             unsigned char v = 0;
             int r = b.readEnumerated(&v);
             EXPECT_EQ(v, 3);
             return r;
         }},
        {"INTEGER:5", [](Buffer& b) { b.writeSmallInteger(5); },
         [](Buffer& b) { return b.smallIntegerEncodedLength(5); },
         [](Buffer& b) {
             unsigned char v = 0;
             int r = b.readSmallInteger(&v);
             EXPECT_EQ(v, 5);
             return r;
         }},
        {"NULL", [](Buffer& b) { b.writeNull(); }, [](Buffer& b) { return b.nullEncodedLength(); },
         [](Buffer& b) { return b.readNull(); }},
        {"NULL", [](Buffer& b) { b.writeNullValue(); },
         [](Buffer& b) { return b.nullValueEncodedLength(); },
         [](Buffer& b) { return b.readNullValue(); }},
        octetsCase("OCTETSTRING:", {}),
        octetsCase("OCTETSTRING:abc", bytesOf("abc")),
        octetsCase("FORMAT:HEX,OCTETSTRING:" + hex(twoHundred), twoHundred),
        octetsCase("FORMAT:HEX,OCTETSTRING:" + hex(threeHundred), threeHundred),
        {"OCTETSTRING:text", [](Buffer& b) { b.writeOctetStringText("text"); },
         [](Buffer& b) { return b.octetStringTextEncodedLength("text"); },
         [](Buffer& b) {
             char* got = nullptr;
             int r = b.readOctetStringText(&got);
             std::unique_ptr<char[]> owned(got);
             EXPECT_STREQ(got, "text");
             return r;
         }},
        {"OCTETSTRING:chars", [](Buffer& b) { b.writeOctetStringChars("chars", 5); },
         [](Buffer& b) { return b.octetStringCharsEncodedLength("chars", 5); },
         [](Buffer& b) {
             char* got = nullptr;
             uint32_t n = 0;
             int r = b.readOctetStringChars(&got, &n);
             std::unique_ptr<char[]> owned(got);
             EXPECT_EQ(n, 5u);
             EXPECT_STREQ(got, "chars");
             return r;
         }},
        {"FORMAT:HEX,BITSTRING:C0FF",
         [](Buffer& b) { b.writeBitString((const unsigned char*)"\xC0\xFF", 2, 0); },
         [](Buffer& b) { return b.bitStringEncodedLength(2); },
         [](Buffer& b) {
             unsigned char* got = nullptr;
             uint32_t n = 0;
             // Starts at 9, outside the valid range 0 to 7, so the later check for 0 proves that
             // the reader stored a count.
             unsigned char unused = 9;
             int r = b.readBitString(&got, &n, &unused);
             std::unique_ptr<unsigned char[]> owned(got);
             EXPECT_EQ(toHex(got, n), "C0 FF");
             EXPECT_EQ(unused, 0);
             return r;
         }},
        {"FORMAT:BITLIST,BITSTRING:0,1,9",
         [bits](Buffer& b) { b.writeBitString(bits.data(), 2, 6); },
         [](Buffer& b) { return b.bitStringEncodedLength(2); },
         [](Buffer& b) {
             unsigned char* got = nullptr;
             uint32_t n = 0;
             unsigned char unused = 0;
             int r = b.readBitString(&got, &n, &unused);
             std::unique_ptr<unsigned char[]> owned(got);
             EXPECT_EQ(toHex(got, n), "C0 40");
             EXPECT_EQ(unused, 6);
             return r;
         }},
        {"FORMAT:BITLIST,BITSTRING:0,1,9",
         [](Buffer& b) {
             // The header takes the count of data bytes without the octet for unused bits, yet the
             // DER length must include it: 2 data bytes give 03 03 06, and the data follows as raw
             // bytes. Header and data have to be written in this order.
             b.writeBitStringHeader(2, 6);
             b.appendBytes((const unsigned char*)"\xC0\x40", 2);
         },
         [](Buffer& b) { return b.bitStringEncodedLength(2); },
         [](Buffer& b) {
             uint32_t n = 0;
             unsigned char unused = 0;
             int r = b.readBitStringHeader(&n, &unused);
             EXPECT_EQ(n, 2u);
             EXPECT_EQ(unused, 6);
             // The header reader stops at the first data byte, so the data is skipped by hand.
             // Without this step the test's check that the whole input was consumed would fail.
             b.setPosition(b.getPosition() + n);
             return r;
         }},
        oidCase("1.2.840.113549.1.1.11"),
        oidCase("2.5.4.3"),
        oidCase("2.100.3"),
        oidCase("2.999.1"),
        oidCase("2.39"),
        oidCase("1.39.5"),
        oidCase("0.0"),
        oidCase("0.9.2342.19200300.100.1.25"),
        oidCase("1.3.6.1.4.1.311.25.1"),
        oidCase("1.2.127.128.16383.16384.4294967295"),
        oidCase("2.16.840.1.101.3.4.2.1"),
        textCase("FORMAT:UTF8,UTF8:h\xC3\xA9llo", 0x0C, "h\xC3\xA9llo"),
        textCase("UTF8:", 0x0C, ""),
        textCase("PRINTABLESTRING:Nexa Test", 0x13, "Nexa Test"),
        textCase("IA5STRING:firma@example.it", 0x16, "firma@example.it"),
        textCase("UTCTIME:260101120000Z", 0x17, "260101120000Z"),
        textCase("GENTIME:20260101120000Z", 0x18, "20260101120000Z"),
        {"FORMAT:UTF8,BMPSTRING:ab\xE2\x82\xAC",
         [bmp](Buffer& b) { b.writeOctetStringTagged(bmp.data(), uint32_t(bmp.size()), 0x1E); },
         [bmp](Buffer& b) {
             return b.octetStringTaggedEncodedLength(bmp.data(), uint32_t(bmp.size()), 0x1E);
         },
         [bmp](Buffer& b) {
             unsigned char* got = nullptr;
             uint32_t n = 0;
             int r = b.readOctetStringTagged(&got, &n, 0x1E);
             std::unique_ptr<unsigned char[]> owned(got);
             EXPECT_EQ(Bytes(got, got + n), bmp);
             return r;
         }},
        {"IMPLICIT:0,OCTETSTRING:abc",
         [](Buffer& b) { b.writeOctetStringTagged((const unsigned char*)"abc", 3, 0x80); },
         [](Buffer& b) {
             return b.octetStringTaggedEncodedLength((const unsigned char*)"abc", 3, 0x80);
         },
         [](Buffer& b) {
             // This reader returns a pointer into the buffer's own data, so nothing is freed here
             // and the pointer must not be used after the buffer goes away.
             const unsigned char* got = nullptr;
             uint32_t n = 0;
             int r = b.readOctetStringTaggedInPlace(&got, &n, 0x80);
             EXPECT_EQ(std::string((const char*)got, n), "abc");
             // The content starts right after one tag octet and one length octet, 80 03.
             EXPECT_EQ(got, b.getData() + 2);
             return r;
         }},
        {"IMPLICIT:2,INTEGER:-129", [](Buffer& b) { b.writeIntegerTagged(-129, 0x82); },
         [](Buffer& b) { return b.integerTaggedEncodedLength(-129, 0x82); },
         [](Buffer& b) {
             int32_t v = 0;
             int r = b.readIntegerTagged(&v, 0x82);
             EXPECT_EQ(v, -129);
             return r;
         }},
        {"IMPLICIT:5,INTEGER:1099511627776",
         [](Buffer& b) { b.writeLongIntegerTagged(int64_t(1) << 40, 0x85); },
         [](Buffer& b) { return b.longIntegerTaggedEncodedLength(int64_t(1) << 40, 0x85); },
         [](Buffer& b) {
             int64_t v = 0;
             int r = b.readLongIntegerTagged(&v, 0x85);
             EXPECT_EQ(v, int64_t(1) << 40);
             return r;
         }},
        {"IMPLICIT:1,NULL", [](Buffer& b) { b.writeNullTagged(0x81); }, nullptr,
         [](Buffer& b) { return b.readNullTagged(0x81); }},
        {"IMPLICIT:3,BOOLEAN:TRUE", [](Buffer& b) { b.writeByteTagged(0xFF, 0x83); },
         [](Buffer& b) { return b.byteTaggedEncodedLength(0xFF, 0x83); },
         [](Buffer& b) {
             unsigned char v = 0;
             int r = b.readByteTagged(&v, 0x83);
             EXPECT_EQ(v, 0xFF);
             return r;
         }},
        {"IMPLICIT:4,FORMAT:HEX,BITSTRING:0F",
         [](Buffer& b) { b.writeBitStringTagged((const unsigned char*)"\x0F", 1, 0, 0x84); },
         nullptr,
         [](Buffer& b) {
             unsigned char* got = nullptr;
             uint32_t n = 0;
             unsigned char unused = 0;
             int r = b.readBitStringTagged(&got, &n, &unused, 0x84);
             std::unique_ptr<unsigned char[]> owned(got);
             EXPECT_EQ(toHex(got, n), "0F");
             return r;
         }},
        {"IMPLICIT:8,OBJECT:1.2.3",
         [](Buffer& b) {
             ObjectIdentifier oid("1.2.3");
             b.writeObjectIdentifierTagged(&oid, 0x88);
         },
         nullptr,
         [](Buffer& b) {
             ObjectIdentifier oid;
             int r = b.readObjectIdentifierTagged(&oid, 0x88);
             // A match is reported as 255, not 1, so the result is compared with that exact
             // number.
             EXPECT_EQ(oid.equalsText("1.2.3"), 255);
             return r;
         }},
        multiByteTagCase("31", 0x9F1F),
        multiByteTagCase("100", 0x9F64),
        multiByteTagCase("1000A", 0x5F8768),
        multiByteTagCase("200000", 0x9F8C9A40),
    };
    return cases;
}

}  // namespace

// Each row is checked in up to three ways: the bytes written, the computed length, and the value
// read back. Reading starts from openssl's output and not from the bytes just written, so a writer
// and a reader that share the same mistake cannot hide it from each other.
TEST(CodecWrite, MatchesOpensslGenstr) {
    for (const auto& c : writeCases()) {
        SCOPED_TRACE(c.genstr);
        Bytes expected = opensslGenstr(c.genstr);
        // An empty result means openssl produced nothing to compare with. The assertion ends the
        // whole test, so the remaining rows do not run either.
        ASSERT_FALSE(expected.empty());
        Buffer b;
        c.write(b);
        EXPECT_EQ(toHex(b.getData(), b.getLength()), toHex(expected));
        if (c.encodedLength) {
            // Called on the buffer that already holds the element, so the result must depend on
            // the value alone and not on what the buffer contains.
            EXPECT_EQ(c.encodedLength(b), expected.size());
        }
        if (c.readBack) {
            Buffer in;
            in.attach(expected.data(), uint32_t(expected.size()));
            EXPECT_EQ(c.readBack(in), 1);
            // The reader has to consume the element exactly; stopping early or running past the
            // end shows up here even when the value is right.
            EXPECT_EQ(in.getPosition(), expected.size());
        }
    }
}

// Builds a nested structure by hand and compares it with openssl's. Headers carry the length of
// what follows and are written first, so every length is computed from the inside out before the
// first write. The measuring calls and the writing calls must list the same elements, or the outer
// header would disagree with its content.
TEST(CodecWrite, StructuresAndLongLengthsMatchOpensslGenconf) {
    TempDir dir;
    Bytes big(70000);
    // Multiplying by 7 runs through all 256 byte values before repeating, so bytes that are
    // dropped or shifted by less than 256 places change the content.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = (unsigned char)(i * 7);
    // The names left of the equals signs are only labels; the order of lines in a section sets the
    // order of elements. In the set, BOOLEAN (tag 01) comes before ENUMERATED (tag 0A), which is
    // also the order DER requires, so the writes below must keep it.
    Bytes expected = opensslGenconf(dir,
                                    "asn1=SEQUENCE:top\n"
                                    "[top]\n"
                                    "version=INTEGER:2\n"
                                    "alg=SEQUENCE:alg\n"
                                    "flags=SET:flags\n"
                                    "ctx=EXPLICIT:0,OCTETSTRING:hello\n"
                                    "big=FORMAT:HEX,OCTETSTRING:" +
                                        hex(big) +
                                        "\n"
                                        "[alg]\n"
                                        "oid=OBJECT:1.2.840.113549.1.1.11\n"
                                        "null=NULL\n"
                                        "[flags]\n"
                                        "b=BOOLEAN:TRUE\n"
                                        "e=ENUMERATED:1\n");
    Buffer b(10);
    ObjectIdentifier oid("1.2.840.113549.1.1.11");
    const auto* hello = (const unsigned char*)"hello";
    // Content length only, without the enclosing header: 11 bytes for the identifier and 2 for the
    // null make 13.
    uint32_t alg = b.objectIdentifierEncodedLength(&oid) + b.nullEncodedLength();
    uint32_t flags = b.booleanEncodedLength(0xFF) + b.enumeratedEncodedLength(1);
    uint32_t inner = b.octetStringEncodedLength(hello, 5);
    uint32_t bigLength = b.octetStringEncodedLength(big.data(), uint32_t(big.size()));
    // The sequence and set calls take a content length and return it with the header added,
    // whereas headerLength returns the header alone, so inner is added separately. The parts are 3
    // + 15 + 8 + 2 + 7 + 70005 = 70040.
    uint32_t top = b.integerEncodedLength(2) + b.sequenceEncodedLength(alg) +
                   b.setEncodedLength(flags) + b.headerLength(0xA0, inner) + inner + bigLength;
    b.writeSequenceHeader(top);
    b.writeInteger(2);
    b.writeSequenceHeader(alg);
    b.writeObjectIdentifier(&oid);
    b.writeNull();
    b.writeSetHeader(flags);
    b.writeBoolean(0xFF);
    b.writeEnumerated(1);
    // 0xA0 is context tag 0 with the constructed bit set. Explicit tagging wraps the complete
    // octet string, so the result is A0 07 followed by 04 05 and the text.
    b.writeHeader(0xA0, inner);
    b.writeOctetString(hello, 5);
    b.writeOctetString(big.data(), uint32_t(big.size()));
    // Stops here on a size mismatch, before the contents are compared and before the offset from
    // the end is used below.
    ASSERT_EQ(b.getLength(), expected.size());
    EXPECT_EQ(Bytes(b.getData(), b.getData() + b.getLength()), expected);
    // Adding the outer header, 30 83 01 11 98, to the 70040 content bytes gives 70045.
    EXPECT_EQ(b.sequenceEncodedLength(top), expected.size());
    // The 70000-byte string carries the three-byte long form.
    EXPECT_EQ(toHex(expected.data() + expected.size() - bigLength, 5), "04 83 01 11 70");
}
