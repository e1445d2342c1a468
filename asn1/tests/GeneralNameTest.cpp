// General names: every alternative of a subjectAltName made by openssl, the alternatives openssl
// cannot make written by hand, URI escaping, other names of unknown type, and names that overrun
// their list.
#include "Asn1TestSupport.h"
#include "EDIPartyName.h"
#include "GeneralNames.h"
#include "Name.h"
#include "OtherName.h"
#include "ValueTestSupport.h"
#include "nameTables.h"

#include <gtest/gtest.h>

#include <memory>

using namespace peerkit;

namespace {

// The extnValue of the certificate's only extension, cut out with asn1parse -strparse.
Bytes onlyExtensionValue(const TempDir& dir, const std::string& pem) {
    // The PEM certificate is rewritten as DER first, because the offsets that asn1parse prints are
    // byte positions in the DER file and are used again below.
    runOk({"openssl", "x509", "-in", pem, "-outform", "DER", "-out", dir.file("c.der")});
    for (const Asn1Line& line : asn1parse(dir.file("c.der"))) {
        // asn1parse shows an OCTET STRING without descending into it, so the search stops at the
        // first one, and the names inside the extension do not appear as lines of their own.
        if (line.text.rfind("OCTET STRING", 0) == 0) {
            // Given the offset of the OCTET STRING's header, -strparse writes only its content, so
            // value.der starts at the SEQUENCE of names and not at the 04 header.
            runOk({"openssl", "asn1parse", "-inform", "DER", "-in", dir.file("c.der"), "-strparse",
                   std::to_string(line.offset), "-noout", "-out", dir.file("value.der")});
            return readFile(dir.file("value.der"));
        }
    }
    // A function that returns a value cannot use the fatal ASSERT macros, so the failure is
    // recorded here and the caller goes on with empty bytes.
    ADD_FAILURE() << "no extension";
    return {};
}

}  // namespace

TEST(GeneralName, AlternativesOfAnOpensslSubjectAltName) {
    TempDir dir;
    TestCa ca(dir, "/CN=General Names CA");
    std::string pem =
        ca.issue("leaf", "/CN=leaf", "7",
                 "[san]\nsubjectAltName = email:mario@example.it, DNS:www.example.it, "
                 "URI:http://example.it/a%20b?x=1, IP:192.168.1.2, IP:2001:db8::1, RID:1.2.3.4.5, "
                 "dirName:dir, otherName:1.3.6.1.4.1.311.20.2.3;UTF8:mario@example.it, "
                 "otherName:1.2.3.4.99;UTF8:kept, "
                 "otherName:1.3.6.1.4.1.311.25.1;OCTETSTRING:ABCD\n"
                 "[dir]\nC=IT\nO=Dir Org\nCN=Dir Name\n",
                 "san");
    Bytes value = onlyExtensionValue(dir, pem);
    GeneralNames names;
    // These two checks on the list are fatal, since the lines below index ten names without
    // testing for null.
    ASSERT_EQ(decodeAll(names, value), 1);
    EXPECT_EQ(encodeAll(names), value);
    ASSERT_EQ(names.getCount(), 10);
    // A context tag is 0x80 plus the number of the alternative, plus 0x20 when constructed:
    // directoryName [4] gives 0x80 + 0x20 + 4 = 0xA4, and otherName [0] gives 0xA0. The IPv4 and
    // IPv6 addresses share 0x87 and differ only in length.
    const unsigned char tags[] = {0x81, 0x82, 0x86, 0x87, 0x87, 0x88, 0xA4, 0xA0, 0xA0, 0xA0};
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(names.peekAt(i)->getChoiceTag(), tags[i]) << i;
    EXPECT_EQ(ownedText(names.peekAt(0)->getRfc822Name()), "mario@example.it");
    EXPECT_EQ(ownedText(names.peekAt(1)->getDnsName()), "www.example.it");
    // The "%20" comes back as it was encoded: reading a name does not unescape the URI, and
    // escaping belongs to setURI alone.
    EXPECT_EQ(ownedText(names.peekAt(2)->getURI()), "http://example.it/a%20b?x=1");
    // The address is raw bytes with a separate length, because an address may contain zero bytes
    // and has no terminator.
    EXPECT_EQ(ownedHex(names.peekAt(3)->getIpAddress(), names.peekAt(3)->getIpAddressLength()),
              "C0 A8 01 02");
    EXPECT_EQ(names.peekAt(4)->getIpAddressLength(), 16u);
    EXPECT_EQ(ownedText(names.peekAt(5)->getRegisteredId()), "1.2.3.4.5");
    // getDirectoryName and getOtherName hand over an object the caller must delete, while peekAt
    // only lends a pointer into the list.
    std::unique_ptr<Name> directory(names.peekAt(6)->getDirectoryName());
    ASSERT_NE(directory, nullptr);
    EXPECT_EQ(ownedText(directory->toDnString(nameOidTable, nameKeyTable, nameTableRows)),
              "C=IT,O=Dir Org,CN=Dir Name");
    std::unique_ptr<OtherName> principal(names.peekAt(7)->getOtherName());
    EXPECT_EQ(ownedText(principal->getTypeId()), "1.3.6.1.4.1.311.20.2.3");
    EXPECT_EQ(ownedText(principal->getValue()), "mario@example.it");
    std::unique_ptr<OtherName> unknown(names.peekAt(8)->getOtherName());
    EXPECT_EQ(ownedText(unknown->getTypeId()), "1.2.3.4.99");
    // For a type the class does not know there is no value to show, yet its bytes are held: the
    // comparison with the whole extension above covers this name too.
    EXPECT_EQ(unknown->getValue(), nullptr);
    std::unique_ptr<OtherName> text(names.peekAt(9)->getOtherName());
    EXPECT_EQ(ownedText(text->getValue()), "ABCD");
    std::unique_ptr<GeneralNames> copy(names.clone());
    // The copy must also carry the held bytes of the unknown other name, or its encoding would
    // come out shorter.
    EXPECT_EQ(encodeAll(*copy), value);
}

