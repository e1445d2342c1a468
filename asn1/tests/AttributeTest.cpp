// Attributes: the signed attributes of openssl cms -sign output, sets and values of indefinite
// length, implicit tags, and unterminated or truncated values.
#include "Asn1TestSupport.h"
#include "Attribute.h"
#include "AttributeList.h"
#include "AttributeValue.h"
#include "AttributeValues.h"
#include "Attributes.h"
#include "ObjectIdentifier.h"
#include "ValueTestSupport.h"

#include <gtest/gtest.h>

#include <memory>

using namespace peerkit;

namespace {

// The counterpart of decodeAll for an element under an implicit tag. The position is checked on
// success alone, since a refused input may stop anywhere; the raw result goes back so that tests
// can compare it exactly.
template <class T>
int decodeTaggedAll(T& value, unsigned char tag, const Bytes& der) {
    Buffer in;
    in.assign(der.data(), uint32_t(der.size()));
    int result = value.decodeTagged(tag, &in);
    if (result) {
        EXPECT_EQ(in.getPosition(), der.size());
    }
    return result;
}

}  // namespace

// Takes real signed attributes out of a CMS message and checks that they decode, re-encode under
// both tags, survive cloning, and hold the digest openssl computes separately.
TEST(Attributes, SignedAttributesOfOpensslCms) {
    TempDir dir;
    TestSigner signer = makeTestSigner(dir);
    writeFile(dir.file("data"), "content to sign\n");
    runOk({"openssl", "cms", "-sign", "-binary", "-in", dir.file("data"), "-signer",
           signer.certificate, "-inkey", signer.key, "-outform", "DER", "-out",
           dir.file("signed.der")});
    Bytes der = readFile(dir.file("signed.der"));
    // ContentInfo, [0], SignedData, signerInfos SET, SignerInfo, then signedAttrs [0].
    Bytes signedAttributes;
    // Depth counts from 0 at ContentInfo, which puts signedAttrs at 5. The other [0] elements lie
    // elsewhere: the content at 4, the certificates at 3, and a certificate's version at 6.
    for (const Asn1Line& line : asn1parse(dir.file("signed.der")))
        if (line.depth == 5 && line.text.rfind("cont [ 0 ]", 0) == 0)
            signedAttributes = elementBytes(der, line);
    ASSERT_FALSE(signedAttributes.empty());

    Attributes attributes;
    ASSERT_EQ(decodeTaggedAll(attributes, 0xA0, signedAttributes), 1);
    // openssl adds at least content type, signing time and message digest by default.
    EXPECT_GE(attributes.getCount(), 3);
    bool contentType = false, messageDigest = false;
    for (int i = 0; i < attributes.getCount(); ++i) {
        contentType |= attributes.hasTypeAt(i, "1.2.840.113549.1.9.3") != 0;
        // The two attributes are looked up differently on purpose, one by dotted text and one by
        // ObjectIdentifier, so both lookups are exercised.
        ObjectIdentifier digest("1.2.840.113549.1.9.4");
        messageDigest |= attributes.hasTypeOidAt(i, &digest) != 0;
    }
    EXPECT_TRUE(contentType);
    EXPECT_TRUE(messageDigest);
    // An implicit tag replaces the SET's own tag and leaves length and contents alone. Plain
    // encoding must therefore differ from the message in the first byte, 0x31 in place of 0xA0,
    // and nowhere else.
    Bytes asSet = signedAttributes;
    asSet[0] = 0x31;
    EXPECT_EQ(encodeAll(attributes), asSet);
    Buffer tagged;
    attributes.encodeTagged(0xA0, &tagged);
    EXPECT_EQ(Bytes(tagged.getData(), tagged.getData() + tagged.getLength()), signedAttributes);
    std::unique_ptr<Attributes> copy(attributes.clone());
    EXPECT_EQ(encodeAll(*copy), asSet);

    // The message digest's value is kept as its encoding: an OCTET STRING of the SHA-256.
    runOk({"openssl", "dgst", "-sha256", "-binary", "-out", dir.file("digest"), dir.file("data")});
    for (int i = 0; i < attributes.getCount(); ++i) {
        if (!attributes.hasTypeAt(i, "1.2.840.113549.1.9.4"))
            continue;
        // The values object is owned and freed here, while the pointers from peekAt are borrowed
        // and must not be freed.
        std::unique_ptr<AttributeValues> values(attributes.peekAt(i)->getValues());
        ASSERT_EQ(values->getCount(), 1);
        // The OCTET STRING header: tag 04 and length 0x20, the 32 bytes of a SHA-256 digest.
        Bytes expected = {0x04, 0x20};
        Bytes digest = readFile(dir.file("digest"));
        expected.insert(expected.end(), digest.begin(), digest.end());
        EXPECT_EQ(
            ownedHex(values->peekAt(0)->getEncoding(), values->peekAt(0)->getEncodingLength()),
            toHex(expected));
    }
    // Under another tag the set is refused.
    Attributes wrongTag;
    EXPECT_EQ(decodeTaggedAll(wrongTag, 0xA1, signedAttributes), 0);
}

