// The codec readers: BER forms, where the position stands after each kind of failure, and
// declared lengths that do not fit the data.
#include "Buffer.h"
#include "ObjectIdentifier.h"
#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace peerkit;

namespace {

// Own storage holding exactly the given bytes (capacity = length).
class Der {
public:
    explicit Der(const std::string& hex) : bytes(fromHex(hex)) {
        buffer.assign(bytes.data(), uint32_t(bytes.size()));
    }
    // Lets a test call Buffer's methods straight on a Der; the other operator passes the Buffer to
    // functions that take a reference.
    Buffer* operator->() { return &buffer; }
    Buffer& operator*() { return buffer; }

private:
    Bytes bytes;
    Buffer buffer;
};

// Shows everything written so far, wherever the read position stands.
std::string written(const Buffer& b) {
    return toHex(b.getData(), b.getLength());
}

}  // namespace

// The lengths lie on the edges where the field grows: 127 is the last to fit one byte, and 128
// needs 81 80.
TEST(CodecRead, LengthForms) {
    struct Case {
        uint32_t length;
        const char* hex;
    } cases[] = {{0, "00"},
                 {127, "7F"},
                 {128, "81 80"},
                 {255, "81 FF"},
                 {256, "82 01 00"},
                 {65535, "82 FF FF"},
                 {65536, "83 01 00 00"},
                 {0xFFFFFF, "83 FF FF FF"},
                 {0x01000000, "84 01 00 00 00"},
                 {0xFFFFFFFF, "84 FF FF FF FF"}};
    for (const auto& c : cases) {
        Buffer b;
        b.writeLength(c.length);
        EXPECT_EQ(written(b), c.hex);
        EXPECT_EQ(b.lengthFieldLength(c.length), b.getLength());
        // Starts at 1 so that the case of length 0 proves that readLength stores its result.
        uint32_t back = 1;
        EXPECT_EQ(b.readLength(&back), 1);
        EXPECT_EQ(back, c.length);
        EXPECT_EQ(b.headerLength(0x30, c.length), 1 + b.getLength());
    }
    uint32_t n = 0;
    // DER would write this length as 05. The longer BER form is accepted.
    Der nonMinimal("81 05");
    EXPECT_EQ(nonMinimal->readLength(&n), 1);
    EXPECT_EQ(n, 5u);
    Der tooLong("85 01 02 03 04 05");
    EXPECT_EQ(tooLong->readLength(&n), 0);
    // Five length bytes are more than a uint32_t holds. The reader stops right after the byte 85
    // and leaves the five unread.
    EXPECT_EQ(tooLong->getPosition(), 1u);
    Der indefinite("80");
    // readLength reports the indefinite form as length 0, the same as an empty value. Code that
    // must tell them apart needs the readers that fill in definite.
    EXPECT_EQ(indefinite->readLength(&n), 1);
    EXPECT_EQ(n, 0u);
}

TEST(CodecRead, Headers) {
    unsigned char tag = 0, definite = 0;
    uint32_t n = 0;
    Der padded("00 00 30 03 02 01 05");
    // Zero pairs in front of a header are skipped. Reading ends at 4, two bytes of padding plus
    // tag and length, while peeking puts the position back to 0.
    EXPECT_EQ(padded->peekHeader(&tag, &n), 1);
    EXPECT_EQ(padded->getPosition(), 0u);
    EXPECT_EQ(padded->readHeader(&tag, &n), 1);
    EXPECT_EQ(tag, 0x30);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(padded->getPosition(), 4u);

    Der indefinite("30 80");
    EXPECT_EQ(indefinite->peekHeaderForm(&tag, &n, &definite), 1);
    EXPECT_EQ(indefinite->getPosition(), 0u);
    EXPECT_EQ(indefinite->readHeaderForm(&tag, &n, &definite), 1);
    EXPECT_EQ(definite, 0);
    EXPECT_EQ(n, 0u);
    Der definiteForm("30 03");
    EXPECT_EQ(definiteForm->readHeaderForm(&tag, &n, &definite), 1);
    // definite is 0xFF for a definite length and 0 for an indefinite one, not 1 and 0.
    EXPECT_EQ(definite, 0xFF);

    Der wrongSet("31 00");
    EXPECT_EQ(wrongSet->readSequenceHeader(&n), 0);
    // A wrong tag is noticed after the whole header has been read, so the position is behind it
    // and not back at the tag.
    EXPECT_EQ(wrongSet->getPosition(), 2u);
    Der set("31 80");
    EXPECT_EQ(set->readSetHeaderForm(&n, &definite), 1);
    EXPECT_EQ(definite, 0);

    Der fiveLengthBytes("30 85 01 02 03 04 05");
    EXPECT_EQ(fiveLengthBytes->peekHeader(&tag, &n), 0);
    // A peek restores the position when it fails, too.
    EXPECT_EQ(fiveLengthBytes->getPosition(), 0u);

    // A header may announce more than the data holds: only the content readers refuse that.
    Der truncated("30 82 01 00 02 01");
    EXPECT_EQ(truncated->readSequenceHeader(&n), 1);
    // The length 82 01 00 announces 256 bytes and just two follow. Callers that use n themselves
    // must check it against the data.
    EXPECT_EQ(n, 256u);

    // At the end the past-the-end value 1 reads as a tag and a length.
    Der empty("05 00");
    empty->readNull();
    EXPECT_EQ(empty->readHeader(&tag, &n), 1);
    EXPECT_EQ(tag, 1);
    EXPECT_EQ(n, 1u);
    // Reading at the end does not move the position any further.
    EXPECT_EQ(empty->getPosition(), 2u);
}

