// Attribute values and distinguished names: the value forms by tag, names made by openssl under
// every string mask round-trip and give openssl's texts, comparison and normalisation, names built
// from text, and hostile encodings of attribute values.
#include "Asn1TestSupport.h"
#include "AttributeTypeAndValue.h"
#include "DirectoryString.h"
#include "Name.h"
#include "RDNSequence.h"
#include "ValueTestSupport.h"
#include "nameTables.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

using namespace peerkit;

namespace {

// The AVA SEQUENCE { type, value } with the value given as an asn1parse -genconf item.
Bytes avaDer(const TempDir& dir, const std::string& type, const std::string& value,
             const std::string& moreSections = "") {
    // The asn1 line points at section [ava], whose entries are encoded in the order they stand,
    // type before value. The extra sections go last, so that a value such as SEQUENCE:inner can
    // refer to them.
    return opensslGenconf(
        dir, "asn1=SEQUENCE:ava\n[ava]\nt=OID:" + type + "\nv=" + value + "\n" + moreSections);
}

std::unique_ptr<Name> decodeName(const Bytes& der) {
    // The Name is returned even when decoding fails, so callers get a non-null pointer and the
    // test goes on with the failure recorded.
    auto name = std::make_unique<Name>();
    EXPECT_EQ(decodeAll(*name, der), 1);
    return name;
}

// Every attribute's UTF-8 text in order.
std::vector<std::string> utf8Values(const Name& name) {
    std::vector<std::string> values;
    // The sequence pointer is null for a name that never got any RDNs, so both loops are guarded
    // by it. The result is flat: the attributes of a multi-valued RDN follow each other with no
    // mark of where the RDN ends.
    const RDNSequence* rdns = name.peekRdnSequence();
    for (int i = 0; rdns && i < rdns->getCount(); ++i)
        for (int j = 0; j < rdns->peekAt(i)->getCount(); ++j)
            values.push_back(ownedText(rdns->peekAt(i)->peekAt(j)->getValueUtf8()));
    return values;
}

// A self-signed certificate whose subject openssl req builds from -subj under a string mask.
Bytes certificateSubject(const TempDir& dir, const std::string& subject, const std::string& mask,
                         bool multivalue) {
    // The configuration is rewritten for each call because the string mask can be set only there.
    // Its [dn] section stays empty, since the subject comes from the command line.
    writeFile(dir.file("req.cnf"),
              "[req]\ndistinguished_name = dn\nstring_mask = " + mask + "\n[dn]\n");
    // The key must already exist as key.pem, which the fixture makes once. With -utf8 the bytes of
    // the subject are read as UTF-8 and not as Latin-1.
    std::vector<std::string> args = {"openssl",
                                     "req",
                                     "-new",
                                     "-x509",
                                     "-key",
                                     dir.file("key.pem"),
                                     "-config",
                                     dir.file("req.cnf"),
                                     "-utf8",
                                     "-subj",
                                     subject,
                                     "-days",
                                     "1",
                                     "-outform",
                                     "DER",
                                     "-out",
                                     dir.file("cert.der")};
    // With this option a "+" in the subject joins attributes into one RDN.
    if (multivalue)
        args.push_back("-multivalue-rdn");
    runOk(args);
    // cert.der stays in the directory for opensslSubject, until the next call overwrites it.
    return readFile(dir.file("cert.der"));
}

// The subject's DER cut out of a certificate by asn1parse: the fifth element of the body after
// the version, if any.
Bytes subjectOf(const TempDir& dir, const Bytes& certificate) {
    // A separate file is used here, so that cert.der stays available to opensslSubject.
    writeFile(dir.file("c.der"), certificate);
    int seen = 0;
    // At depth 2 the body's fields are serial number, signature algorithm, issuer, validity and
    // subject, so the subject is the fifth. The version is tested before the counter is raised and
    // so is not counted, which lets a certificate without a version work too.
    for (const Asn1Line& line : asn1parse(dir.file("c.der")))
        if (line.depth == 2 && line.text.rfind("cont [ 0 ]", 0) != 0 && ++seen == 5)
            return elementBytes(certificate, line);
    ADD_FAILURE() << "no subject";
    return {};
}

std::string opensslSubject(const TempDir& dir, const std::string& nameopt) {
    // The text comes from whatever cert.der holds now, so the certificate in question must have
    // been the last one written there.
    return runOk({"openssl", "x509", "-inform", "DER", "-in", dir.file("cert.der"), "-noout",
                  "-subject", "-nameopt", nameopt});
}

// Holds one directory with one RSA key for the whole suite, since making a key for each
// certificate would be slow. Tests that call certificateSubject must use this fixture, because the
// key file is found only in its directory.
class NameWithOpenssl : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new TempDir();
        runOk({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024",
               "-out", dir->file("key.pem")});
    }
    static void TearDownTestSuite() { delete dir; }
    static TempDir* dir;
};

TempDir* NameWithOpenssl::dir = nullptr;

}  // namespace

TEST(AttributeTypeAndValue, ValueFormByTag) {
    TempDir dir;
    // The value length counts only values held as raw bytes and is 0 for strings. A BIT STRING
    // counts its bits without the unused-bits byte, so A0FF gives 2; other types count the whole
    // encoding, so INTEGER 5 (02 01 05) gives 3 and the SEQUENCE around it 5.
    struct Case {
        const char* value;
        unsigned char tag;
        uint32_t valueLength;
        const char* utf8;
        const char* localeText;
    } cases[] = {
        {"PRINTABLESTRING:Mario Rossi", 19, 0, "Mario Rossi", "Mario Rossi"},
        {"IA5STRING:a@b.it", 22, 0, "a@b.it", "a@b.it"},
        {"T61STRING:Citt\xE9", 20, 0, "Citt\xC3\xA9", "Citt\xE9"},
        {"FORMAT:HEX,OCTETSTRING:414243", 4, 0, "ABC", "ABC"},
        {"FORMAT:UTF8,UTF8String:Zo\xC3\xAB \xE6\x97\xA5", 12, 0, "Zo\xC3\xAB \xE6\x97\xA5",
         "Zo\xC3\xAB \xE6\x97\xA5"},
        {"FORMAT:UTF8,UNIVERSALSTRING:Zo\xC3\xAB", 28, 0, "Zo\xC3\xAB", "Zo\xC3\xAB"},
        {"FORMAT:UTF8,BMPSTRING:Zo\xC3\xAB \xE6\x97\xA5", 30, 0, "Zo\xC3\xAB \xE6\x97\xA5",
         "Zo\xC3\xAB \xE6\x97\xA5"},
        {"FORMAT:HEX,BITSTRING:A0FF", 3, 2, "#a0ff", "(null)"},
        {"SEQUENCE:inner", 0x30, 5, "#3003020105", "(null)"},
        {"INTEGER:5", 2, 3, "#020105", "(null)"},
    };
    for (const Case& c : cases) {
        Bytes der = avaDer(dir, "2.5.4.3", c.value, "[inner]\nx=INTEGER:5\n");
        AttributeTypeAndValue ava;
        ASSERT_EQ(decodeAll(ava, der), 1) << c.value;
        EXPECT_EQ(ava.getTag(), c.tag) << c.value;
        EXPECT_EQ(ava.getValueLength(), c.valueLength) << c.value;
        EXPECT_EQ(ownedText(ava.getType()), "2.5.4.3");
        // A T61String is read as Latin-1, so the single byte E9 becomes C3 A9 here, while
        // getValueText below hands it out as the stored E9. Values that are no strings show as "#"
        // and hex.
        EXPECT_EQ(ownedText(ava.getValueUtf8()), c.utf8) << c.value;
        EXPECT_EQ(ownedText(ava.getValueText()), c.localeText) << c.value;
        EXPECT_EQ(encodeAll(ava), der) << c.value;
        // Each storage form has its own copy path, so the clone is encoded for every case.
        std::unique_ptr<AttributeTypeAndValue> copy(ava.clone());
        EXPECT_EQ(encodeAll(*copy), der) << c.value;
    }
}