TEST(Attributes, IndefiniteFormsAreReadAndWrittenDefinite) {
    // In the first case the three pairs of zeros close the value set, the attribute and the outer
    // set. Written definite, the value set holds 3 bytes, the attribute 5 + 5 = 10 (0A) and the
    // outer set 12 (0C). The structures are rebuilt this way, but a value is copied as received,
    // so its own indefinite lengths stay.
    struct Case {
        const char* der;
        const char* reencoded;
    } cases[] = {
        // Indefinite SEQUENCE and SET of values.
        {"31 80 30 80 06 03 55 04 03 31 80 0C 01 41 00 00 00 00 00 00",
         "31 0C 30 0A 06 03 55 04 03 31 03 0C 01 41"},
        // A value that is itself indefinite is kept whole, end-of-contents octets included.
        {"31 13 30 11 06 03 55 04 03 31 0A 24 80 04 01 41 04 01 42 00 00",
         "31 13 30 11 06 03 55 04 03 31 0A 24 80 04 01 41 04 01 42 00 00"},
        {"31 14 30 12 06 03 55 04 03 31 0B 30 80 30 80 02 01 05 00 00 00 00",
         "31 14 30 12 06 03 55 04 03 31 0B 30 80 30 80 02 01 05 00 00 00 00"},
        // Empty sets.
        {"31 00", "31 00"},
        {"31 09 30 07 06 03 55 04 03 31 00", "31 09 30 07 06 03 55 04 03 31 00"},
    };
    for (const Case& c : cases) {
        Attributes attributes;
        ASSERT_EQ(decodeAll(attributes, fromHex(c.der)), 1) << c.der;
        EXPECT_EQ(toHex(encodeAll(attributes)), c.reencoded) << c.der;
    }
    AttributeValue value;
    ASSERT_EQ(decodeAll(value, fromHex("24 80 04 01 41 24 80 04 01 42 00 00 00 00")), 1);
    // Two openings of 2 bytes, two strings of 3 and two endings of 2 make 14. Stopping at the
    // first 00 00 would give 12.
    EXPECT_EQ(value.getEncodingLength(), 14u);
    // Indefinite nesting of any depth is kept whole.
    Bytes deep;
    for (int i = 0; i < 100; ++i)
        deep.insert(deep.end(), {0x30, 0x80});
    deep.insert(deep.end(), {0x02, 0x01, 0x05});
    // One pair of zeros for each of the 100 openings, 403 bytes in all. A limit on nesting depth
    // would fail here.
    deep.insert(deep.end(), 200, 0x00);
    AttributeValue kept;
    ASSERT_EQ(decodeAll(kept, deep), 1);
    EXPECT_EQ(encodeAll(kept), deep);
    // A value with nothing set has a null encoding and writes no bytes, not even a header.
    AttributeValue empty;
    EXPECT_EQ(empty.getEncoding(), nullptr);
    EXPECT_EQ(toHex(encodeAll(empty)), "");
}