TEST(CodecRead, EndOfContentsAndIndefiniteHeaders) {
    Der eoc("00 00");
    EXPECT_EQ(eoc->readEndOfContents(), 1);
    Der notEoc("05 00");
    EXPECT_EQ(notEoc->readEndOfContents(), 0);
    // The first byte already rules out an end marker, so the second is not consumed.
    EXPECT_EQ(notEoc->getPosition(), 1u);
    Der half("00 05");
    // Both bytes must be zero; a zero followed by 05 is refused.
    EXPECT_EQ(half->readEndOfContents(), 0);

    unsigned char tag = 0;
    Der seq("30 80 00 00");
    EXPECT_EQ(seq->peekIndefiniteHeader(&tag), 1);
    EXPECT_EQ(seq->getPosition(), 0u);
    EXPECT_EQ(tag, 0x30);
    EXPECT_EQ(seq->readSequenceIndefiniteHeader(), 1);
    EXPECT_EQ(seq->readEndOfContents(), 1);
    Der a0("A0 80");
    EXPECT_EQ(a0->readIndefiniteHeader(&tag), 1);
    EXPECT_EQ(tag, 0xA0);
    Der a0again("A0 80");
    // This reader also demands the tag 30, while readIndefiniteHeader accepts A0 and reports it.
    EXPECT_EQ(a0again->readSequenceIndefiniteHeader(), 0);
    Der definite("30 03");
    EXPECT_EQ(definite->readIndefiniteHeader(&tag), 0);
    // A definite length is refused once tag and length are consumed, so a caller that wants to try
    // another form has to peek first.
    EXPECT_EQ(definite->getPosition(), 2u);

    Buffer b;
    // Each indefinite header needs its own end marker, and the inner one is closed first.
    b.writeSequenceIndefiniteHeader();
    b.writeIndefiniteHeader(0xA0);
    b.writeEndOfContents();
    b.writeEndOfContents();
    EXPECT_EQ(written(b), "30 80 A0 80 00 00 00 00");
    // The predicted lengths add up to 2 + 2 + 2 * 2 = 8, the size written.
    EXPECT_EQ(b.sequenceIndefiniteHeaderLength() + b.indefiniteHeaderLength(0xA0) +
                  2 * b.endOfContentsLength(),
              b.getLength());
}

TEST(CodecRead, Integers) {
    int32_t v = 0;
    int64_t w = 0;
    Der minusOne("02 01 80");
    EXPECT_EQ(minusOne->readInteger(&v), 1);
    // The content is two's complement, so the single byte 80 is sign-extended to -128 and not read
    // as 128.
    EXPECT_EQ(v, -128);
    Der longMinusOne("02 01 FF");
    EXPECT_EQ(longMinusOne->readLongInteger(&w), 1);
    EXPECT_EQ(w, -1);
    Der nonMinimal("02 02 00 05");
    EXPECT_EQ(nonMinimal->readInteger(&v), 1);
    // A superfluous leading zero byte is accepted when reading.
    EXPECT_EQ(v, 5);

    Buffer b;
    // The largest and the smallest int32_t both take four bytes. The top bit of 7F is clear and
    // that of 80 is set, so neither needs a byte in front to carry the sign.
    b.writeInteger(0x7FFFFFFF);
    b.writeInteger(int32_t(0x80000000u));
    EXPECT_EQ(written(b), "02 04 7F FF FF FF 02 04 80 00 00 00");
    Buffer big;
    // 2^40 is the byte 01 followed by five zero bytes, six in all.
    big.writeLongInteger(int64_t(1) << 40);
    EXPECT_EQ(written(big), "02 06 01 00 00 00 00 00");

    // Too long, or under another tag: the whole element is stepped over.
    Der fiveBytes("02 05 00 00 00 00 01 02 01 07");
    EXPECT_EQ(fiveBytes->readInteger(&v), 0);
    // The refusal depends on the number of content bytes, not on the value, which is 1 here. The
    // position is 2 + 5 = 7, so the next integer can be read at once.
    EXPECT_EQ(fiveBytes->getPosition(), 7u);
    EXPECT_EQ(fiveBytes->readInteger(&v), 1);
    EXPECT_EQ(v, 7);
    Der nineBytes("02 09 00 00 00 00 00 00 00 00 01");
    EXPECT_EQ(nineBytes->readLongInteger(&w), 0);
    EXPECT_EQ(nineBytes->getPosition(), 11u);
    Der otherTag("0A 02 01 02");
    EXPECT_EQ(otherTag->readInteger(&v), 0);
    EXPECT_EQ(otherTag->getPosition(), 4u);
    Der tagged("82 01 05");
    // The tagged reader behaves the same way: 82 is not the 81 asked for, and all three bytes are
    // stepped over.
    EXPECT_EQ(tagged->readIntegerTagged(&v, 0x81), 0);
    EXPECT_EQ(tagged->getPosition(), 3u);
}