TEST(AttributeTypeAndValue, ValueInItsOwnForm) {
    TempDir dir;
    AttributeTypeAndValue bmp;
    ASSERT_EQ(decodeAll(bmp, avaDer(dir, "2.5.4.3", "FORMAT:UTF8,BMPSTRING:A\xC3\xAB")), 1);
    // getValue returns a new array that the caller must free with delete[].
    std::unique_ptr<unsigned char[]> units(bmp.getValue());
    // A BMPString comes as big-endian two-byte units closed by a two-byte zero: "A" is 00 41,
    // U+00EB is 00 EB, then 00 00.
    EXPECT_EQ(toHex(units.get(), 6), "00 41 00 EB 00 00");
    AttributeTypeAndValue universal;
    ASSERT_EQ(decodeAll(universal, avaDer(dir, "2.5.4.3", "FORMAT:UTF8,UNIVERSALSTRING:\xC3\xAB")),
              1);
    std::unique_ptr<unsigned char[]> ucs4(universal.getValue());
    // A UniversalString comes as wchar_t units with a terminating zero, not as the big-endian
    // bytes of its encoding, so callers must look at the tag before they interpret the array.
    EXPECT_EQ(reinterpret_cast<const wchar_t*>(ucs4.get())[0], L'\u00EB');
    EXPECT_EQ(reinterpret_cast<const wchar_t*>(ucs4.get())[1], L'\0');
    AttributeTypeAndValue sequence;
    Bytes der = avaDer(dir, "2.5.4.3", "SEQUENCE:inner", "[inner]\nx=INTEGER:5\n");
    ASSERT_EQ(decodeAll(sequence, der), 1);
    // A raw value includes its own header and may contain zero bytes, so it has to be read by its
    // length.
    EXPECT_EQ(ownedHex(sequence.getValue(), sequence.getValueLength()), "30 03 02 01 05");
    AttributeTypeAndValue printable;
    ASSERT_EQ(decodeAll(printable, avaDer(dir, "2.5.4.3", "PRINTABLESTRING:IT")), 1);
    std::unique_ptr<unsigned char[]> text(printable.getValue());
    EXPECT_STREQ(reinterpret_cast<const char*>(text.get()), "IT");
}

TEST(AttributeTypeAndValue, SettersWriteWhatOpensslWrites) {
    TempDir dir;
    struct Case {
        unsigned char tag;
        const char* text;
        const char* genconf;
    } cases[] = {
        {19, "IT", "PRINTABLESTRING:IT"},
        {22, "a@b.it", "IA5STRING:a@b.it"},
        {20, "Citt\xE9", "T61STRING:Citt\xE9"},
        {12, "Zo\xC3\xAB", "FORMAT:UTF8,UTF8String:Zo\xC3\xAB"},
        // The 8-bit text widened byte by byte.
        {30, "Citt\xE9", "FORMAT:UTF8,BMPSTRING:Citt\xC3\xA9"},
        {28, "Citt\xE9", "FORMAT:UTF8,UNIVERSALSTRING:Citt\xC3\xA9"},
    };
    for (const Case& c : cases) {
        AttributeTypeAndValue ava;
        ava.setType("2.5.4.10");
        // For tag 12 the text must already be UTF-8, because its bytes are stored as given. For
        // tags 30 and 28 each byte becomes one character, so E9 turns into 00 E9 or 00 00 00 E9.
        ava.setValueText(c.text, c.tag);
        EXPECT_EQ(toHex(encodeAll(ava)), toHex(avaDer(dir, "2.5.4.10", c.genconf))) << c.genconf;
    }
    AttributeTypeAndValue wide;
    wide.setType("2.5.4.10");
    // U+65E5 does not fit the byte-by-byte widening of setValueText, so wide text has its own
    // setter.
    wide.setValueUcs4(L"Zo\u00EB \u65E5", 30);
    EXPECT_EQ(encodeAll(wide),
              avaDer(dir, "2.5.4.10", "FORMAT:UTF8,BMPSTRING:Zo\xC3\xAB \xE6\x97\xA5"));
    const unsigned char bits[] = {0xA0, 0xFF};
    AttributeTypeAndValue bitString;
    bitString.setType("2.5.4.10");
    // The arguments are bytes, tag and length. The unused-bits byte is not part of the input; the
    // encoder puts it in front of A0 FF.
    bitString.setValueBytes(bits, 3, 2);
    EXPECT_EQ(encodeAll(bitString), avaDer(dir, "2.5.4.10", "FORMAT:HEX,BITSTRING:A0FF"));
    // Without a value nothing is written for it, and nothing is read from a null pointer.
    AttributeTypeAndValue empty;
    empty.setType("2.5.4.10");
    // The stated length of 40 is dropped along with the null pointer; keeping it would make the
    // encoder read 40 bytes from nowhere.
    empty.setValueBytes(nullptr, 0x30, 40);
    EXPECT_EQ(empty.getValueLength(), 0u);
    EXPECT_EQ(toHex(encodeAll(empty)), "30 05 06 03 55 04 0A");
    // Text cannot be stored under a tag that is no string type, so the attribute stays without a
    // value and only its type is written.
    empty.setValueText("x", 0x30);
    EXPECT_EQ(toHex(encodeAll(empty)), "30 05 06 03 55 04 0A");
}