TEST(GeneralName, HandWrittenAlternatives) {
    // An empty text means that the case checks only the tag and the bytes; the one case with text
    // is the x400Address.
    struct Case {
        const char* der;
        unsigned char tag;
        const char* text;
    } cases[] = {
        {"A3 03 41 42 43", 0xA3, "ABC"},
        {"A4 11 30 0F 31 0D 30 0B 06 03 55 04 03 0C 04 4E 61 6D 65", 0xA4, ""},
        {"A5 05 81 03 41 42 43", 0xA5, ""},
        {"A5 0A 80 03 58 59 5A 81 03 41 42 43", 0xA5, ""},
        {"A0 0D 06 03 2A 03 04 A0 06 02 01 07 02 01 08", 0xA0, ""},
        {"A0 07 06 03 2A 03 04 A0 00", 0xA0, ""},
    };
    // The lengths nest exactly. In A0 0D the type takes 5 bytes and the [0] with two INTEGERs
    // takes 2 + 6, which makes 13, or 0x0D; with an empty [0] it is 5 + 2 = 7.
    for (const Case& c : cases) {
        Bytes der = fromHex(c.der);
        GeneralName name;
        ASSERT_EQ(decodeAll(name, der), 1) << c.der;
        EXPECT_EQ(name.getChoiceTag(), c.tag) << c.der;
        EXPECT_EQ(encodeAll(name), der) << c.der;
        if (*c.text) {
            EXPECT_EQ(ownedText(name.getX400Address()), c.text);
        }
    }
    // The loop compares only bytes, so one party name is decoded again to see that [0] and [1]
    // land in the right fields.
    GeneralName edi;
    ASSERT_EQ(decodeAll(edi, fromHex("A5 0A 80 03 58 59 5A 81 03 41 42 43")), 1);
    std::unique_ptr<EDIPartyName> party(edi.getEdiPartyName());
    EXPECT_EQ(ownedText(party->getNameAssigner()), "XYZ");
    EXPECT_EQ(ownedText(party->getPartyName()), "ABC");
    // The assigner is optional and null removes it: the content shrinks from 10 bytes to the 5 of
    // the party name. Encoded on its own the object has the SEQUENCE tag 30, not the A5 it has
    // inside a GeneralName.
    party->setNameAssigner(nullptr);
    EXPECT_EQ(toHex(encodeAll(*party)), "30 05 81 03 41 42 43");
    // A primitive directoryName and unknown alternatives do not decode.
    for (const char* hex : {"84 02 30 00", "80 01 41", "83 01 41", "85 01 41", "A1 00"}) {
        // The tag is matched with its constructed bit: 83 01 41 fails although A3 is accepted
        // above, and A1 00 fails although 81 is the tag of an e-mail name.
        GeneralName name;
        EXPECT_EQ(decodeAll(name, fromHex(hex)), 0) << hex;
    }
}