// Each value has length 0 and is followed by the INTEGER 5. A reader that fetched a content byte
// without looking at the length would take the 02 of that INTEGER as its value and leave the
// position inside the next element.
TEST(CodecRead, EmptyValuesDoNotTakeTheNextElementsByte) {
    struct Case {
        const char* name;
        const char* hex;
        // The lambdas hide the different result types, so one loop can drive all the readers. The
        // values read are not looked at, just the return codes.
        std::function<int(Buffer&)> read;
    } cases[] = {
        {"readInteger", "02 00 02 01 05",
         [](Buffer& b) {
             int32_t v;
             return b.readInteger(&v);
         }},
        {"readLongInteger", "02 00 02 01 05",
         [](Buffer& b) {
             int64_t v;
             return b.readLongInteger(&v);
         }},
        {"readIntegerTagged", "80 00 02 01 05",
         [](Buffer& b) {
             int32_t v;
             return b.readIntegerTagged(&v, 0x80);
         }},
        {"readLongIntegerTagged", "80 00 02 01 05",
         [](Buffer& b) {
             int64_t v;
             return b.readLongIntegerTagged(&v, 0x80);
         }},
        {"readSmallInteger", "02 00 02 01 05",
         [](Buffer& b) {
             unsigned char v;
             return b.readSmallInteger(&v);
         }},
        {"readBoolean", "01 00 02 01 05",
         [](Buffer& b) {
             unsigned char v;
             return b.readBoolean(&v);
         }},
        {"readEnumerated", "0A 00 02 01 05",
         [](Buffer& b) {
             unsigned char v;
             return b.readEnumerated(&v);
         }},
        {"readByteTagged", "83 00 02 01 05",
         [](Buffer& b) {
             unsigned char v;
             return b.readByteTagged(&v, 0x83);
         }},
    };
    for (const auto& c : cases) {
        Der der(c.hex);
        EXPECT_EQ(c.read(*der), 0) << c.name;
        // The position stands right behind the empty element, which is what lets the INTEGER after
        // it be read.
        EXPECT_EQ(der->getPosition(), 2u) << c.name;
        int32_t next = 0;
        EXPECT_EQ(der->readInteger(&next), 1) << c.name;
        EXPECT_EQ(next, 5) << c.name;
    }
}

// There are two behaviours: most readers stop behind the header, at 2, while the integer readers
// step over the content as well, to 5. Code that tries another reader after a failure depends on
// which one it has called.
TEST(CodecRead, PositionAfterAWrongTag) {
    struct Case {
        const char* name;
        std::function<int(Buffer&)> read;
        uint32_t position;  // after "C5 03 AA BB CC"
    } cases[] = {
        {"readSequenceHeader",
         [](Buffer& b) {
             uint32_t n;
             return b.readSequenceHeader(&n);
         },
         2},
        {"readSetHeader",
         [](Buffer& b) {
             uint32_t n;
             return b.readSetHeader(&n);
         },
         2},
        {"readNull", [](Buffer& b) { return b.readNull(); }, 2},
        {"readNullTagged", [](Buffer& b) { return b.readNullTagged(0x85); }, 2},
        {"readBoolean",
         [](Buffer& b) {
             unsigned char v;
             return b.readBoolean(&v);
         },
         2},
        {"readOctetString",
         [](Buffer& b) {
             unsigned char* p;
             uint32_t n;
             return b.readOctetString(&p, &n);
         },
         2},
        {"readOctetStringInPlace",
         [](Buffer& b) {
             const unsigned char* p;
             uint32_t n;
             return b.readOctetStringInPlace(&p, &n);
         },
         2},
        {"readOctetStringTagged",
         [](Buffer& b) {
             unsigned char* p;
             uint32_t n;
             return b.readOctetStringTagged(&p, &n, 0x80);
         },
         2},
        {"readTextTagged",
         [](Buffer& b) {
             char* t;
             return b.readTextTagged(&t, 0x0C);
         },
         2},
        {"readOctetStringText",
         [](Buffer& b) {
             char* t;
             return b.readOctetStringText(&t);
         },
         2},
        {"readBitString",
         [](Buffer& b) {
             unsigned char* p;
             uint32_t n;
             unsigned char u;
             return b.readBitString(&p, &n, &u);
         },
         2},
        {"readObjectIdentifier",
         [](Buffer& b) {
             ObjectIdentifier oid;
             return b.readObjectIdentifier(&oid);
         },
         2},
        {"readInteger",
         [](Buffer& b) {
             // The integer readers skip the three content bytes too, which gives 2 + 3 = 5.
             int32_t v;
             return b.readInteger(&v);
         },
         5},
        {"readLongInteger",
         [](Buffer& b) {
             int64_t v;
             return b.readLongInteger(&v);
         },
         5},
    };
    for (const auto& c : cases) {
        // C5 is none of the tags these readers accept, and the element itself is complete, so the
        // tag is the sole reason for the failure.
        Der der("C5 03 AA BB CC");
        EXPECT_EQ(c.read(*der), 0) << c.name;
        EXPECT_EQ(der->getPosition(), c.position) << c.name;
    }
}