TEST(AttributeTypeAndValue, EqualsAndMatches) {
    TempDir dir;
    // The values come from openssl encodings and not from the setters, so the comparison is tested
    // on what decoding stores.
    auto ava = [&](const std::string& type, const std::string& value) {
        auto a = std::make_unique<AttributeTypeAndValue>();
        EXPECT_EQ(decodeAll(*a, avaDer(dir, type, value, "[inner]\nx=INTEGER:5\n")), 1) << value;
        return a;
    };
    // The tag decides how values compare. PrintableString and IA5String ignore case, while
    // T61String, OCTET STRING and UTF8String need the same characters. Different tags are unequal
    // even for the same text, and a SEQUENCE is unequal even to an identical one.
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    } cases[] = {
        {"PRINTABLESTRING:IT", "PRINTABLESTRING:it", true},
        {"IA5STRING:A@B.IT", "IA5STRING:a@b.it", true},
        {"T61STRING:Roma", "T61STRING:ROMA", false},
        {"FORMAT:HEX,OCTETSTRING:41", "FORMAT:HEX,OCTETSTRING:61", false},
        {"T61STRING:Roma", "T61STRING:Roma", true},
        {"UTF8String:IT", "PRINTABLESTRING:IT", false},
        {"UTF8String:Roma", "UTF8String:Roma", true},
        {"UTF8String:Roma", "UTF8String:roma", false},
        {"FORMAT:UTF8,BMPSTRING:Zo\xC3\xAB", "FORMAT:UTF8,BMPSTRING:Zo\xC3\xAB", true},
        {"FORMAT:HEX,BITSTRING:A0FF", "FORMAT:HEX,BITSTRING:A0FF", true},
        {"FORMAT:HEX,BITSTRING:A0FF", "FORMAT:HEX,BITSTRING:A0FE", false},
        {"SEQUENCE:inner", "SEQUENCE:inner", false},
    };
    for (const Case& c : cases) {
        auto a = ava("2.5.4.6", c.a), b = ava("2.5.4.6", c.b);
        // True is 255 and not 1, so a result must be tested against 0. Both directions are
        // checked, because the comparison has to be symmetric.
        EXPECT_EQ(a->equals(b.get()), c.equal ? 255 : 0) << c.a << " / " << c.b;
        EXPECT_EQ(b->equals(a.get()), c.equal ? 255 : 0) << c.b << " / " << c.a;
    }
    // The same value under another attribute type is a different attribute.
    EXPECT_EQ(
        ava("2.5.4.6", "PRINTABLESTRING:IT")->equals(ava("2.5.4.3", "PRINTABLESTRING:IT").get()),
        0);
    AttributeTypeAndValue untyped;
    // An attribute without a type equals nothing, not even itself.
    EXPECT_EQ(untyped.equals(&untyped), 0);

    // "%" stands for exactly one character: "AB%D" takes "abcd" but neither "abd" nor "abcde".
    // Case counts or not by the same tag rule as in equals. In UTF-8 the two bytes C3 AB are a
    // single character and take a single "%".
    struct Pattern {
        const char* pattern;
        const char* value;
        bool matches;
    } patterns[] = {
        {"IA5STRING:AB%D", "IA5STRING:abcd", true},
        {"IA5STRING:AB%D", "IA5STRING:abd", false},
        {"IA5STRING:AB%D", "IA5STRING:abcde", false},
        {"T61STRING:Ro%a", "T61STRING:RoMa", true},
        {"T61STRING:Ro%a", "T61STRING:ROMA", false},
        {"UTF8String:Zo%", "FORMAT:UTF8,UTF8String:Zo\xC3\xAB", true},
        {"UTF8String:Zo%", "UTF8String:Zo", false},
    };
    // The pattern is the object and the value is the argument; "%" is tested only on the object's
    // side.
    for (const Pattern& p : patterns)
        EXPECT_EQ(ava("2.5.4.3", p.pattern)->matches(ava("2.5.4.3", p.value).get()),
                  p.matches ? 255 : 0)
            << p.pattern << " / " << p.value;
}

TEST(AttributeTypeAndValue, NormalizeByType) {
    TempDir dir;
    // The attribute type chooses the target: country, serial number and DN qualifier become
    // PrintableString (19), domain component and e-mail become IA5String (22), and the common name
    // becomes UTF8String (12). The characters stay the same. Values that are not strings keep
    // their tag, whatever the type asks for.
    struct Case {
        const char* type;
        const char* value;
        unsigned char tag;
        const char* utf8;
    } cases[] = {
        {"2.5.4.6", "UTF8String:IT", 19, "IT"},
        {"2.5.4.5", "FORMAT:UTF8,BMPSTRING:TINIT-123", 19, "TINIT-123"},
        {"2.5.4.46", "T61STRING:Q1", 19, "Q1"},
        {"0.9.2342.19200300.100.1.25", "UTF8String:example", 22, "example"},
        {"1.2.840.113549.1.9.1", "PRINTABLESTRING:a.b", 22, "a.b"},
        {"2.5.4.3", "T61STRING:Citt\xE9", 12, "Citt\xC3\xA9"},
        {"2.5.4.3", "PRINTABLESTRING:Rossi", 12, "Rossi"},
        {"2.5.4.3", "FORMAT:UTF8,UNIVERSALSTRING:Zo\xC3\xAB", 12, "Zo\xC3\xAB"},
        {"2.5.4.3", "FORMAT:UTF8,BMPSTRING:\xE6\x97\xA5", 12, "\xE6\x97\xA5"},
        {"2.5.4.3", "FORMAT:HEX,BITSTRING:A0", 3, "#a0"},
        {"2.5.4.6", "FORMAT:HEX,BITSTRING:A0", 3, "#a0"},
        {"2.5.4.6", "SEQUENCE:inner", 0x30, "#3003020105"},
    };
    for (const Case& c : cases) {
        Bytes der = avaDer(dir, c.type, c.value, "[inner]\nx=INTEGER:5\n");
        AttributeTypeAndValue ava;
        ASSERT_EQ(decodeAll(ava, der), 1) << c.value;
        // The value is converted in place, so the form it was received in is gone afterwards.
        ava.normalize();
        EXPECT_EQ(ava.getTag(), c.tag) << c.type << " " << c.value;
        EXPECT_EQ(ownedText(ava.getValueUtf8()), c.utf8) << c.type << " " << c.value;
        // These must keep their exact encoding, even for the country type, whose strings would
        // become PrintableString.
        if (c.tag == 3 || c.tag == 0x30) {
            EXPECT_EQ(encodeAll(ava), der) << "unchanged: " << c.value;
        } else {
            // The normalised value is what openssl writes for that string type.
            const char* type = c.tag == 19   ? "PRINTABLESTRING:"
                               : c.tag == 22 ? "IA5STRING:"
                                             : "FORMAT:UTF8,UTF8String:";
            EXPECT_EQ(encodeAll(ava), avaDer(dir, c.type, type + std::string(c.utf8))) << c.value;
        }
    }
}