TEST(GeneralName, OtherNameOfUnknownTypeIsKeptAndSkipped) {
    // Two names: an other name of unknown type whose [0] holds two INTEGERs, then a dNSName.
    Bytes der = fromHex("30 14 A0 0D 06 03 2A 03 04 A0 06 02 01 07 02 01 08 82 03 61 2E 62");
    GeneralNames names;
    ASSERT_EQ(decodeAll(names, der), 1);
    ASSERT_EQ(names.getCount(), 2);
    // This name is found only if the skip passes the whole 6-byte content of the [0]. Stopping
    // after the first INTEGER would make 02 01 08 look like the next name.
    EXPECT_EQ(ownedText(names.peekAt(1)->getDnsName()), "a.b");
    EXPECT_EQ(encodeAll(names), der);
    // The value's [0] must hold what its OtherName says.
    for (const char* hex :
         {"30 0B A0 09 06 03 2A 03 04 A0 06 02 01 07", "30 09 A0 07 06 03 2A 03 04 A1 00",
          "30 11 A0 0F 06 0A 2B 06 01 04 01 82 37 14 02 03 A0 01 0C"}) {
        // The first [0] announces 6 bytes where 3 follow, the second value is tagged A1 in place
        // of A0, and the third has a known type whose [0] holds only the tag byte 0C with no
        // length.
        GeneralNames bad;
        EXPECT_EQ(decodeAll(bad, fromHex(hex)), 0) << hex;
    }
    OtherName principal;
    principal.setTypeId("1.3.6.1.4.1.311.20.2.3");
    principal.setValue("user@example.it");
    GeneralName name;
    // The address of a local object is passed, so the setter must not take ownership of it.
    name.setOtherName(&principal);
    Bytes written = encodeAll(name);
    GeneralName again;
    ASSERT_EQ(decodeAll(again, written), 1);
    std::unique_ptr<OtherName> read(again.getOtherName());
    EXPECT_EQ(ownedText(read->getValue()), "user@example.it");
    TempDir dir;
    // IMPLICIT:0C replaces the SEQUENCE tag by a constructed [0], giving A0, while EXPLICIT:0C
    // wraps the UTF8String in a further A0 and keeps its own 0C tag.
    EXPECT_EQ(written, opensslGenconf(dir,
                                      "asn1=IMPLICIT:0C,SEQUENCE:on\n[on]\n"
                                      "t=OID:1.3.6.1.4.1.311.20.2.3\n"
                                      "v=EXPLICIT:0C,UTF8String:user@example.it\n"));
    OtherName unset;
    unset.setTypeId("1.2.3");
    unset.setValue("ignored");
    // Text set for an unknown type is not written, but the [0] still is, empty: 06 02 2A 03 and A0
    // 00 make 6 bytes.
    EXPECT_EQ(toHex(encodeAll(unset)), "30 06 06 02 2A 03 A0 00");
}

TEST(GeneralName, UriEscaping) {
    struct Case {
        const char* given;
        const char* stored;
    } cases[] = {
        {"http://example.it/a b", "http://example.it/a%20b"},
        {"http://example.it/citt\xE9", "http://example.it/citt%E9"},
        {"tab\there", "tab%09here"},
        {"50%", "50%25"},
        {"a=b#c~d", "a%3Db%23c%7Ed"},
        {"!$&'()*+,-./:;?_@AZaz09", "!$&'()*+,-./:;?_@AZaz09"},
        {"\x7F\x80\xFF", "%7F%80%FF"},
    };
    for (const Case& c : cases) {
        GeneralName name;
        // Escaping works on bytes, not characters. Where char is signed, 0x80 and above are
        // negative, yet each must give exactly two hex digits, as 0xE9 gives "%E9".
        name.setURI(c.given);
        EXPECT_EQ(name.getChoiceTag(), 0x86);
        EXPECT_EQ(ownedText(name.getURI()), c.stored) << c.given;
    }
}

