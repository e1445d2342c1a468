// Extensions: the critical byte as read, values of every OCTET STRING form, names of extensions by
// their identifier, and lists under implicit tags.
#include "Asn1TestSupport.h"
#include "Extensions.h"
#include "ObjectIdentifier.h"
#include "ValueTestSupport.h"

#include <gtest/gtest.h>

#include <memory>

using namespace peerkit;

TEST(Extension, CriticalByteAndValueForms) {
    TempDir dir;
    struct Case {
        const char* genconf;
        const char* reencoded;  // empty: the same bytes
        unsigned char critical;
        const char* value;
    } cases[] = {
        {"e=OID:2.5.29.15\nc=BOOLEAN:TRUE\nv=FORMAT:HEX,OCTETSTRING:03020780", "", 0xFF,
         "03 02 07 80"},
        {"e=OID:2.5.29.19\nv=FORMAT:HEX,OCTETSTRING:3000", "", 0, "30 00"},
        {"e=OID:2.5.29.19\nc=FORMAT:HEX,IMPLICIT:1U,OCTETSTRING:01\nv=FORMAT:HEX,OCTETSTRING:3000",
         "", 0x01, "30 00"},
        // An explicit FALSE reads as not critical and is not written back.
        {"e=OID:2.5.29.19\nc=BOOLEAN:FALSE\nv=FORMAT:HEX,OCTETSTRING:3000",
         "30 09 06 03 55 1D 13 04 02 30 00", 0, "30 00"},
        // NULL means no value and is written back.
        {"e=OID:1.2.3\nv=NULL", "", 0, "(null)"},
        {"e=OID:1.2.3\nv=OCTETSTRING:", "", 0, ""},
    };
    for (const Case& c : cases) {
        // Each case lists only the fields of the extension; the section header added here makes
        // openssl wrap them in one SEQUENCE.
        Bytes der = opensslGenconf(dir, std::string("asn1=SEQUENCE:x\n[x]\n") + c.genconf + "\n");
        Extension extension;
        ASSERT_EQ(decodeAll(extension, der), 1) << c.genconf;
        // isCritical() returns the BOOLEAN's content byte as it was read, so 01 stays 01 and is
        // not turned into FF. Callers should test for non-zero, not for equality with 255.
        EXPECT_EQ(extension.isCritical(), c.critical) << c.genconf;
        // The expected texts keep two states apart: "(null)" for a value encoded as NULL, and an
        // empty text for an OCTET STRING of length zero.
        EXPECT_EQ(ownedHex(extension.getExtnValue(), extension.getExtnValueLength()), c.value)
            << c.genconf;
        EXPECT_EQ(toHex(encodeAll(extension)), *c.reencoded ? c.reencoded : toHex(der))
            << c.genconf;
        // Compared with the encoding of the source, not with der, because an explicit FALSE has
        // already been dropped there.
        std::unique_ptr<Extension> copy(extension.clone());
        EXPECT_EQ(encodeAll(*copy), encodeAll(extension)) << c.genconf;
    }
    // A constructed OCTET STRING, definite or not, is joined.
    for (const char* hex : {"30 0D 06 02 2A 03 24 07 04 01 41 04 02 42 43",
                            "30 0F 06 02 2A 03 24 80 04 01 41 04 02 42 43 00 00"}) {
        // The pieces 41 and 42 43 become one primitive string, 04 03 41 42 43. With the 4-byte
        // identifier that makes 9 content bytes for both inputs.
        Extension joined;
        ASSERT_EQ(decodeAll(joined, fromHex(hex)), 1) << hex;
        EXPECT_EQ(toHex(encodeAll(joined)), "30 09 06 02 2A 03 04 03 41 42 43") << hex;
    }
    Extension built;
    built.setExtnId("2.5.29.19");
    const unsigned char value[] = {0x30, 0x00};
    built.setExtnValue(value, 2);
    built.setCritical();
    EXPECT_EQ(toHex(encodeAll(built)), "30 0C 06 03 55 1D 13 01 01 FF 04 02 30 00");
    built.clearCritical();
    EXPECT_EQ(toHex(encodeAll(built)), "30 09 06 03 55 1D 13 04 02 30 00");
    // A null pointer overrides the length given with it: the 5 is ignored, the length reads as 0
    // and the value is written as NULL (05 00).
    built.setExtnValue(nullptr, 5);
    EXPECT_EQ(built.getExtnValueLength(), 0u);
    EXPECT_EQ(toHex(encodeAll(built)), "30 07 06 03 55 1D 13 05 00");
    // In order: a BOOLEAN without content and no value after it; an OCTET STRING claiming 5 bytes
    // where 2 remain; a SEQUENCE claiming 9 bytes where 8 follow; and a critical flag with no
    // value behind it.
    for (const char* hex : {"30 07 06 03 55 1D 13 01 00", "30 09 06 03 55 1D 13 04 05 30 00",
                            "30 09 06 03 55 1D 13 04 02 30", "30 08 06 03 55 1D 13 01 01 FF"}) {
        Extension bad;
        EXPECT_EQ(decodeAll(bad, fromHex(hex)), 0) << hex;
    }
}