TEST(AttributeTypeAndValue, FaultyValuesFail) {
    // In "value past its SEQUENCE" the type takes 5 bytes and the header 0C 02 two more, so 1 of
    // the 8 bytes is left for a 2-byte value. The missing byte is in the buffer but outside the
    // SEQUENCE, so a check against the end of the data alone would accept it.
    struct Case {
        const char* der;
        int result;
        const char* why;
    } cases[] = {
        // A raw value whose length runs past the written data (it is not copied short).
        {"30 0A 06 03 55 04 03 30 10 02 01 05", 0, "raw value past the data"},
        {"30 0B 06 03 55 04 03 30 80 02 01 05 00", 0, "indefinite raw value"},
        // A string whose TLV cannot be read fails, and decoding does not go on.
        {"30 09 06 03 55 04 03 0C 10 41 42", 0, "UTF8String past the data"},
        {"30 09 06 03 55 04 03 1E 10 00 41", 0, "BMPString past the data"},
        {"30 0B 06 03 55 04 03 13 10 41 42 43 44", 0, "PrintableString past the data"},
        {"30 09 06 03 55 04 03 03 05 00 41", 0, "BIT STRING past the data"},
        // The value runs past the AVA's own SEQUENCE.
        {"30 08 06 03 55 04 03 0C 02 41 42", 0, "value past its SEQUENCE"},
        // Bytes consumed but not all characters convertible: still read.
        {"30 09 06 03 55 04 03 0C 02 80 41", 1, "stray continuation byte"},
        {"30 09 06 03 55 04 03 0C 02 41 00", 1, "NUL inside UTF8String"},
        {"30 0B 06 03 55 04 03 1C 04 00 00 00 00", 1, "character 0 in UniversalString"},
    };
    for (const Case& c : cases) {
        Bytes der = fromHex(c.der);
        AttributeTypeAndValue ava;
        // The buffer is kept here instead of using decodeAll, since its position after decoding is
        // checked too.
        Buffer attached;
        attached.attach(der.data(), uint32_t(der.size()));
        EXPECT_EQ(ava.decode(&attached), c.result) << c.why;
        if (c.result) {
            // Even when some characters cannot be converted, the whole value must be consumed, or
            // whatever follows would be read from the middle of it.
            EXPECT_EQ(attached.getPosition(), der.size()) << c.why;
        }
    }
    // The raw value stays in storage beyond the written length: still refused, not copied.
    Bytes full = fromHex("30 07 06 03 55 04 03 30 03 02 01 05");
    Buffer reused;
    reused.assign(full.data(), uint32_t(full.size()));
    // Cuts the data right after the raw value's header: 2 bytes of SEQUENCE header, 5 of type and
    // 30 03 make 9. The three content bytes 02 01 05 remain in the storage behind the written
    // length.
    reused.setLength(9);
    AttributeTypeAndValue ava;
    EXPECT_EQ(ava.decode(&reused), 0);
    // After a string whose characters could not all be read, the next AVA is read from the right
    // place.
    Bytes two = fromHex("31 16 30 09 06 03 55 04 03 0C 02 80 41 30 09 06 03 55 04 0A 0C 02 4F 4B");
    RelativeDistinguishedName rdn;
    // The set holds two attributes of 11 bytes each, 22 or 0x16 in all. The first value contains
    // the stray byte 80, so "OK" is found only if the decoder went by the length and not by the
    // characters it managed to convert.
    ASSERT_EQ(decodeAll(rdn, two), 1);
    ASSERT_EQ(rdn.getCount(), 2);
    EXPECT_EQ(ownedText(rdn.peekAt(1)->getValueUtf8()), "OK");
}

