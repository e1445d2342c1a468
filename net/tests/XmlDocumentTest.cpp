// Building XML documents: the tree shape around the current node, attribute conversion, escaping
// of texts, and the serialised form, judged by xmllint reading the text back.
#include "Buffer.h"
#include "XmlDocument.h"
#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

#include <string>

using namespace peerkit;

namespace {

// The value of an XPath expression over the text, as xmllint computes it (without the line feed
// xmllint adds).
std::string xpath(const std::string& xmlText, const std::string& expression) {
    // xmllint is given a path, so the text first goes into a file in a directory of this call's
    // own.
    TempDir dir;
    writeFile(dir.file("doc.xml"), xmlText);
    std::string out = runOk({"xmllint", "--xpath", expression, dir.file("doc.xml")});
    // At most one line feed goes, so a value that itself ends in one keeps it. The check for empty
    // comes first because back() on an empty string is undefined.
    if (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

}  // namespace

TEST(XmlDocument, ElementsNestBelowTheCurrentNode) {
    Buffer work(4096);
    XmlDocument doc(&work);
    EXPECT_EQ(doc.addElement("report"), 255);
    EXPECT_EQ(doc.addTextElement("status", "OK"), 255);
    // addTextElement left report as the current node, so signer becomes a sibling of status.
    // addElement does move down, which puts name inside signer.
    EXPECT_EQ(doc.addElement("signer"), 255);
    EXPECT_EQ(doc.addTextElement("name", "Mario"), 255);
    EXPECT_EQ(doc.goToParent(), 255);
    EXPECT_EQ(doc.addTextElement("empty", nullptr), 255);
    // At the root the move is refused with 0 and the root stays current: the text added next still
    // lands in report.
    EXPECT_EQ(doc.goToParent(), 0);
    EXPECT_EQ(doc.addText("tail"), 255);
    EXPECT_EQ(std::string(doc.serialize()),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<report><status>OK</status><signer><name>Mario</name></signer>"
              "<empty></empty>tail</report>\n");

    // This tree has no text beside its elements, so the output is indented by two spaces a level;
    // the one above, with "tail" next to elements, stays on one line.
    XmlDocument nested(&work);
    nested.addElement("a");
    nested.addElement("b");
    nested.addTextElement("c", "1");
    EXPECT_EQ(std::string(nested.serialize()),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<a>\n  <b>\n    <c>1</c>\n  </b>\n</a>\n");
}

TEST(XmlDocument, FirstTextElementOfAnEmptyDocumentIsTheRoot) {
    XmlDocument doc(nullptr);
    // With no root there is no current node, so adding text, adding an attribute and moving up all
    // return 0.
    EXPECT_EQ(doc.addText("nowhere"), 0);
    EXPECT_EQ(doc.addAttribute("a", "b"), 0);
    EXPECT_EQ(doc.goToParent(), 0);
    doc.addTextElement("CN", "Mario Rossi");
    // inner is found below CN, so a text element that becomes the root also becomes the current
    // node.
    doc.addElement("inner");
    std::string text = doc.serialize();
    EXPECT_EQ(xpath(text, "string(/CN/text())"), "Mario Rossi");
    EXPECT_EQ(xpath(text, "count(/CN/inner)"), "1");
}

TEST(XmlDocument, MarkupInTextsStaysText) {
    XmlDocument doc(nullptr);
    // "]]>" may not stand unescaped in XML text, and "&amp;" must come back as those five
    // characters, not as a single ampersand.
    const std::string hostile = "A & B <b>bold</b> \"q\" ]]> &amp;";
    doc.addElement("root");
    doc.addTextElement("value", hostile.c_str());
    doc.addElement("oid");
    doc.addAttribute("value", "\"<&>\"");
    doc.addText(hostile.c_str());
    std::string text = doc.serialize();
    TempDir dir;
    writeFile(dir.file("doc.xml"), text);
    EXPECT_EQ(run({"xmllint", "--noout", dir.file("doc.xml")}).status, 0) << text;
    EXPECT_EQ(xpath(text, "string(/root/value)"), hostile);
    EXPECT_EQ(xpath(text, "string(/root/oid)"), hostile);
    EXPECT_EQ(xpath(text, "string(/root/oid/@value)"), "\"<&>\"");
    // Had the bold markup been taken as XML, value would have a child element here.
    EXPECT_EQ(xpath(text, "count(/root/value/*)"), "0");
}

TEST(XmlDocument, AttributesAreConvertedFromLatin1) {
    XmlDocument doc(nullptr);
    doc.addElement("e");
    EXPECT_EQ(doc.addAttribute("city", "Citt\xE8"), 255);
    EXPECT_EQ(doc.addAttribute("flag", nullptr), 255);
    // A second value for the same name replaces the first. The byte EC is U+00EC in Latin-1 and
    // becomes C3 AC in UTF-8.
    EXPECT_EQ(doc.addAttribute("city", "Forl\xEC"), 255);
    std::string text = doc.serialize();
    EXPECT_EQ(xpath(text, "string(/e/@city)"), "Forl\xC3\xAC");
    // The count shows that the null value made an attribute, since string() gives "" for a missing
    // one too.
    EXPECT_EQ(xpath(text, "count(/e/@*)"), "2");
    EXPECT_EQ(xpath(text, "string(/e/@flag)"), "");
}

TEST(XmlDocument, SerialisedTextIsKept) {
    XmlDocument doc(nullptr);
    EXPECT_EQ(std::string(doc.serialize()), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    XmlDocument built(nullptr);
    built.addElement("a");
    std::string first = built.serialize();
    // The first serialize() fixes the text: an element added afterwards does not show, so a
    // document has to be complete before it is serialised.
    built.addTextElement("b", "later");
    EXPECT_EQ(std::string(built.serialize()), first);
}

TEST(XmlDocument, TextsThatXmlCannotHoldStayXml) {
    XmlDocument doc(nullptr);
    doc.addElement("root");
    // A control character, a byte that starts no UTF-8 character, a surrogate written as UTF-8,
    // a cut sequence, an overlong form, and good text around them.
    doc.addTextElement("value",
                       "a\x01"
                       "b\xC3(c\xED\xA0\x80"
                       "d\xE2\x82"
                       "e\xC0\xAF"
                       "f\tg\xE2\x82\xAC");
    doc.addElement("oid");
    doc.addAttribute("value", "x\x02y");
    doc.addText("\x1Fz");
    std::string text = doc.serialize();
    TempDir dir;
    writeFile(dir.file("doc.xml"), text);
    EXPECT_EQ(run({"xmllint", "--noout", dir.file("doc.xml")}).status, 0) << text;
    const std::string replacement = "\xEF\xBF\xBD";
    // One replacement stands for each refused byte, not for each sequence: one for 01, one for C3
    // with its "(" kept, three for ED A0 80, two for E2 82 and two for C0 AF. The tab and the euro
    // sign pass unchanged.
    EXPECT_EQ(xpath(text, "string(/root/value)"),
              "a" + replacement + "b" + replacement + "(c" + replacement + replacement +
                  replacement + "d" + replacement + replacement + "e" + replacement + replacement +
                  "f\tg\xE2\x82\xAC");
    EXPECT_EQ(xpath(text, "string(/root/oid/@value)"), "x" + replacement + "y");
    EXPECT_EQ(xpath(text, "string(/root/oid)"), replacement + "z");
}