TEST(Extension, ShortNames) {
    struct Case {
        const char* oid;
        const char* name;
    } cases[] = {
        {"2.5.29.17", "subjectAltName"},
        {"2.5.29.35", "authorityKeyIdentifier"},
        {"2.5.29.60", "expiredCertsOnCRL"},
        {"2.5.29.17.5", "subjectAltName"},
        {"2.5.29.99", "2.5.29.99"},
        {"2.5.29", "2.5.29"},
        {"1.3.6.1.5.5.7.1.1", "authorityInfoAccess"},
        {"1.3.6.1.5.5.7.1.3", "qcStatements"},
        {"1.3.6.1.5.5.7.1.12", "1.3.6.1.5.5.7.1.12"},
        {"1.3.6.1.5.5.7.48.1.5", "ocspNoCheck"},
        {"1.3.6.1.5.5.7.48.1.2", "1.3.6.1.5.5.7.48.1.2"},
        {"2.16.840.1.113730.1.13", "netscapeComment"},
        {"2.16.840.1.113730.1.5", "2.16.840.1.113730.1.5"},
        {"1.2.840.113549.1.9.1", "1.2.840.113549.1.9.1"},
    };
    // Under 2.5.29 the next arc selects the name and later arcs are ignored, so 2.5.29.17.5 still
    // gives subjectAltName. An identifier without a known name comes back in dotted form, as does
    // the bare prefix 2.5.29.
    for (const Case& c : cases) {
        Extension extension;
        extension.setExtnId(c.oid);
        EXPECT_EQ(ownedText(extension.getExtnShortName()), c.name) << c.oid;
    }
    // With no identifier set there is not even a dotted form to fall back on, so the result is
    // null.
    Extension none;
    EXPECT_EQ(none.getExtnShortName(), nullptr);
}