// Every encoding announces more content than is there, or lacks its end marker. Each is read
// twice: from storage of exact size, and from a larger buffer with old bytes behind the data.
TEST(CodecRead, ContentBeyondTheDataIsRefused) {
    struct Case {
        const char* name;
        const char* hex;
        std::function<int(Buffer&)> read;
    } cases[] = {
        {"readOctetString", "04 05 AA BB",
         [](Buffer& b) {
             unsigned char* p = nullptr;
             // The starting value 9 shows that the length is set to 0 on failure. The pointer
             // stays null, so the caller has nothing to free.
             uint32_t n = 9;
             int r = b.readOctetString(&p, &n);
             EXPECT_EQ(p, nullptr);
             EXPECT_EQ(n, 0u);
             return r;
         }},
        {"readOctetString huge", "04 84 FF FF FF F0 AA BB",
         [](Buffer& b) {
             // The header announces 4294967280 bytes and two follow.
             unsigned char* p = nullptr;
             uint32_t n;
             return b.readOctetString(&p, &n);
         }},
        {"readOctetStringInPlace", "04 05 AA BB",
         [](Buffer& b) {
             const unsigned char* p = nullptr;
             uint32_t n;
             int r = b.readOctetStringInPlace(&p, &n);
             EXPECT_EQ(p, nullptr);
             return r;
         }},
        {"readOctetStringTaggedInPlace", "80 03 AA",
         [](Buffer& b) {
             const unsigned char* p = nullptr;
             uint32_t n;
             return b.readOctetStringTaggedInPlace(&p, &n, 0x80);
         }},
        {"readOctetStringTagged", "80 03 AA",
         [](Buffer& b) {
             unsigned char* p = nullptr;
             uint32_t n;
             return b.readOctetStringTagged(&p, &n, 0x80);
         }},
        {"readTextTagged", "0C 10 61 62",
         [](Buffer& b) {
             char* t = nullptr;
             return b.readTextTagged(&t, 0x0C);
         }},
        {"readOctetStringChars", "04 03 61",
         [](Buffer& b) {
             char* t = nullptr;
             uint32_t n;
             return b.readOctetStringChars(&t, &n);
         }},
        {"readBitString", "03 04 00 FF",
         [](Buffer& b) {
             // Four bytes are announced, and just the unused-bits byte and one data byte exist.
             unsigned char* p = nullptr;
             uint32_t n;
             unsigned char u;
             return b.readBitString(&p, &n, &u);
         }},
        {"readBitStringHeader", "03 04 00 FF",
         [](Buffer& b) {
             // Unlike the SEQUENCE header reader, this one does check the announced length against
             // the data.
             uint32_t n;
             unsigned char u;
             return b.readBitStringHeader(&n, &u);
         }},
        {"readObjectIdentifier", "06 09 2A 86 48",
         [](Buffer& b) {
             ObjectIdentifier oid;
             return b.readObjectIdentifier(&oid);
         }},
        {"readInteger", "02 03 01 02",
         [](Buffer& b) {
             int32_t v;
             return b.readInteger(&v);
         }},
        {"readBoolean", "01 01",
         [](Buffer& b) {
             unsigned char v;
             return b.readBoolean(&v);
         }},
        {"constructed definite", "24 09 04 02 AA BB",
         [](Buffer& b) {
             // The segment inside is complete, but the outer length of 9 reaches beyond the four
             // bytes present.
             unsigned char* p = nullptr;
             uint32_t n;
             return b.readOctetString(&p, &n);
         }},
        {"constructed indefinite", "24 80 04 02 AA BB 04 09 CC",
         [](Buffer& b) {
             // The first segment is good and the second announces 9 bytes with one present. The
             // whole read fails; the part already joined is not returned.
             unsigned char* p = nullptr;
             uint32_t n;
             return b.readOctetString(&p, &n);
         }},
        {"constructed without end", "24 80 04 02 AA BB",
         [](Buffer& b) {
             // The data ends after a complete segment, where a further segment or the end marker
             // 00 00 would have to follow.
             unsigned char* p = nullptr;
             uint32_t n;
             return b.readOctetString(&p, &n);
         }},
    };
    for (const auto& c : cases) {
        Der der(c.hex);
        EXPECT_EQ(c.read(*der), 0) << c.name;

        // A reused buffer: the bytes after the written data are left from earlier content, so
        // the capacity alone does not bound what exists.
        Bytes bytes = fromHex(c.hex);
        // The 4096 bytes are filled with 04, which can pass for an OCTET STRING tag, a length or
        // content. A reader that went by the capacity would find what is missing there and
        // succeed.
        Buffer reused(4096);
        for (int i = 0; i < 4096; ++i)
            reused.appendByte(0x04);
        reused.clear();
        reused.appendBytes(bytes.data(), uint32_t(bytes.size()));
        EXPECT_EQ(c.read(reused), 0) << c.name << " (reused)";
    }
}