// Strings that the text or the string objects cannot hold as they came (openssl asn1parse refuses
// to make the cut units) are written back byte for byte, show U+FFFD for each character that
// cannot be shown, and equal only a value of the same bytes; in names and as directory strings.
TEST(AttributeTypeAndValue, StringsKeptAsReceivedRoundTripAndShowReplacements) {
    // The content is given without its header. Each unreadable unit shows as one U+FFFD: C0 AF
    // gives two, C3 29 gives one and then ")", because 29 is a character in its own right, and the
    // single byte left over in a BMPString or UniversalString gives one.
    struct Case {
        int tag;
        const char* content;
        const char* shown;
    } cases[] = {
        {19, "46 69 00 65 76 69 6C",
         "Fi\xEF\xBF\xBD"
         "evil"},
        {22, "46 69 00 78", "Fi\xEF\xBF\xBDx"},
        {20, "43 69 74 74 E9 00", "Citt\xC3\xA9\xEF\xBF\xBD"},
        {4, "61 00 62",
         "a\xEF\xBF\xBD"
         "b"},
        {12, "46 69 00 65 76 69 6C",
         "Fi\xEF\xBF\xBD"
         "evil"},
        {12, "46 69 FF", "Fi\xEF\xBF\xBD"},
        {12, "C0 AF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {12, "C3 29", "\xEF\xBF\xBD)"},
        {30, "00 46 00 69 00 00 00 78", "Fi\xEF\xBF\xBDx"},
        {30, "00 46 00 69 00", "Fi\xEF\xBF\xBD"},
        {28, "00 00 00 41 00 00 00 00", "A\xEF\xBF\xBD"},
        {28, "00 00 00 41 00", "A\xEF\xBF\xBD"},
    };
    std::vector<Bytes> values;
    for (const Case& c : cases) {
        const Bytes content = fromHex(c.content);
        const std::string what = std::to_string(c.tag) + ": " + c.content;
        // The 7 covers the 5 bytes of the type and the 2 of the value's header, so a content of 7
        // bytes gives 30 0E. One-byte lengths are enough, as the contents are at most 8 bytes
        // long.
        Bytes der = {0x30,
                     (unsigned char)(7 + content.size()),
                     0x06,
                     0x03,
                     0x55,
                     0x04,
                     0x03,
                     (unsigned char)c.tag,
                     (unsigned char)content.size()};
        der.insert(der.end(), content.begin(), content.end());
        AttributeTypeAndValue ava;
        ASSERT_EQ(decodeAll(ava, der), 1) << what;
        EXPECT_EQ(ava.getTag(), c.tag) << what;
        EXPECT_EQ(encodeAll(ava), der) << what;
        EXPECT_EQ(ownedText(ava.getValueUtf8()), c.shown) << what;
        // For a string kept as received both texts are the same UTF-8: the E9 of the T61String
        // shows as C3 A9 here, while a T61String without a zero byte gives its stored E9.
        EXPECT_EQ(ownedText(ava.getValueText()), c.shown) << what;
        std::unique_ptr<AttributeTypeAndValue> copy(ava.clone());
        EXPECT_EQ(encodeAll(*copy), der) << what;
        // Values kept as received compare by their bytes, and the copy has the same ones.
        EXPECT_EQ(copy->equals(&ava), 255) << what;
        EXPECT_EQ(ava.matches(copy.get()), 255) << what;
        // Normalising leaves such a value alone, tag included, because converting it would fix the
        // replacement characters into the data and lose the bytes received.
        copy->normalize();
        EXPECT_EQ(encodeAll(*copy), der) << what;
        AttributeTypeAndValue shown;
        shown.setType("2.5.4.3");
        // This value has the same type, tag and visible text but really contains U+FFFD
        // characters. It must stay unequal in both directions, or two different names could pass
        // for one because they look alike.
        shown.setValueText(c.shown, (unsigned char)c.tag);
        EXPECT_EQ(shown.equals(&ava), 0) << what;
        EXPECT_EQ(ava.equals(&shown), 0) << what;
        // Skips the SEQUENCE header (2 bytes) and the type (5 bytes), which leaves the value with
        // its own header, the form a DirectoryString decodes.
        values.push_back(Bytes(der.begin() + 7, der.end()));

        // OCTET STRING and IA5String are not among the alternatives of a DirectoryString, so these
        // cases end here.
        if (c.tag == 4 || c.tag == 22)
            continue;
        DirectoryString directory;
        ASSERT_EQ(decodeAll(directory, values.back()), 1) << what;
        // DirectoryString has to keep the received bytes just as the attribute does, and so must
        // its copy below.
        EXPECT_EQ(encodeAll(directory), values.back()) << what;
        EXPECT_EQ(ownedText(directory.toText()), c.shown) << what;
        std::unique_ptr<DirectoryString> directoryCopy(directory.clone());
        EXPECT_EQ(directoryCopy->equals(&directory), 255) << what;
        EXPECT_EQ(encodeAll(*directoryCopy), values.back()) << what;
    }
    // Values that differ only where nothing can be shown stay apart.
    AttributeTypeAndValue zero, odd;
    // One content ends in the zero character 00 00 and the other in a lone 00. Both show "Fi" and
    // one U+FFFD, so only the stored bytes tell them apart.
    ASSERT_EQ(decodeAll(zero, fromHex("30 0D 06 03 55 04 03 1E 06 00 46 00 69 00 00")), 1);
    ASSERT_EQ(decodeAll(odd, fromHex("30 0C 06 03 55 04 03 1E 05 00 46 00 69 00")), 1);
    EXPECT_EQ(ownedText(zero.getValueUtf8()), ownedText(odd.getValueUtf8()));
    EXPECT_EQ(zero.equals(&odd), 0);
    // A long-form length is no DER either: the value shows as it reads and is written back.
    Bytes longForm = fromHex("30 0A 06 03 55 04 03 0C 81 02 46 69");
    AttributeTypeAndValue wide;
    // 81 02 spells the length 2 in two bytes where 02 would do. Writing the short form would make
    // the value one byte shorter and change the encoding, so the original bytes have to be kept.
    ASSERT_EQ(decodeAll(wide, longForm), 1);
    EXPECT_EQ(encodeAll(wide), longForm);
    EXPECT_EQ(ownedText(wide.getValueUtf8()), "Fi");
}

TEST_F(NameWithOpenssl, NamesOfEveryMaskRoundTripWithOpensslTexts) {
    // These characters all fit Latin-1, so the mask nombstr, which allows neither BMPString nor
    // UTF8String, can still encode them. The second subject has characters outside Latin-1 and is
    // therefore not tried with that mask.
    const std::string latin =
        "/C=IT/ST=Emilia-Romagna/L=Forl\xC3\xAC/O=Societ\xC3\xA0 Rossi & C."
        "/OU=Unit\xC3\xA0 <uno>/CN=Mario Rossi/emailAddress=mario@example.it"
        "/serialNumber=TINIT-RSSMRA";
    const std::string wide =
        "/C=IT/O=Zo\xC3\xAB \xE6\x97\xA5\xE6\x9C\xAC/CN=\xC3\x91"
        "and\xC3\xBA";
    struct Case {
        std::string subject;
        const char* mask;
        bool multivalue;
    } cases[] = {
        {latin, "default", false},
        {latin, "pkix", false},
        {latin, "utf8only", false},
        {latin, "nombstr", false},
        {wide, "default", false},
        {wide, "pkix", false},
        {wide, "utf8only", false},
        {"/C=IT/O=Org+OU=Unit One+CN=Multi/CN=Second", "utf8only", true},
        {"/C=IT/O=Org+OU=Unit One+CN=Multi/CN=Second", "default", true},
    };
    for (const Case& c : cases) {
        // Must come before opensslSubject, which reads the cert.der left by this call.
        Bytes certificate = certificateSubject(*dir, c.subject, c.mask, c.multivalue);
        Bytes subject = subjectOf(*dir, certificate);
        auto name = decodeName(subject);
        EXPECT_EQ(encodeAll(*name), subject) << c.subject << " " << c.mask;
        // The multiline format prints one attribute per line, which fits the flat list of
        // utf8Values. Turning off esc_msb leaves bytes above 7F unescaped, so they compare
        // directly with our UTF-8.
        EXPECT_EQ(utf8Values(*name),
                  multilineValues(opensslSubject(*dir, "multiline,utf8,-esc_msb")))
            << c.subject << " " << c.mask;
    }
}