// A critical extension under 2.5.29.4294967315 is no basicConstraints (2.5.29.19, where its last
// arc would wrap to in 32 bits): it keeps its identifier exactly and stays an unknown critical
// extension. A malformed identifier fails the extension.
TEST(Extension, WideArcsNameNoKnownExtension) {
    // The last arc is 90 80 80 80 13 in groups of 7 bits: 0x10 shifted left by 28 is 4294967296,
    // and adding 0x13 gives 4294967315. Keeping only 32 bits would leave 19.
    const Bytes der = fromHex("30 12 30 10 06 07 55 1D 90 80 80 80 13 01 01 FF 04 02 30 00");
    Extensions list;
    ASSERT_EQ(decodeAll(list, der), 1);
    const Extension* wide = list.peekAt(0);
    EXPECT_EQ(wide->isCritical(), 0xFF);
    // Each way of comparing must reject the match: by text, by ObjectIdentifier, through the list,
    // and between two extensions in both directions.
    EXPECT_EQ(wide->hasExtnId("2.5.29.19"), 0);
    EXPECT_EQ(list.hasExtnIdAt(0, "2.5.29.19"), 0);
    ObjectIdentifier basic("2.5.29.19");
    EXPECT_EQ(list.hasExtnIdOidAt(0, &basic), 0);
    EXPECT_EQ(ownedText(wide->getExtnId()), "2.5.29.4294967315");
    EXPECT_EQ(ownedText(wide->getExtnShortName()), "2.5.29.4294967315");
    EXPECT_EQ(encodeAll(list), der);
    Extension other;
    other.setExtnId("2.5.29.19");
    EXPECT_EQ(wide->sameExtnId(&other), 0);
    EXPECT_EQ(other.sameExtnId(wide), 0);
    // The first identifier ends in 9D, whose top bit announces another byte that never comes. The
    // second has an arc starting with 80, a padding byte that adds no value. The lengths, flag and
    // value are well formed, so only the identifier can cause the failure.
    for (const char* hex :
         {"30 0A 06 02 55 9D 01 01 FF 04 01 00", "30 0B 06 03 55 80 1D 01 01 FF 04 01 00"}) {
        Extension malformed;
        EXPECT_EQ(decodeAll(malformed, fromHex(hex)), 0) << hex;
    }
}

TEST(Extension, ListsAndImplicitTags) {
    Bytes der = fromHex(
        "30 18 30 09 06 03 55 1D 13 04 02 30 00 30 0B 06 03 55 1D 0F 04 04 03 02 "
        "07 80");
    Extensions list;
    ASSERT_EQ(decodeAll(list, der), 1);
    ASSERT_EQ(list.getCount(), 2);
    EXPECT_EQ(list.hasExtnIdAt(1, "2.5.29.15"), 255);
    EXPECT_EQ(list.hasExtnIdAt(0, "2.5.29.15"), 0);
    ObjectIdentifier basic("2.5.29.19");
    EXPECT_EQ(list.hasExtnIdOidAt(0, &basic), 255);
    EXPECT_EQ(list.sameExtnIdAt(1, list.peekAt(1)), 255);
    // Index 2 is one past the end. The comparison answers 0 and the getter below gives null, so a
    // bad index looks like a mismatch.
    EXPECT_EQ(list.sameExtnIdAt(2, list.peekAt(1)), 0);
    EXPECT_EQ(ownedText(list.getExtnIdAt(1)), "2.5.29.15");
    EXPECT_EQ(list.getExtnIdAt(2), nullptr);
    EXPECT_EQ(encodeAll(list), der);
    Bytes implicit = der;
    // An implicit tag replaces the SEQUENCE tag itself, so only the first byte changes, from 30 to
    // A1, while length and content stay the same.
    implicit[0] = 0xA1;
    Extensions tagged;
    Buffer in;
    in.assign(der.data(), uint32_t(der.size()));
    // The buffer still starts with 30, so asking for A1 must fail. The buffer is then assigned
    // afresh before the attempt that should succeed.
    EXPECT_EQ(tagged.decodeTagged(0xA1, &in), 0);
    in.assign(implicit.data(), uint32_t(implicit.size()));
    EXPECT_EQ(tagged.decodeTagged(0xA1, &in), 1);
    EXPECT_EQ(tagged.getCount(), 2);
    Buffer out;
    tagged.encodeTagged(0xA1, &out);
    EXPECT_EQ(Bytes(out.getData(), out.getData() + out.getLength()), implicit);
    std::unique_ptr<Extension> first(list.getCopy(0));
    EXPECT_EQ(list.replaceAt(1, first.get()), 1);
    EXPECT_EQ(list.removeAt(0), 1);
    EXPECT_EQ(toHex(encodeAll(list)), "30 0B 30 09 06 03 55 1D 13 04 02 30 00");
}