TEST(CodecRead, OctetStrings) {
    unsigned char* p = nullptr;
    uint32_t n = 0;
    const unsigned char* inPlace = nullptr;

    Der indefinite("24 80 04 02 AA BB 04 01 CC 00 00 05 00");
    ASSERT_EQ(indefinite->readOctetString(&p, &n), 1);
    EXPECT_EQ(toHex(p, n), "AA BB CC");
    delete[] p;
    // Reading the NULL shows that the end marker of the joined string was consumed as well.
    EXPECT_EQ(indefinite->readNull(), 1);

    Der definite("24 09 04 02 AA BB 04 03 CC DD EE 05 00");
    // The result 2 says the segments, 4 + 5 = 9 bytes with their headers, were joined into a new
    // array, which is why it is deleted below.
    ASSERT_EQ(definite->readOctetStringInPlace(&inPlace, &n), 2);
    EXPECT_EQ(toHex(inPlace, n), "AA BB CC DD EE");
    delete[] inPlace;
    EXPECT_EQ(definite->readNull(), 1);

    Der primitive("04 03 01 02 03");
    ASSERT_EQ(primitive->readOctetStringInPlace(&inPlace, &n), 1);
    // A primitive string is not copied: the pointer leads to the byte behind the two-byte header
    // and must not be deleted.
    EXPECT_EQ(inPlace, primitive->getData() + 2);
    EXPECT_EQ(n, 3u);

    Der emptyJoin("24 80 00 00");
    ASSERT_EQ(emptyJoin->readOctetString(&p, &n), 1);
    // A string joined from no segments is present but empty, so it gets a real array that the
    // caller frees. An absent string, written as a NULL, gives a null pointer instead.
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(n, 0u);
    delete[] p;

    Der absent("05 00");
    EXPECT_EQ(absent->readOctetString(&p, &n), 1);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(n, 0u);
    Der absentInPlace("05 00");
    // The result is 1 here as well; the null pointer is what marks the string as absent.
    EXPECT_EQ(absentInPlace->readOctetStringInPlace(&inPlace, &n), 1);
    EXPECT_EQ(inPlace, nullptr);

    Der emptyTagged("80 00");
    ASSERT_EQ(emptyTagged->readOctetStringTagged(&p, &n, 0x80), 1);
    // An empty primitive value is treated like the empty join: the pointer is not null and has to
    // be freed.
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(n, 0u);
    delete[] p;

    // Segments that are not primitive OCTET STRINGs, an empty definite form, and a segment that
    // runs past the outer length.
    for (const char* hex : {"24 80 24 80 04 01 AA 00 00 00 00", "24 80 02 01 AA 00 00", "24 00",
                            "24 05 04 02 AA BB 04 03 CC DD EE", "24 04 04 01 AA 00 04 00",
                            "24 80 04 80 AA 00 00 00 00"}) {
        // In "24 05" the first segment uses four of the five bytes, so the second cannot fit,
        // although its bytes do follow. "24 80 04 80" has a segment that is itself of indefinite
        // length.
        Der bad(hex);
        // p still holds the pointer freed above, so it is cleared before the check that a failure
        // returns none.
        p = nullptr;
        EXPECT_EQ(bad->readOctetString(&p, &n), 0) << hex;
        EXPECT_EQ(p, nullptr) << hex;
        // The failed read has moved the first object's position, so the other reader gets a fresh
        // one.
        Der badInPlace(hex);
        EXPECT_EQ(badInPlace->readOctetStringInPlace(&inPlace, &n), 0) << hex;
    }
    // A NULL stands for an absent string only without content: its content is no string value.
    for (const char* hex : {"05 03 61 62 63", "05 80 00 00"}) {
        // Seven separate objects, because every reader moves the position of the one it reads
        // from.
        Der readCopy(hex), readInPlace(hex), readTagged(hex), readTaggedInPlace(hex), readText(hex),
            readChars(hex), readTextTagged(hex);
        EXPECT_EQ(readCopy->readOctetString(&p, &n), 0) << hex;
        EXPECT_EQ(readInPlace->readOctetStringInPlace(&inPlace, &n), 0) << hex;
        EXPECT_EQ(readTagged->readOctetStringTagged(&p, &n, 0x80), 0) << hex;
        EXPECT_EQ(readTaggedInPlace->readOctetStringTaggedInPlace(&inPlace, &n, 0x80), 0) << hex;
        char* text = nullptr;
        EXPECT_EQ(readText->readOctetStringText(&text), 0) << hex;
        EXPECT_EQ(readChars->readOctetStringChars(&text, &n), 0) << hex;
        EXPECT_EQ(readTextTagged->readTextTagged(&text, 0x0C), 0) << hex;
        EXPECT_EQ(text, nullptr) << hex;
    }
    // What counts is that the length is zero, not that it is written in one byte.
    Der longForm("05 81 00");
    EXPECT_EQ(longForm->readOctetString(&p, &n), 1);
    EXPECT_EQ(p, nullptr);
    // Only readOctetString and readOctetStringInPlace join.
    Der constructedTagged("24 03 04 01 AA");
    // The tag byte is compared as a whole, including the bit for constructed, so 24 is not
    // accepted where 04 is asked for.
    EXPECT_EQ(constructedTagged->readOctetStringTagged(&p, &n, 0x04), 0);
}