TEST_F(NameWithOpenssl, UnusualValuesRoundTrip) {
    // A subject of UniversalString, BIT STRING, SEQUENCE, TeletexString and UTF8String values in a
    // certificate built by asn1parse.
    std::string name =
        "[name]\nr1=SET:r1\nr2=SET:r2\nr3=SET:r3\nr4=SET:r4\nr5=SET:r5\n"
        "[r1]\na=SEQUENCE:a1\n[a1]\nt=OID:commonName\n"
        "v=FORMAT:UTF8,UNIVERSALSTRING:Zo\xC3\xAB\n"
        "[r2]\na=SEQUENCE:a2\n[a2]\nt=OID:2.5.4.10\nv=FORMAT:HEX,BITSTRING:A0FF\n"
        "[r3]\na=SEQUENCE:a3\n[a3]\nt=OID:2.5.4.11\nv=SEQUENCE:inner\n"
        "[inner]\nx=INTEGER:5\n"
        "[r4]\na=SEQUENCE:a4\n[a4]\nt=OID:2.5.4.7\nv=T61STRING:Citt\xE9\n"
        "[r5]\na=SEQUENCE:a5\nb=SEQUENCE:a6\n[a5]\nt=OID:1.2.3.4.5\nv=UTF8String:x\n"
        "[a6]\nt=OID:2.5.4.3\nv=FORMAT:UTF8,BMPSTRING:\xE6\x97\xA5\n";
    // Only the structure has to parse for openssl to print the subject; the signature is not
    // checked. The body has no version, and issuer and subject are built from the same section.
    std::string certificate =
        "asn1=SEQUENCE:cert\n[cert]\ntbs=SEQUENCE:tbs\nalg=SEQUENCE:alg\n"
        "sig=FORMAT:HEX,BITSTRING:00\n[alg]\na=OID:sha256WithRSAEncryption\np=NULL\n"
        "[tbs]\nserial=INTEGER:1\nalg=SEQUENCE:alg\nissuer=SEQUENCE:name\n"
        "validity=SEQUENCE:validity\nsubject=SEQUENCE:name\nspki=SEQUENCE:spki\n"
        "[validity]\nnb=UTCTIME:240131230000Z\nna=GENTIME:20500101000000Z\n"
        "[spki]\nalg=SEQUENCE:rsa\nkey=BITWRAP,SEQUENCE:key\n[rsa]\na=OID:rsaEncryption\np=NULL\n"
        "[key]\nn=INTEGER:0x00C0FFEE0123456789ABCDEF01\ne=INTEGER:65537\n";
    // The asn1 entry must stand before the first section header to belong to the default section,
    // so the certificate text goes ahead of the name.
    Bytes der = opensslGenconf(*dir, certificate + name);
    // Written under the name that opensslSubject reads, since certificateSubject was not called
    // here.
    writeFile(dir->file("cert.der"), der);
    Bytes subject = subjectOf(*dir, der);
    auto decoded = decodeName(subject);
    EXPECT_EQ(encodeAll(*decoded), subject);
    std::vector<std::string> ours = utf8Values(*decoded);
    std::vector<std::string> multiline =
        multilineValues(opensslSubject(*dir, "multiline,utf8,-esc_msb"));
    // Five RDNs give six attributes because the last one holds two. The checks are fatal, as the
    // lines below index both lists.
    ASSERT_EQ(ours.size(), 6u);
    ASSERT_EQ(multiline.size(), 6u);
    // Strings give openssl's text; the SEQUENCE gives the "#" and hex of its whole encoding, as
    // openssl's RFC 2253 form does; the BIT STRING gives its bits.
    for (int i : {0, 3, 4, 5})
        EXPECT_EQ(ours[size_t(i)], multiline[size_t(i)]) << i;
    // A BIT STRING shows only its bits, without tag, length and unused-bits byte, unlike the
    // SEQUENCE below, whose hex starts at its tag.
    EXPECT_EQ(ours[1], "#a0ff");
    std::string rfc2253 = opensslSubject(*dir, "RFC2253");
    // The RFC 2253 form prints the RDNs in reverse order on one line, so the attribute is searched
    // for rather than indexed.
    EXPECT_NE(rfc2253.find("OU=#3003020105"), std::string::npos) << rfc2253;
    EXPECT_EQ(ours[2], "#3003020105");
    // Raw values never compare equal, so the name does not equal itself.
    EXPECT_EQ(decoded->equals(decoded.get()), 0);
}

TEST_F(NameWithOpenssl, NormalisedNamesOfTwoMasksCompareEqual) {
    const std::string subject =
        "/C=IT/O=Societ\xC3\xA0 \xE6\x97\xA5/OU=Unit\xC3\xA0/CN=Rossi"
        "/emailAddress=a@example.it";
    // Every call writes cert.der again, which does no harm here: subjectOf has already returned
    // the bytes before the next certificate is made.
    auto utf8 = decodeName(subjectOf(*dir, certificateSubject(*dir, subject, "utf8only", false)));
    auto mixed = decodeName(subjectOf(*dir, certificateSubject(*dir, subject, "default", false)));
    auto printable = decodeName(
        subjectOf(*dir, certificateSubject(*dir, "/C=IT/OU=Unita/CN=Rossi", "default", false)));
    // The two masks give the same text different string types, and different tags are unequal
    // until both names are normalised.
    EXPECT_EQ(utf8->equals(mixed.get()), 0);
    utf8->normalize();
    mixed->normalize();
    EXPECT_EQ(utf8->equals(mixed.get()), 255);
    EXPECT_EQ(mixed->equals(utf8.get()), 255);
    printable->normalize();
    // Normalising changes only the string types. This name lacks the organisation and the e-mail,
    // and its "Unita" has no accent, so it stays different.
    EXPECT_EQ(utf8->equals(printable.get()), 0);
}

TEST_F(NameWithOpenssl, NameFromTextEqualsOpensslSubject) {
    // The text runs from the common name to the country while the openssl subject starts at the
    // country, so the name has to be reversed before the two can match.
    Name fromText("CN=Mario Rossi,O=Societ\xC3\xA0 \xE6\x97\xA5,C=IT", 12, nameOidTable,
                  nameKeyTable, nameTableRows);
    const RDNSequence* rdns = fromText.peekRdnSequence();
    ASSERT_NE(rdns, nullptr);
    ASSERT_EQ(rdns->getCount(), 3);
    EXPECT_EQ(rdns->peekAt(0)->peekAt(0)->getTag(), 12);
    EXPECT_EQ(rdns->peekAt(1)->peekAt(0)->getTag(), 12);
    // The 12 passed to the constructor is only a default; the country gets PrintableString from
    // its table row.
    EXPECT_EQ(rdns->peekAt(2)->peekAt(0)->getTag(), 19);
    // reversed returns a new name owned by the caller and leaves the order of the original as it
    // was.
    std::unique_ptr<Name> reversed(fromText.reversed());
    EXPECT_EQ(ownedText(reversed->peekRdnSequence()->peekAt(0)->peekAt(0)->getType()), "2.5.4.6");
    // Both sides must be normalised before comparing, because the names from openssl carry the
    // string types of their mask.
    reversed->normalize();
    for (const char* mask : {"default", "utf8only"}) {
        auto subject = decodeName(subjectOf(
            *dir, certificateSubject(*dir, "/C=IT/O=Societ\xC3\xA0 \xE6\x97\xA5/CN=Mario Rossi",
                                     mask, false)));
        subject->normalize();
        EXPECT_EQ(reversed->equals(subject.get()), 255) << mask;
    }
    auto other = decodeName(subjectOf(
        *dir, certificateSubject(*dir, "/C=IT/O=Societ\xC3\xA0/CN=Mario Rossi", "default", false)));
    other->normalize();
    // Leaving out the last character of the organisation is enough to make the names differ.
    EXPECT_EQ(reversed->equals(other.get()), 0);
}

