// The text and XML forms of names with the engine's tables: DN strings, labelled and plain texts,
// XML through XmlDocument judged by xmllint, the XML-like texts with their markup escaped, and the
// fixed capacity of the results.
#include "Asn1TestSupport.h"
#include "AttributeTypeAndValue.h"
#include "Name.h"
#include "ValueTestSupport.h"
#include "XmlDocument.h"
#include "nameTables.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>

using namespace peerkit;

namespace {

// C, O, two OUs, a serial number, CN, an attribute of a type without a row, a TeletexString in
// ISO 8859-1 and a BIT STRING value.
const char* const fixedName =
    "asn1=SEQUENCE:name\n[name]\n"
    "r1=SET:r1\nr2=SET:r2\nr3=SET:r3\nr4=SET:r4\nr5=SET:r5\nr6=SET:r6\nr7=SET:r7\nr8=SET:r8\n"
    "r9=SET:r9\n"
    "[r1]\na=SEQUENCE:a1\n[a1]\nt=OID:2.5.4.6\nv=PRINTABLESTRING:IT\n"
    "[r2]\na=SEQUENCE:a2\n[a2]\nt=OID:2.5.4.10\nv=FORMAT:UTF8,UTF8String:Societ\xC3\xA0\n"
    "[r3]\na=SEQUENCE:a3\n[a3]\nt=OID:2.5.4.11\nv=PRINTABLESTRING:Uno\n"
    "[r4]\na=SEQUENCE:a4\n[a4]\nt=OID:2.5.4.11\nv=UTF8String:Due\n"
    "[r5]\na=SEQUENCE:a5\n[a5]\nt=OID:2.5.4.5\nv=PRINTABLESTRING:TINIT-123\n"
    "[r6]\na=SEQUENCE:a6\n[a6]\nt=OID:2.5.4.3\nv=UTF8String:Mario Rossi\n"
    "[r7]\na=SEQUENCE:a7\n[a7]\nt=OID:1.2.3.4\nv=UTF8String:extra\n"
    "[r8]\na=SEQUENCE:a8\n[a8]\nt=OID:2.5.4.7\nv=T61STRING:Forl\xEC\n"
    "[r9]\na=SEQUENCE:a9\n[a9]\nt=OID:2.5.4.45\nv=FORMAT:HEX,BITSTRING:A0\n";

// Encodes the fixedName template with openssl and decodes the result into a Name. ASSERT macros
// only work in functions returning void, so a failed decode is recorded with EXPECT and the caller
// still gets the object.
std::unique_ptr<Name> makeFixedName(const TempDir& dir) {
    auto name = std::make_unique<Name>();
    EXPECT_EQ(decodeAll(*name, opensslGenconf(dir, fixedName)), 1);
    return name;
}

// Evaluates one expression over the text by rewriting doc.xml and running xmllint on it. Only one
// trailing newline is dropped, the one ending the tool's output, so a newline belonging to the
// selected value survives, as in "\n\tA & B <c> \"q\"\n".
std::string xpath(const TempDir& dir, const std::string& xmlText, const std::string& expression) {
    writeFile(dir.file("doc.xml"), xmlText);
    std::string out = runOk({"xmllint", "--xpath", expression, dir.file("doc.xml")});
    if (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

void expectWellFormed(const TempDir& dir, const std::string& xmlText) {
    writeFile(dir.file("check.xml"), xmlText);
    // With --noout xmllint only parses, so status 0 means well-formed. A failure prints both the
    // text and the parser's message.
    ProgramResult r = run({"xmllint", "--noout", dir.file("check.xml")});
    EXPECT_EQ(r.status, 0) << xmlText << r.error;
}

// A null destination makes mbsrtowcs convert without storing, returning size_t(-1) at the first
// bad sequence. A character cut in half at the end counts as bad, since the terminating zero is no
// continuation byte. The conversion follows the current LC_CTYPE locale, so the answer concerns
// UTF-8 only under a UTF-8 locale.
bool isValidUtf8(const std::string& text) {
    std::mbstate_t state{};
    const char* p = text.c_str();
    return std::mbsrtowcs(nullptr, &p, 0, &state) != size_t(-1);
}

}  // namespace

TEST(NameText, EngineTablesAreComplete) {
    // The loop below indexes the tables up to this count, so a wrong count has to stop the test
    // here.
    ASSERT_EQ(nameTableRows, 24);
    EXPECT_STREQ(nameLabelTable[2], "Unita' Organizzativa");
    EXPECT_STREQ(nameLabelTable[4], "Localita'");
    // Rows 15 to 23 repeat earlier OIDs under other keys and the same labels.
    for (int row = 15; row < nameTableRows; ++row) {
        bool earlier = false;
        // There is no break, so the label is compared with each earlier row that has the same OID.
        for (int first = 0; first < 15; ++first)
            if (std::strcmp(nameOidTable[first], nameOidTable[row]) == 0) {
                earlier = true;
                EXPECT_STREQ(nameLabelTable[first], nameLabelTable[row]) << row;
            }
        EXPECT_TRUE(earlier) << row;
    }
}

TEST(NameText, WritersOfAFixedName) {
    TempDir dir;
    auto name = makeFixedName(dir);
    EXPECT_EQ(ownedText(name->toDnString(nameOidTable, nameKeyTable, nameTableRows)),
              "C=IT,O=Societ\xC3\xA0,OU=Uno,OU=Due,SER=TINIT-123,CN=Mario Rossi,?\?=extra,"
              "L=Forl\xEC,?\?=#a0");
    // Only L differs from the plain form: \xEC becomes \xC3\xAC, while O was already UTF-8 and
    // must not be converted twice.
    EXPECT_EQ(ownedText(name->toDnStringUtf8(nameOidTable, nameKeyTable, nameTableRows)),
              "C=IT,O=Societ\xC3\xA0,OU=Uno,OU=Due,SER=TINIT-123,CN=Mario Rossi,?\?=extra,"
              "L=Forl\xC3\xAC,?\?=#a0");
    EXPECT_EQ(ownedText(name->toLabelledText(nameOidTable, nameLabelTable, nameTableRows)),
              "\tStato: IT\n"
              "\tOrganizzazione: Societ\xC3\xA0\n"
              "\tUnita' Organizzativa: Uno\n"
              "\tUnita' Organizzativa: Due\n"
              "\tNumero Seriale: TINIT-123\n"
              "\tCommon Name: Mario Rossi\n"
              "\t1.2.3.4: extra\n"
              "\tLocalita': Forl\xEC\n"
              "\t2.5.4.45: #a0\n");
    EXPECT_EQ(ownedText(name->toLabelledTextUtf8(nameOidTable, nameLabelTable, nameTableRows)),
              "\tStato: IT\n"
              "\tOrganizzazione: Societ\xC3\xA0\n"
              "\tUnita' Organizzativa: Uno\n"
              "\tUnita' Organizzativa: Due\n"
              "\tNumero Seriale: TINIT-123\n"
              "\tCommon Name: Mario Rossi\n"
              "\t1.2.3.4: extra\n"
              "\tLocalita': Forl\xC3\xAC\n"
              "\t2.5.4.45: #a0\n");
    EXPECT_EQ(ownedText(name->toText()),
              "    2.5.4.6: IT\n"
              "    2.5.4.10: Societ\xC3\xA0\n"
              "    2.5.4.11: Uno\n"
              "    2.5.4.11: Due\n"
              "    2.5.4.5: TINIT-123\n"
              "    2.5.4.3: Mario Rossi\n"
              "    1.2.3.4: extra\n"
              "    2.5.4.7: Forl\xEC\n"
              "    2.5.4.45: #a0\n");
    EXPECT_EQ(ownedText(name->toTextUtf8()),
              "    2.5.4.6: IT\n"
              "    2.5.4.10: Societ\xC3\xA0\n"
              "    2.5.4.11: Uno\n"
              "    2.5.4.11: Due\n"
              "    2.5.4.5: TINIT-123\n"
              "    2.5.4.3: Mario Rossi\n"
              "    1.2.3.4: extra\n"
              "    2.5.4.7: Forl\xC3\xAC\n"
              "    2.5.4.45: #a0\n");
    // These lines are meant to serve as XML attributes, whose names must be unique within an
    // element, so the second OU becomes OU1. The two types without a row are left out, giving
    // seven lines for nine attributes.
    EXPECT_EQ(ownedText(name->toAttributeLines(nameOidTable, nameKeyTable, nameTableRows)),
              "       C=\"IT\"\n\n"
              "       O=\"Societ\xC3\xA0\"\n\n"
              "       OU=\"Uno\"\n\n"
              "       OU1=\"Due\"\n\n"
              "       SER=\"TINIT-123\"\n\n"
              "       CN=\"Mario Rossi\"\n\n"
              "       L=\"Forl\xC3\xAC\"\n\n");
    // Elements may repeat, so both OUs keep their name. Types without a row are kept too, as oid
    // elements carrying the dotted OID in value.
    EXPECT_EQ(ownedText(name->toXmlText(nameOidTable, nameKeyTable, nameTableRows)),
              "<C>\n\tIT\n</C>\n"
              "<O>\n\tSociet\xC3\xA0\n</O>\n"
              "<OU>\n\tUno\n</OU>\n"
              "<OU>\n\tDue\n</OU>\n"
              "<SER>\n\tTINIT-123\n</SER>\n"
              "<CN>\n\tMario Rossi\n</CN>\n"
              "<oid value = \"1.2.3.4\">\n\textra\n</oid>\n"
              "<L>\n\tForl\xC3\xAC\n</L>\n"
              "<oid value = \"2.5.4.45\">\n\t#a0\n</oid>\n");
    EXPECT_EQ(ownedText(name->getValueText("2.5.4.7")), "Forl\xEC");
    EXPECT_EQ(ownedText(name->getValueUtf8("2.5.4.7")), "Forl\xC3\xAC");
    // The plain getter gives null for a BIT STRING, whereas the UTF-8 getter falls back to the hex
    // form.
    EXPECT_EQ(name->getValueText("2.5.4.45"), nullptr);
    EXPECT_EQ(ownedText(name->getValueUtf8("2.5.4.45")), "#a0");
}

TEST(NameText, SingleAttributeAndEmptyName) {
    Name cn("CN=Mario Rossi", 12, nameOidTable, nameKeyTable, nameTableRows);
    EXPECT_EQ(ownedText(cn.toDnString(nameOidTable, nameKeyTable, nameTableRows)),
              "CN=Mario Rossi");
    EXPECT_EQ(ownedText(cn.toLabelledText(nameOidTable, nameLabelTable, nameTableRows)),
              "\tCommon Name: Mario Rossi\n");
    Name empty;
    for (char* text : {empty.toText(), empty.toTextUtf8(),
                       empty.toDnString(nameOidTable, nameKeyTable, nameTableRows),
                       empty.toDnStringUtf8(nameOidTable, nameKeyTable, nameTableRows),
                       empty.toLabelledText(nameOidTable, nameLabelTable, nameTableRows),
                       empty.toLabelledTextUtf8(nameOidTable, nameLabelTable, nameTableRows),
                       empty.toXmlText(nameOidTable, nameKeyTable, nameTableRows),
                       empty.toAttributeLines(nameOidTable, nameKeyTable, nameTableRows)})
        EXPECT_EQ(ownedText(text), "");
}

TEST(NameText, XmlOfASubjectReadsBackEqual) {
    TempDir dir;
    auto name = makeFixedName(dir);
    // The comma separates two attributes, so the CN value ends in "]]>", a sequence that XML
    // forbids unescaped in character data.
    Name hostile("CN=A & B <c> \"q\" ]]>,O=x", 12, nameOidTable, nameKeyTable, nameTableRows);
    // Both documents below work in this buffer, so it must outlive them. The first one is
    // serialized into its own string before the second is built.
    Buffer work(4096);
    XmlDocument doc(&work);
    doc.addElement("report");
    doc.addElement("subject");
    name->toXml(nameOidTable, nameKeyTable, nameTableRows, &doc);
    // toXml has to leave the position on subject for this single step up to reach report.
    // Otherwise issuer would not become a sibling of subject and the /report/issuer paths would
    // find nothing.
    doc.goToParent();
    doc.addElement("issuer");
    hostile.toXml(nameOidTable, nameKeyTable, nameTableRows, &doc);
    std::string text = doc.serialize();
    expectWellFormed(dir, text);
    // One element for each attribute, including the two whose types have no row.
    EXPECT_EQ(xpath(dir, text, "count(/report/subject/*)"), "9");
    EXPECT_EQ(xpath(dir, text, "string(/report/subject/C)"), "IT");
    EXPECT_EQ(xpath(dir, text, "string(/report/subject/O)"), "Societ\xC3\xA0");
    EXPECT_EQ(xpath(dir, text, "string(/report/subject/OU[2])"), "Due");
    EXPECT_EQ(xpath(dir, text, "string(/report/subject/SER)"), "TINIT-123");
    // ISO 8859-1 in a TeletexString reaches the XML as UTF-8.
    EXPECT_EQ(xpath(dir, text, "string(/report/subject/L)"), "Forl\xC3\xAC");
    EXPECT_EQ(xpath(dir, text, "string(/report/subject/oid[@value='1.2.3.4'])"), "extra");
    EXPECT_EQ(xpath(dir, text, "string(/report/subject/oid[@value='2.5.4.45'])"), "#a0");
    EXPECT_EQ(xpath(dir, text, "string(/report/issuer/CN)"), "A & B <c> \"q\" ]]>");
    // No child elements means that <c> arrived as text and not as markup.
    EXPECT_EQ(xpath(dir, text, "count(/report/issuer/CN/*)"), "0");

    // In an empty document the first attribute becomes the root and the others its children.
    XmlDocument bare(&work);
    name->toXml(nameOidTable, nameKeyTable, nameTableRows, &bare);
    std::string rooted = bare.serialize();
    expectWellFormed(dir, rooted);
    // text() is needed because string(/C) would also join the text of the child elements.
    EXPECT_EQ(xpath(dir, rooted, "string(/C/text())"), "IT");
    // Nine attributes less the one that became the root.
    EXPECT_EQ(xpath(dir, rooted, "count(/C/*)"), "8");
}

TEST(NameText, MarkupTextsEscapeCertificateText) {
    TempDir dir;
    Name hostile("CN=A & B <c> \"q\",OU=1<2,OU=x\"y", 12, nameOidTable, nameKeyTable,
                 nameTableRows);
    std::string xmlText = ownedText(hostile.toXmlText(nameOidTable, nameKeyTable, nameTableRows));
    EXPECT_EQ(xmlText,
              "<CN>\n\tA &amp; B &lt;c&gt; &quot;q&quot;\n</CN>\n"
              "<OU>\n\t1&lt;2\n</OU>\n<OU>\n\tx&quot;y\n</OU>\n");
    // The text has several top-level elements, so it needs a single root before it can be parsed.
    std::string wrapped = "<n>" + xmlText + "</n>";
    expectWellFormed(dir, wrapped);
    EXPECT_EQ(xpath(dir, wrapped, "string(/n/CN)"), "\n\tA & B <c> \"q\"\n");
    std::string lines =
        ownedText(hostile.toAttributeLines(nameOidTable, nameKeyTable, nameTableRows));
    EXPECT_EQ(lines,
              "       CN=\"A &amp; B &lt;c&gt; &quot;q&quot;\"\n\n"
              "       OU=\"1&lt;2\"\n\n"
              "       OU1=\"x&quot;y\"\n\n");
    // The lines are placed inside a start tag, where an unescaped quote would end a value early
    // and a repeated OU would be rejected.
    std::string element = "<e\n" + lines + "/>";
    expectWellFormed(dir, element);
    EXPECT_EQ(xpath(dir, element, "string(/e/@CN)"), "A & B <c> \"q\"");
    EXPECT_EQ(xpath(dir, element, "string(/e/@OU1)"), "x\"y");
}

TEST(NameText, LongTextsAreCutOnACharacterBoundary) {
    // "CN=x" and then two-byte characters: byte 1023 falls inside one of them.
    std::string value = "x";
    // 700 two-byte characters make 1400 bytes, well beyond the 1023 that a result can hold.
    for (int i = 0; i < 700; ++i)
        value += "\xC3\xA8";
    Name name(("CN=" + value).c_str(), 12, nameOidTable, nameKeyTable, nameTableRows);
    std::string full = "CN=" + value;
    std::string dn = ownedText(name.toDnString(nameOidTable, nameKeyTable, nameTableRows));
    // "CN=x" takes 4 bytes, so characters start at even offsets. 509 of them end at 4 + 1018 =
    // 1022, and the one remaining byte could hold only half of the next.
    EXPECT_EQ(dn.size(), 1022u);
    EXPECT_EQ(full.compare(0, dn.size(), dn), 0);
    EXPECT_TRUE(isValidUtf8(dn));
    std::string labelled =
        ownedText(name.toLabelledTextUtf8(nameOidTable, nameLabelTable, nameTableRows));
    // The label shifts the characters to odd offsets: "\tCommon Name: x" is 15 bytes, and 15 + 2 *
    // 504 = 1023. The range accepts either parity, since backing off a two-byte character costs at
    // most one byte.
    EXPECT_LE(labelled.size(), 1023u);
    EXPECT_GE(labelled.size(), 1022u);
    EXPECT_TRUE(isValidUtf8(labelled));
    // Many attributes: the text stops within the area.
    std::string many;
    for (int i = 0; i < 200; ++i)
        many += "OU=Unit " + std::to_string(i) + ",";
    Name wide(many.c_str(), 12, nameOidTable, nameKeyTable, nameTableRows);
    // Each element takes at least 19 bytes, so 200 of them far exceed the limit. The text is plain
    // ASCII, so the cut falls at exactly 1023, possibly inside a tag. For that reason only the
    // size is checked, not well-formedness.
    EXPECT_EQ(ownedText(wide.toXmlText(nameOidTable, nameKeyTable, nameTableRows)).size(), 1023u);
    EXPECT_EQ(ownedText(wide.toAttributeLines(nameOidTable, nameKeyTable, nameTableRows)).size(),
              1023u);
}