TEST(CodecRead, TextsAndAbsentValues) {
    Buffer b;
    // The null pointer decides, not the count: with 5 announced bytes a NULL is still written.
    // writeTextTagged differs from the other writers here, giving an empty string under its own
    // tag, 0C 00.
    b.writeOctetString(nullptr, 5);
    b.writeOctetStringText(nullptr);
    b.writeTextTagged(nullptr, 0x0C);
    b.writeBitString(nullptr, 3, 0);
    b.writeBitStringTagged(nullptr, 3, 0, 0x81);
    b.writeOctetStringTagged(nullptr, 3, 0x80);
    EXPECT_EQ(written(b), "05 00 05 00 0C 00 05 00 05 00 05 00");
    // The length functions must follow the same rule for null, or the enclosing headers computed
    // from them would be wrong.
    EXPECT_EQ(b.octetStringEncodedLength(nullptr, 5), 2u);
    EXPECT_EQ(b.octetStringTextEncodedLength(nullptr), 2u);
    EXPECT_EQ(b.textTaggedEncodedLength(nullptr, 0x0C), 2u);
    EXPECT_EQ(b.octetStringTaggedEncodedLength(nullptr, 3, 0x80), 2u);

    char* text = nullptr;
    Der absentText("05 00 05 00");
    // The NULL is accepted whatever tag the caller asks for, and the text is null.
    EXPECT_EQ(absentText->readTextTagged(&text, 0x13), 1);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(absentText->readOctetStringText(&text), 1);
    EXPECT_EQ(text, nullptr);

    Der chars("04 03 61 62 63 13 02 78 79");
    uint32_t n = 0;
    // The count does not include the terminating zero, which is added so that the array can also
    // be used as a C string.
    ASSERT_EQ(chars->readOctetStringChars(&text, &n), 1);
    EXPECT_EQ(n, 3u);
    EXPECT_STREQ(text, "abc");
    delete[] text;
    ASSERT_EQ(chars->readTextTagged(&text, 0x13), 1);
    EXPECT_STREQ(text, "xy");
    delete[] text;
}

TEST(CodecRead, BitStrings) {
    unsigned char* p = nullptr;
    uint32_t n = 0;
    unsigned char unused = 0;

    Der masked("03 02 06 FF");
    ASSERT_EQ(masked->readBitString(&p, &n, &unused), 1);
    // Six unused bits leave the top two, so FF is masked to C0 and stray ones in the unused part
    // do not reach the caller.
    EXPECT_EQ(toHex(p, n), "C0");
    EXPECT_EQ(unused, 6);
    delete[] p;

    Der empty("03 01 00");
    EXPECT_EQ(empty->readBitString(&p, &n, &unused), 1);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(n, 0u);
    Der emptyWithUnused("03 01 03");
    // With no data bytes there is nothing the three unused bits could belong to.
    EXPECT_EQ(emptyWithUnused->readBitString(&p, &n, &unused), 0);
    Der emptyTagged("81 01 03");
    // The tagged reader is more lenient: it accepts the same content and returns an empty array
    // that must be freed, where the untagged one returns null for an empty string.
    ASSERT_EQ(emptyTagged->readBitStringTagged(&p, &n, &unused, 0x81), 1);
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(n, 0u);
    delete[] p;

    Der absent("05 00");
    EXPECT_EQ(absent->readBitString(&p, &n, &unused), 1);
    EXPECT_EQ(p, nullptr);

    // No unused-bits byte at all, and a count no byte can have.
    for (const char* hex : {"03 00", "03 02 08 FF", "03 02 FF FF"}) {
        // A byte has at most seven unused bits, so 8 and FF are refused. "03 00" lacks even the
        // byte that holds the count.
        Der bad(hex);
        EXPECT_EQ(bad->readBitString(&p, &n, &unused), 0) << hex;
        Der badTagged(hex);
        EXPECT_EQ(badTagged->readBitStringTagged(&p, &n, &unused, 0x03), 0) << hex;
    }
    // The NULL behind the empty element must not be used: its 05 would pass for a valid number of
    // unused bits.
    Der noContent("03 00 05 00");
    EXPECT_EQ(noContent->readBitStringHeader(&n, &unused), 0);
    EXPECT_EQ(n, 0u);

    Der header("03 03 00 AA BB");
    ASSERT_EQ(header->readBitStringHeader(&n, &unused), 1);
    // The length returned is that of the data alone, the announced 3 less the unused-bits byte,
    // and the position is at the first data byte.
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(header->getPosition(), 3u);
}