TEST(Name, ParseTextWithTheEngineTables) {
    // Keys match in upper or lower case, and spaces or tabs after a comma are skipped, so
    // ",\tC=IT" is found. The first "=" ends the key, and everything after it up to the comma is
    // the value, which is why " a=b " keeps both its spaces and its "=".
    struct Case {
        const char* text;
        std::vector<std::string> types;
        std::vector<std::string> values;
        std::vector<int> tags;
    } cases[] = {
        {"cn=Rossi, o=Org,\tC=IT",
         {"2.5.4.3", "2.5.4.10", "2.5.4.6"},
         {"Rossi", "Org", "IT"},
         {12, 12, 19}},
        // Both spellings of a key; serial number and e-mail get their own string types.
        {"SERIALNUMBER=X1,SER=X2,emailAddress=a@b,Dc=it",
         {"2.5.4.5", "2.5.4.5", "1.2.840.113549.1.9.1", "0.9.2342.19200300.100.1.25"},
         {"X1", "X2", "a@b", "it"},
         {19, 19, 22, 22}},
        // Empty pieces are skipped; values keep their spaces and may hold "=".
        {",,CN= a=b ,,", {"2.5.4.3"}, {" a=b "}, {12}},
        // A key with a space before "=" is not in the table; unknown keys are skipped.
        {"cn =Rossi,XX=1,O=Org", {"2.5.4.10"}, {"Org"}, {12}},
    };
    for (const Case& c : cases) {
        Name name(c.text, 12, nameOidTable, nameKeyTable, nameTableRows);
        std::vector<std::string> types, values;
        std::vector<int> tags;
        const RDNSequence* rdns = name.peekRdnSequence();
        for (int i = 0; rdns && i < rdns->getCount(); ++i) {
            // Each piece of the text becomes an RDN of its own.
            ASSERT_EQ(rdns->peekAt(i)->getCount(), 1);
            const AttributeTypeAndValue* ava = rdns->peekAt(i)->peekAt(0);
            types.push_back(ownedText(ava->getType()));
            values.push_back(ownedText(ava->getValueUtf8()));
            tags.push_back(ava->getTag());
        }
        EXPECT_EQ(types, c.types) << c.text;
        EXPECT_EQ(values, c.values) << c.text;
        EXPECT_EQ(tags, c.tags) << c.text;
    }
    // A piece without "=" spoils the whole text; parse then keeps the old RDNs.
    Name spoiled("CN=Rossi,garbage", 12, nameOidTable, nameKeyTable, nameTableRows);
    // Even the good piece "CN=Rossi" is discarded, so the name is left without a sequence, which
    // encodes as an empty SEQUENCE.
    EXPECT_EQ(spoiled.peekRdnSequence(), nullptr);
    EXPECT_EQ(toHex(encodeAll(spoiled)), "30 00");
    Name kept("CN=Rossi", 12, nameOidTable, nameKeyTable, nameTableRows);
    Bytes before = encodeAll(kept);
    // The first piece is valid and the second has no "=": the old RDNs must survive, so the new
    // ones may replace them only after the whole text has been read.
    EXPECT_EQ(kept.parse("O=Org, oops", 12, nameOidTable, nameKeyTable, nameTableRows), 0);
    // A text in which no key is known gives no RDN at all, which counts as failure and keeps the
    // old name.
    EXPECT_EQ(kept.parse("XX=1,YY=2", 12, nameOidTable, nameKeyTable, nameTableRows), 0);
    EXPECT_EQ(encodeAll(kept), before);
    // Success returns 255 and replaces the old RDNs instead of adding to them: the encoding below
    // holds the organisation alone, with 19 (0x13) as its string tag.
    EXPECT_EQ(kept.parse("O=Org", 19, nameOidTable, nameKeyTable, nameTableRows), 255);
    EXPECT_EQ(toHex(encodeAll(kept)), "30 0E 31 0C 30 0A 06 03 55 04 0A 13 03 4F 72 67");
    // Only the given rows are looked at.
    Name partial("CN=Rossi,C=IT", 12, nameOidTable, nameKeyTable, 1);
    // With a row count of 1 only one of the two keys is found, and the other is skipped like an
    // unknown key.
    EXPECT_EQ(partial.peekRdnSequence()->getCount(), 1);
}