TEST(Attributes, UnterminatedAndTruncatedValuesFail) {
    // The cases differ in where the data ends: before any terminator, halfway through one, after
    // the inner terminator but not the outer, inside a string claiming 5 bytes with 1 left, after
    // a length of FFFFFFF0, and before or just after a lone tag.
    const char* cases[] = {
        // Indefinite values without their end-of-contents octets: at the end of the data the
        // past-the-end byte must not be read as one more header, forever.
        "24 80 04 01 41",
        "24 80 04 01 41 00",
        "30 80 30 80 02 01 05 00 00",
        "24 80 04 05 41",
        "24 80 04 84 FF FF FF F0",
        "30 80 04 01",
        "30",
        "",
    };
    for (const char* hex : cases) {
        Bytes der = fromHex(hex);
        AttributeValue value;
        EXPECT_EQ(decodeAll(value, der), 0) << hex;
    }
    // The whole value sits in storage beyond the written length: still refused.
    Bytes full = fromHex("30 80 30 80 02 01 05 00 00 00 00");
    // Cuts run from 0 to 10 of the 11 bytes. With 10, the final zero is still in memory just past
    // the end, so a decoder that looks at storage instead of the length would wrongly succeed.
    for (uint32_t cut = 0; cut < full.size(); ++cut) {
        Buffer reused;
        reused.assign(full.data(), uint32_t(full.size()));
        reused.setLength(cut);
        AttributeValue value;
        EXPECT_EQ(value.decode(&reused), 0) << cut;
    }
    // Sets of indefinite length must end inside the data too.
    for (const char* hex :
         {"31 80 30 80 06 03 55 04 03 31 80 0C 01 41 00 00 00 00",
          "31 80 30 80 06 03 55 04 03 31 80 0C 01 41", "31 80 30 07 06 03 55 04 03 31 00"}) {
        // The first input lacks one of its three terminators, the second lacks all three, and the
        // third has a definite attribute inside an outer set that isn't closed.
        Attributes attributes;
        EXPECT_EQ(decodeAll(attributes, fromHex(hex)), 0) << hex;
    }
    // An attribute whose values run past its SEQUENCE, and one without values.
    for (const char* hex : {"30 08 06 03 55 04 03 31 03 0C 01 41", "30 05 06 03 55 04 03"}) {
        // In the first input the SEQUENCE announces 8 bytes; the type takes 5 and leaves 3, but
        // the value set needs 5. In the second the type uses up all 5 bytes.
        Attribute attribute;
        EXPECT_EQ(decodeAll(attribute, fromHex(hex)), 0) << hex;
    }
}

TEST(Attributes, ListsAndImplicitTags) {
    Bytes der = fromHex(
        "30 18 30 0A 06 03 55 04 03 31 03 0C 01 41 30 0A 06 03 55 04 0A 31 03 0C "
        "01 42");
    AttributeList list;
    ASSERT_EQ(decodeAll(list, der), 1);
    EXPECT_EQ(list.getCount(), 2);
    // A match is reported as 255, not 1, so callers should test for nonzero. An index past the end
    // counts as no match.
    EXPECT_EQ(list.hasTypeAt(1, "2.5.4.10"), 255);
    EXPECT_EQ(list.hasTypeAt(2, "2.5.4.10"), 0);
    EXPECT_EQ(encodeAll(list), der);
    Bytes implicit = der;
    implicit[0] = 0xA1;
    AttributeList anyTag;
    // Unlike Attributes, this list accepts a tag other than the one asked for: A1 is read although
    // A0 was given.
    EXPECT_EQ(decodeTaggedAll(anyTag, 0xA0, implicit), 1);
    EXPECT_EQ(anyTag.getCount(), 2);
    // The SEQUENCE form only, of definite length.
    AttributeList indefinite;
    EXPECT_EQ(decodeAll(indefinite, fromHex("30 80 30 0A 06 03 55 04 03 31 03 0C 01 41 00 00")), 0);
    // Removal returns 1, and an index out of range returns 0 and changes nothing. One attribute of
    // 12 bytes remains, hence the length 0C.
    EXPECT_EQ(list.removeAt(0), 1);
    EXPECT_EQ(list.removeAt(5), 0);
    EXPECT_EQ(toHex(encodeAll(list)), "30 0C 30 0A 06 03 55 04 0A 31 03 0C 01 42");

    Attribute built;
    built.setType("1.2.840.113549.1.9.3");
    AttributeValue contentType;
    Bytes oid = fromHex("06 09 2A 86 48 86 F7 0D 01 07 01");
    // The encoding must be complete, tag and length included, because it is written out unchanged.
    contentType.setEncoding(oid.data(), uint32_t(oid.size()));
    AttributeValues values(&contentType);
    built.setValues(&values);
    // The type takes 11 bytes and the value set 2 + 11 = 13, together 24, which is the 0x18 of the
    // header.
    EXPECT_EQ(toHex(encodeAll(built)),
              "30 18 06 09 2A 86 48 86 F7 0D 01 09 03 31 0B 06 09 2A 86 48 86 F7 0D 01 07 01");
    EXPECT_EQ(ownedText(built.getType()), "1.2.840.113549.1.9.3");
    Attributes set(&built);
    EXPECT_EQ(set.hasTypeAt(0, "1.2.840.113549.1.9.3"), 255);
    EXPECT_EQ(set.removeAt(0), 1);
    // Removing the last attribute leaves a valid empty set, not an empty encoding.
    EXPECT_EQ(toHex(encodeAll(set)), "31 00");
}