TEST(CodecRead, ObjectIdentifiers) {
    ObjectIdentifier rsa("1.2.840.113549.1.1.11");
    Buffer b;
    b.writeObjectIdentifier(&rsa);
    // The first two arcs share a byte, 1 * 40 + 2 = 42 or 2A. Later arcs are in base 128 with the
    // top bit set on all but the last byte: 840 is 6 * 128 + 72, written 86 48.
    EXPECT_EQ(written(b), "06 09 2A 86 48 86 F7 0D 01 01 0B");
    ObjectIdentifier back;
    ASSERT_EQ(b.readObjectIdentifier(&back), 1);
    EXPECT_EQ(back.getArcCount(), 7);
    EXPECT_EQ(back.equals(&rsa), 255);

    // 127 is the largest arc that fits one byte, and 128 the first that takes two, 81 00.
    ObjectIdentifier arcs("1.2.127.128");
    Buffer c;
    c.writeObjectIdentifier(&arcs);
    EXPECT_EQ(written(c), "06 04 2A 7F 81 00");

    // The first subidentifier holds the first two arcs; only the first arc is capped at 2.
    struct Case {
        // 81 34 is 128 + 52 = 180; from 80 up the first arc is 2, which leaves 100. 4F is 79,
        // below 80, so it is 40 + 39, read as 1.39. An empty content gives the single arc 0.
        const char* hex;
        const char* text;
    } cases[] = {
        {"06 03 81 34 03", "2.100.3"}, {"06 02 88 37", "2.999"}, {"06 01 77", "2.39"},
        {"06 01 4F", "1.39"},          {"06 01 27", "0.39"},     {"06 00", "0"},
    };
    for (const auto& c : cases) {
        Der der(c.hex);
        // The object starts with four other arcs, and none of them may be left over in the result.
        ObjectIdentifier oid("9.9.9.9");
        ASSERT_EQ(der->readObjectIdentifier(&oid), 1) << c.hex;
        std::unique_ptr<char[]> text(oid.toText());
        EXPECT_STREQ(text.get(), c.text) << c.hex;
    }

    // More than 64 arcs: the identifier keeps 64 and compares unequal to everything.
    std::string hex = "06 41 2A";
    // The length 41 is 65 bytes: 2A for two arcs and 64 more of one arc each, 66 arcs in all.
    for (int i = 0; i < 64; ++i)
        hex += " 05";
    Der many(hex);
    ObjectIdentifier overflowed;
    EXPECT_EQ(many->readObjectIdentifier(&overflowed), 1);
    EXPECT_EQ(overflowed.getArcCount(), 64);
    // An identifier that lost arcs is unequal even to itself, so it cannot be taken for another
    // one sharing its first 64.
    EXPECT_EQ(overflowed.equals(&overflowed), 0);
    EXPECT_EQ(many->getPosition(), 67u);
    Buffer again;
    again.writeObjectIdentifier(&overflowed);
    // All 65 content bytes are written back, including those of the arcs no longer held.
    EXPECT_EQ(written(again), hex);
    EXPECT_EQ(again.objectIdentifierEncodedLength(&overflowed), 67u);

    ObjectIdentifier none;
    Buffer d;
    // An identifier without arcs is written with one zero byte as content, since its encoding must
    // not be empty.
    d.writeObjectIdentifier(&none);
    EXPECT_EQ(written(d), "06 01 00");
    EXPECT_EQ(d.objectIdentifierEncodedLength(&none), 3u);
    // A null identifier writes nothing at all, unlike a null string, which leaves a NULL. The
    // length stays at the 3 bytes from before.
    d.writeObjectIdentifier(nullptr);
    EXPECT_EQ(d.objectIdentifierEncodedLength(nullptr), 0u);
    EXPECT_EQ(d.getLength(), 3u);
    EXPECT_EQ(d.readObjectIdentifier(nullptr), 0);
}