TEST(Name, TextHelpersAndLookups) {
    // Keys become upper case and values stay as they are. The piece "junk" is dropped here, while
    // parse would refuse the whole text because of it.
    EXPECT_EQ(ownedText(Name::canonicalizeText("cn=Mario Rossi,o=Org,,c=it,junk")),
              "CN=Mario Rossi,O=Org,C=it");
    RelativeDistinguishedName rdn;
    // Puts all attributes into this one RDN and knows only lower-case keys, so "CN=upper" is
    // skipped along with the unknown "x". There is no table and no tag argument: each value
    // becomes a PrintableString, 19.
    rdn.parseShortKeys("cn=Rossi,ou=Unit,x=skipped,o=Org,c=IT,CN=upper");
    ASSERT_EQ(rdn.getCount(), 4);
    std::vector<std::string> seen;
    for (int i = 0; i < rdn.getCount(); ++i) {
        EXPECT_EQ(rdn.peekAt(i)->getTag(), 19);
        seen.push_back(ownedText(rdn.peekAt(i)->getType()) + "=" +
                       ownedText(rdn.peekAt(i)->getValueUtf8()));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"2.5.4.3=Rossi", "2.5.4.11=Unit", "2.5.4.10=Org",
                                              "2.5.4.6=IT"}));

    Name name("CN=First,OU=A,OU=B,C=IT", 12, nameOidTable, nameKeyTable, nameTableRows);
    // Returns a copy that the caller must delete, taken from the first match, so the second OU is
    // not reached.
    std::unique_ptr<AttributeTypeAndValue> ou(name.findAttribute("2.5.4.11"));
    ASSERT_NE(ou, nullptr);
    EXPECT_EQ(ownedText(ou->getValueUtf8()), "A");
    EXPECT_EQ(name.findAttribute("2.5.4.11.0"), nullptr);
    EXPECT_EQ(name.findAttribute("2.5.4.011"), nullptr);
    EXPECT_EQ(ownedText(name.getValueText("2.5.4.6")), "IT");
    EXPECT_EQ(ownedText(name.getValueUtf8("2.5.4.3")), "First");
    // A missing attribute gives a null text and not an empty one.
    EXPECT_EQ(name.getValueText("2.5.4.7"), nullptr);

    // An empty name equals only names without RDNs, and reverses to an empty name.
    Name empty;
    Name emptySequence;
    ASSERT_EQ(decodeAll(emptySequence, fromHex("30 00")), 1);
    // One name has no sequence and the other has decoded one with no RDNs. Both states must count
    // as the same empty name, from either side.
    EXPECT_EQ(empty.equals(&emptySequence), 255);
    EXPECT_EQ(emptySequence.equals(&empty), 255);
    EXPECT_EQ(empty.equals(&name), 0);
    EXPECT_EQ(name.equals(&empty), 0);
    std::unique_ptr<Name> reversedEmpty(empty.reversed());
    EXPECT_EQ(toHex(encodeAll(*reversedEmpty)), "30 00");
    std::unique_ptr<Name> copy(name.clone());
    EXPECT_EQ(copy->equals(&name), 255);
    EXPECT_EQ(copy->matches(&name), 255);
}

TEST(Name, RdnOrderMatters) {
    // One RDN holding O and CN, and the same with the AVAs swapped.
    Bytes ab = fromHex(
        "30 1A 31 18 30 0A 06 03 55 04 0A 0C 03 4F 72 67 30 0A 06 03 55 04 03 0C 03 "
        "41 42 43");
    Bytes ba = fromHex(
        "30 1A 31 18 30 0A 06 03 55 04 03 0C 03 41 42 43 30 0A 06 03 55 04 0A 0C 03 "
        "4F 72 67");
    // The two names have the same attributes in one set, each 12 bytes long, which makes the 0x18
    // of the set. Decoding keeps the order received, and encoding does not sort it as DER would,
    // so each name gives back its own bytes.
    auto first = decodeName(ab), second = decodeName(ba);
    EXPECT_EQ(encodeAll(*first), ab);
    EXPECT_EQ(encodeAll(*second), ba);
    // Attributes are compared position by position, so the same set in another order is a
    // different name.
    EXPECT_EQ(first->equals(second.get()), 0);
    std::unique_ptr<Name> copy(first->clone());
    EXPECT_EQ(first->equals(copy.get()), 255);
    // A SET where the RDN belongs, or an RDN of the wrong tag, does not decode.
    Name wrong;
    EXPECT_EQ(decodeAll(wrong, fromHex("31 02 31 00")), 0);
    EXPECT_EQ(decodeAll(wrong, fromHex("30 02 30 00")), 0);
    RDNSequence tagged;
    Buffer in;
    Bytes implicit = fromHex("A1 02 31 00");
    in.assign(implicit.data(), uint32_t(implicit.size()));
    // The tag asked for is A5 and the data has A1, yet the decode returns 1: a result of 1 does
    // not tell the caller which tag was read.
    EXPECT_EQ(tagged.decodeTagged(0xA5, &in), 1);
    EXPECT_EQ(tagged.getCount(), 1);
    Buffer out;
    tagged.encodeTagged(0xA1, &out);
    // The given tag replaces the 30 of the sequence and the content stays as it was.
    EXPECT_EQ(toHex(out.getData(), out.getLength()), "A1 02 31 00");
}

TEST(DirectoryString, FormsByTag) {
    struct Case {
        const char* der;
        int result;
        unsigned char tag;
        const char* text;
    } cases[] = {
        {"13 02 49 54", 1, 19, "IT"},
        {"14 05 43 69 74 74 E9", 1, 20, "Citt\xE9"},
        {"0C 03 5A C3 AB", 1, 12, "Z\xC3\xAB"},
        {"1E 04 00 5A 00 EB", 1, 30, "Z\xC3\xAB"},
        {"1C 04 00 00 00 EB", 1, 28, "\xC3\xAB"},
        {"16 01 41", 0, 22, "(null)"},
        {"0C 05 41", 0, 12, "(null)"},
    };
    for (const Case& c : cases) {
        Bytes der = fromHex(c.der);
        DirectoryString value;
        EXPECT_EQ(decodeAll(value, der), c.result) << c.der;
        // The tag is recorded even when decoding fails, so a tag that is set does not mean there
        // is a value.
        EXPECT_EQ(value.getTag(), c.tag) << c.der;
        if (!c.result)
            continue;
        // A T61String gives its stored bytes, so E9 stays one byte, while BMPString and
        // UniversalString are turned into UTF-8, with 00 EB becoming C3 AB.
        EXPECT_EQ(ownedText(value.toText()), c.text) << c.der;
        EXPECT_EQ(encodeAll(value), der) << c.der;
        std::unique_ptr<DirectoryString> copy(value.clone());
        EXPECT_EQ(copy->equals(&value), 255) << c.der;
    }
    DirectoryString printable, utf8, bmp;
    printable.setPrintableString("IT");
    // The tag comes first in these setters, the reverse of setValueText and setValueUcs4 on an
    // attribute.
    utf8.setText(12, "IT");
    bmp.setUcs4(30, L"IT");
    EXPECT_EQ(toHex(encodeAll(printable)), "13 02 49 54");
    EXPECT_EQ(toHex(encodeAll(utf8)), "0C 02 49 54");
    EXPECT_EQ(toHex(encodeAll(bmp)), "1E 04 00 49 00 54");
    // The same letters under another string type are not equal, as with attribute values.
    EXPECT_EQ(printable.equals(&utf8), 0);
    DirectoryString other;
    // IA5String is no alternative of a DirectoryString, so the setter stores no text: nothing is
    // encoded, not even a header, and the text is null.
    other.setText(22, "x");
    EXPECT_EQ(encodeAll(other).size(), 0u);
    EXPECT_EQ(other.toText(), nullptr);
}