TEST(GeneralName, SettersAndListEdits) {
    GeneralName name;
    EXPECT_EQ(name.getChoiceTag(), 0);
    // Without a chosen alternative nothing at all is written, not even an empty header.
    EXPECT_EQ(toHex(encodeAll(name)), "");
    name.setDnsName("a.b");
    const unsigned char ip[] = {10, 0, 0, 1};
    name.setIpAddress(ip, 4);
    EXPECT_EQ(toHex(encodeAll(name)), "87 04 0A 00 00 01");
    // The text set earlier is still held; the tag decides what is written.
    EXPECT_EQ(ownedText(name.getDnsName()), "a.b");
    name.setRegisteredId("1.2.840");
    // The implicit tag 88 replaces the 06 of an OID. The arc 840 is 6 * 128 + 72, hence 86 48, and
    // 1.2 packs into 40 + 2 = 0x2A.
    EXPECT_EQ(toHex(encodeAll(name)), "88 03 2A 86 48");
    Name directory("CN=X", 19, nameOidTable, nameKeyTable, nameTableRows);
    name.setDirectoryName(&directory);
    // The [4] wraps the Name and does not replace its tag, as Name is a CHOICE, so 30 0C stays
    // inside A4 0E. The 19 passed to the constructor shows up as the string tag 13.
    EXPECT_EQ(toHex(encodeAll(name)), "A4 0E 30 0C 31 0A 30 08 06 03 55 04 03 13 01 58");
    name.setRfc822Name("m@x");
    EXPECT_EQ(toHex(encodeAll(name)), "81 03 6D 40 78");

    // The list is built from and extended with local objects, so it must hold copies; removeAt
    // would otherwise free something it does not own.
    GeneralNames names(&name);
    GeneralName other;
    other.setX400Address("ORA");
    names.addCopy(&other);
    EXPECT_EQ(toHex(encodeAll(names)), "30 0A 81 03 6D 40 78 A3 03 4F 52 41");
    EXPECT_EQ(names.replaceAt(0, &other), 1);
    EXPECT_EQ(names.removeAt(1), 1);
    // An index past the end returns 0 and leaves the list alone; by now it holds a single name.
    EXPECT_EQ(names.replaceAt(3, &other), 0);
    EXPECT_EQ(toHex(encodeAll(names)), "30 05 A3 03 4F 52 41");
    Buffer tagged;
    names.encodeTagged(0xA0, &tagged);
    EXPECT_EQ(toHex(tagged.getData(), tagged.getLength()), "A0 05 A3 03 4F 52 41");
    GeneralNames fromTagged;
    Buffer in;
    in.assign(tagged.getData(), tagged.getLength());
    EXPECT_EQ(fromTagged.decodeTagged(0xA1, &in), 0);
    // The refused decode may have moved past the header, so the buffer is rewound before the right
    // tag is tried.
    in.setPosition(0);
    EXPECT_EQ(fromTagged.decodeTagged(0xA0, &in), 1);
    EXPECT_EQ(fromTagged.getCount(), 1);
}

TEST(GeneralName, NamesThatOverrunTheirListFail) {
    for (const char* hex : {
             // The last name ends past the end of the SEQUENCE.
             "30 07 82 03 61 2E 62 82 03 63 2E 64",
             // The directory name's Name ends past its [4].
             "30 0B A4 09 30 09 31 07 30 05 06 03 55 04 03",
             // A name past the data, and an indefinite list.
             "30 05 82 10 61 2E 62",
             "30 80 82 03 61 2E 62 00 00",
         }) {
        GeneralNames names;
        // In the first two inputs the overrunning bytes are present in the data, so only a check
        // against the enclosing element catches them: after the first name, the list of 7 bytes
        // has 2 left, just the header 82 03. The indefinite list is properly closed by 00 00 and
        // is refused all the same.
        EXPECT_EQ(decodeAll(names, fromHex(hex)), 0) << hex;
    }
}