// A subidentifier cut off by the end or led by 80 is malformed; arcs wider than the 32 bits an arc
// holds never pass for the arc they would wrap to: the identifier keeps its octets, writes them
// back unchanged, shows every arc exactly (as openssl does) and equals nothing, while the arcs
// before the wide one stay readable.
TEST(CodecRead, ObjectIdentifierArcsAreExact) {
    // In "2A 86" and in the last case the final byte still has its top bit set, so the number
    // never ends. In the others a subidentifier starts with 80, a leading zero digit.
    for (const char* malformed : {"06 02 2A 86", "06 03 2A 80 01", "06 01 80", "06 02 80 01",
                                  "06 07 55 1D 90 80 80 80 93"}) {
        Der der(malformed);
        ObjectIdentifier oid("9.9");
        EXPECT_EQ(der->readObjectIdentifier(&oid), 0) << malformed;
    }
    // For 2.2^64 the first subidentifier is 2^64 + 80. The arc 2 can still be told from it, but
    // the second arc does not fit, which leaves one arc held.
    struct Case {
        const char* hex;
        bool wide;
        const char* aliasOf;  // what a 32-bit reading takes a wide identifier for
        const char* held;     // the arcs it holds
        int heldArcs;
    } cases[] = {
        // 2.5.29.4294967315, a private arc that wraps to basicConstraints.
        {"06 07 55 1D 90 80 80 80 13", true, "2.5.29.19", "2.5.29", 3},
        // sha256WithRSAEncryption with a last arc of 2^32 + 11.
        {"06 0D 2A 86 48 86 F7 0D 01 01 90 80 80 80 0B", true, "1.2.840.113549.1.1.11",
         "1.2.840.113549.1.1", 6},
        // A UUID arc under 2.25.
        {"06 14 69 82 B9 8A 86 B7 C3 F2 DA A8 BD 8C 9A DF B9 A6 DC F9 FC 1F", true, nullptr, "2.25",
         2},
        // 2.2^64: the second arc itself is wide.
        {"06 0A 82 80 80 80 80 80 80 80 80 50", true, nullptr, "2", 1},
        // Exactly 2^32 - 1 still fits.
        {"06 07 55 1D 8F FF FF FF 7F", false, nullptr, "2.5.29.4294967295", 4},
    };
    TempDir dir;
    for (const auto& c : cases) {
        Bytes der = fromHex(c.hex);
        writeFile(dir.file("oid.der"), der);
        std::string parsed =
            runOk({"openssl", "asn1parse", "-inform", "DER", "-in", dir.file("oid.der")});
        // asn1parse prints the identifier after the last colon of its line. The table must use
        // identifiers openssl has no name for, because it would print a known name instead of the
        // numbers.
        std::string exact = parsed.substr(parsed.rfind(':') + 1);
        exact.erase(exact.find_last_not_of(" \n") + 1);
        Der in(c.hex);
        ObjectIdentifier oid;
        ASSERT_EQ(in->readObjectIdentifier(&oid), 1) << c.hex;
        std::unique_ptr<char[]> text(oid.toText());
        EXPECT_EQ(text.get(), exact) << c.hex;
        EXPECT_EQ(oid.getArcCount(), c.heldArcs) << c.hex;
        ObjectIdentifier held(c.held);
        // The held arcs are a true prefix, so startsWith works even for a wide identifier, while
        // equality is refused in both directions below.
        EXPECT_EQ(oid.startsWith(&held), 255) << c.hex;
        EXPECT_EQ(oid.equals(&held), c.wide ? 0 : 255) << c.hex;
        EXPECT_EQ(held.equals(&oid), c.wide ? 0 : 255) << c.hex;
        // A wide identifier does not even equal its own exact text, so a caller cannot recognise
        // one through equalsText.
        EXPECT_EQ(oid.equalsText(text.get()), c.wide ? 0 : 255) << c.hex;
        if (c.aliasOf) {
            ObjectIdentifier alias(c.aliasOf);
            // Here the arcs are those a 32-bit reading would give, for example 2^32 + 19 read as
            // 19. Neither side may accept the other.
            EXPECT_EQ(oid.equalsText(c.aliasOf), 0) << c.hex;
            EXPECT_EQ(oid.equals(&alias), 0) << c.hex;
            EXPECT_EQ(alias.equals(&oid), 0) << c.hex;
        }
        Buffer out;
        out.writeObjectIdentifier(&oid);
        EXPECT_EQ(written(out), c.hex);
        EXPECT_EQ(out.objectIdentifierEncodedLength(&oid), der.size());
        // The copy must carry the kept octets as well as the arcs. Just the tag byte changes to
        // 88, so the rest of the hex text is compared from its third character on.
        std::unique_ptr<ObjectIdentifier> copy(oid.clone());
        Buffer copied;
        copied.writeObjectIdentifierTagged(copy.get(), 0x88);
        EXPECT_EQ(written(copied), "88" + std::string(c.hex).substr(2)) << c.hex;
        // Setting arcs makes it an identifier of the caller's, written from its arcs.
        copy->setArcCount(c.heldArcs);
        // The count set above equals the one already held, and still the kept octets are given up:
        // the output is now the same as that of an identifier built from the held arcs.
        Buffer rebuilt;
        rebuilt.writeObjectIdentifier(copy.get());
        Buffer expected;
        expected.writeObjectIdentifier(&held);
        EXPECT_EQ(written(rebuilt), written(expected)) << c.hex;
    }
}

TEST(CodecRead, MultiByteTags) {
    struct Case {
        // The tag's bytes are packed into one number with the first byte highest, so 0x9F64 is
        // written as 9F 64. One to four bytes are covered.
        uint32_t tag;
        const char* hex;
    } cases[] = {{0x9F, "9F 02 61 62"},
                 {0x9F64, "9F 64 02 61 62"},
                 {0x5F8768, "5F 87 68 02 61 62"},
                 {0x9F8C9A40, "9F 8C 9A 40 02 61 62"}};
    for (const auto& c : cases) {
        Buffer b;
        b.writeMultiByteTagged(c.tag, 2, (const unsigned char*)"ab");
        EXPECT_EQ(written(b), c.hex);
        EXPECT_EQ(b.multiByteTaggedEncodedLength(c.tag, 2), b.getLength());
        // The header length takes in the tag bytes and the length field, which leaves out just the
        // two content bytes.
        EXPECT_EQ(b.multiByteTaggedHeaderLength(c.tag, 2), b.getLength() - 2);
    }
    Buffer headerOnly;
    // With a null content just the header is written, though the length counts 300 bytes, 82 01
    // 2C. The caller has to append them.
    headerOnly.writeMultiByteTagged(0xBF8764, 300, nullptr);
    EXPECT_EQ(written(headerOnly), "BF 87 64 82 01 2C");
}
