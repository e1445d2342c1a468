// XML-signature reference processing of XmlDocument: canonical forms judged by `xmllint --c14n`,
// `--exc-c14n` and `--c14n11`; same-document identifiers, XPath Filter 2.0, the enveloped,
// XPath, Base64 and XSLT transforms; stylesheets that try to read files, write files or reach a
// recording HTTP peer on 127.0.0.1 must do none of it.
#include "Buffer.h"
#include "XmlDocument.h"

#include "testing/peerkit/launcher.h"
#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

using namespace peerkit;

namespace {

// Each part gives the canonical forms something to do: attributes out of order, a character
// reference and a CDATA section to resolve, an empty element to write with two tags, prefixes that
// are declared on the root but used on one element, and comments both outside and inside the root.
// Id and id are spelled differently on purpose of the identifier test, which tells them apart.
constexpr const char* sample = R"(<?xml version="1.0"?>
<!-- before -->
<r xmlns="urn:default" xmlns:p="urn:p" xmlns:q="urn:q" b="2" a="1">
  <p:s q:z="3" y="&lt;&amp;">text &#x41; <![CDATA[<raw>]]></p:s>
  <!-- inside -->
  <e/>
  <t Id="a"><u>one</u></t>
  <t id="b">two</t>
  <?pi data?>
</r>
)";

// googletest builds a new fixture for each test, so the directory and the work buffer are shared
// by the documents of one test but not between tests.
class XmlReferencesTest : public ::testing::Test {
protected:
    std::string outputOf(XmlDocument* xml) {
        // The length is taken from the document and not from a terminating zero, because decoded
        // output may hold any byte. The copy lets a test keep one output while it makes the next
        // selection.
        const unsigned char* bytes = xml->getOutput();
        return std::string(reinterpret_cast<const char*>(bytes), xml->getOutputLength());
    }
    // A failed ASSERT leaves this helper and not the test that called it, so after a parse error
    // the test runs on with the failure recorded.
    void load(XmlDocument* xml, const std::string& text) {
        // The name is the same for every load, so a later document overwrites the earlier one, and
        // a test can hand in.xml to xmllint to read the very text that was parsed.
        writeFile(dir.file("in.xml"), text);
        ASSERT_EQ(255, xml->parseFile(dir.file("in.xml").c_str()));
    }

    TempDir dir;
    Buffer work;
};

// Each canonical form of the whole document, with comments, as xmllint writes it; without
// comments as xmllint writes the document stripped of them.
TEST_F(XmlReferencesTest, CanonicalFormsMatchXmllint) {
    // Pairs an xmllint option with the member function that has to produce the same bytes.
    struct Case {
        const char* option;
        unsigned char (XmlDocument::*canonicalize)(bool);
    };
    std::string stripped = sample;
    // The inner comment goes without the white space around it. Its two neighbouring texts, a line
    // feed and two spaces each, then join into the same characters that remain when a canonical
    // form leaves the comment out.
    for (const char* comment : {"<!-- before -->\n", "<!-- inside -->"})
        stripped.erase(stripped.find(comment), strlen(comment));
    writeFile(dir.file("stripped.xml"), stripped);
    for (const Case& c : {Case{"--c14n", &XmlDocument::canonicalizeSelection},
                          Case{"--exc-c14n", &XmlDocument::canonicalizeSelectionExclusive},
                          Case{"--c14n11", &XmlDocument::canonicalizeSelection11}}) {
        SCOPED_TRACE(c.option);
        XmlDocument xml(&work);
        load(&xml, sample);
        const std::string withComments = runOk({"xmllint", c.option, dir.file("in.xml")});
        const std::string without = runOk({"xmllint", c.option, dir.file("stripped.xml")});
        // This pointer selects the document with its comments, so the form called with true is
        // compared with xmllint's output for the unstripped file.
        ASSERT_EQ(255, xml.selectReference("#xpointer(/)"));
        ASSERT_EQ(255, (xml.*c.canonicalize)(true));
        EXPECT_EQ(withComments, outputOf(&xml));
        // A new selection on the same parsed document starts afresh, so the form computed just
        // before does not carry over into the second comparison.
        ASSERT_EQ(255, xml.selectWholeDocumentWithoutComments());
        ASSERT_EQ(255, (xml.*c.canonicalize)(false));
        EXPECT_EQ(without, outputOf(&xml));
    }
    // Without a transform the output is Canonical XML 1.0 without comments.
    XmlDocument xml(&work);
    load(&xml, sample);
    ASSERT_EQ(255, xml.selectWholeDocumentWithoutComments());
    EXPECT_EQ(runOk({"xmllint", "--c14n", dir.file("stripped.xml")}), outputOf(&xml));
}

// "#name" selects the one element whose Id is the name; id() pointers find attribute id; nothing
// but an NCName reaches an expression, and an identifier of two elements selects nothing.
TEST_F(XmlReferencesTest, SameDocumentIdentifiers) {
    XmlDocument xml(&work);
    load(&xml, sample);
    // "#a" matches the attribute Id. The expected text repeats xmlns:p and xmlns:q although t uses
    // neither prefix: without a transform the output is inclusive, and a subtree carries the
    // namespaces it inherits.
    ASSERT_EQ(255, xml.selectReference("#a"));
    const std::string first = outputOf(&xml);
    EXPECT_EQ(
        "<t xmlns=\"urn:default\" xmlns:p=\"urn:p\" xmlns:q=\"urn:q\" Id=\"a\"><u>one</u></t>",
        first);
    EXPECT_NE(nullptr, xml.getSelectedElement());
    // b is spelled with a lower-case id in the sample, so the pointer finds it while the bare "#b"
    // in the list below does not.
    ASSERT_EQ(255, xml.selectReference("#xpointer(id('b'))"));
    const std::string second = outputOf(&xml);
    EXPECT_NE(std::string::npos, second.find(">two</t>"));
    EXPECT_EQ(std::string::npos, second.find("one"));
    ASSERT_EQ(255, xml.selectReference("#xpointer(id(\"b\"))"));
    // The entries with quotes would end a string literal if they were pasted into an XPath
    // expression. "#1a" is no NCName because it begins with a digit, "a" lacks the "#", and the
    // pointers go beyond a single id() call.
    for (const char* refused :
         {"#b", "#missing", "#a' or '1'='1", "#a']|//*[@Id='a", "#xpointer(//*)",
          "#xpointer(id('a')|//*)", "#xpointer(id('a'))x", "#", "a", "#1a"}) {
        SCOPED_TRACE(refused);
        EXPECT_EQ(0, xml.selectReference(refused));
        // Before the first round b was still selected, so a refusal also clears the earlier
        // selection; a caller cannot go on with an old element by mistake.
        EXPECT_EQ(nullptr, xml.getSelectedElement());
    }
    // Two elements share the Id d. Picking one of them would leave open which element a signature
    // covers, so the answer is 0.
    load(&xml, "<r><t Id=\"d\">x</t><t Id=\"d\">y</t></r>");
    EXPECT_EQ(0, xml.selectReference("#d"));
}

TEST_F(XmlReferencesTest, XPathFilter2Terms) {
    XmlDocument xml(&work);
    load(&xml, "<r><b><x/><a><y/></a></b><z/></r>");
    ASSERT_EQ(255, xml.selectWholeDocumentWithoutComments());
    // The calls have an order: select, begin, add the terms, apply. The terms work on whole
    // subtrees in the order given. Taking away a leaves r, b, x and z; intersecting with b then
    // leaves b and x.
    ASSERT_EQ(255, xml.beginXPathFilter2());
    ASSERT_EQ(255, xml.addXPathFilter2("subtract", "//a"));
    ASSERT_EQ(255, xml.addXPathFilter2("intersect", "//b"));
    ASSERT_EQ(255, xml.applyXPathFilter2());
    EXPECT_EQ("<b><x></x></b>", outputOf(&xml));
    // Unknown words, failing expressions and a term beyond the bound are refused.
    ASSERT_EQ(255, xml.beginXPathFilter2());
    EXPECT_EQ(0, xml.addXPathFilter2("merge", "//a"));
    EXPECT_EQ(0, xml.addXPathFilter2("union", "//a["));
    // The count starts at 1, so after the two refused terms maxFilterTerms - 1 further ones are
    // accepted and the next is refused.
    for (int i = 1; i < XmlDocument::maxFilterTerms; ++i)
        ASSERT_EQ(255, xml.addXPathFilter2("union", "//a"));
    EXPECT_EQ(0, xml.addXPathFilter2("union", "//a"));
}

// The enveloped transform removes the Signature around the Transform; a Signature that is the
// root leaves nothing. Two selections one after the other give independent outputs.
TEST_F(XmlReferencesTest, EnvelopedSignatureAndIndependentOutputs) {
    XmlDocument xml(&work);
    load(&xml, "<r><d Id=\"x\">1</d><Signature><Transform/></Signature><d Id=\"y\">2</d></r>");
    // The transform needs to know its own place in the document: the Signature it removes is the
    // one that encloses the element found here, not just any Signature.
    ASSERT_EQ(255, xml.findElement("Transform"));
    ASSERT_EQ(255, xml.selectWholeDocumentWithoutComments());
    ASSERT_EQ(255, xml.applyEnvelopedSignatureTransform());
    EXPECT_EQ("<r><d Id=\"x\">1</d><d Id=\"y\">2</d></r>", outputOf(&xml));
    // Selecting again begins from the parsed document, so x and y each come out alone, with
    // nothing left over from the output before.
    ASSERT_EQ(255, xml.selectReference("#x"));
    EXPECT_EQ("<d Id=\"x\">1</d>", outputOf(&xml));
    ASSERT_EQ(255, xml.selectReference("#y"));
    EXPECT_EQ("<d Id=\"y\">2</d>", outputOf(&xml));
    // Here the Transform lies two levels below the Signature, so the search has to climb past its
    // parent. With the root removed nothing remains, and the transform still reports success with
    // an output of length 0.
    load(&xml, "<Signature><SignedInfo><Transform/></SignedInfo></Signature>");
    ASSERT_EQ(255, xml.findElement("Transform"));
    ASSERT_EQ(255, xml.selectWholeDocumentWithoutComments());
    ASSERT_EQ(255, xml.applyEnvelopedSignatureTransform());
    EXPECT_EQ(0u, xml.getOutputLength());
}

TEST_F(XmlReferencesTest, XPathAndBase64Transforms) {
    XmlDocument xml(&work);
    load(&xml, "<r xmlns:p=\"urn:p\"><p:k>a</p:k><v>b</v><o Id=\"b\">aGVs\nbG8=</o></r>");
    ASSERT_EQ(255, xml.selectWholeDocumentWithoutComments());
    // The expression is tested for each node. The text "a" goes along with its element because p:k
    // is its ancestor, while the namespace declaration on r stays. The prefix p is resolved
    // although no call here registers it.
    ASSERT_EQ(255, xml.applyXPathTransform("not(ancestor-or-self::p:k)"));
    EXPECT_EQ("<r xmlns:p=\"urn:p\"><v>b</v><o Id=\"b\">aGVs\nbG8=</o></r>", outputOf(&xml));
    ASSERT_EQ(255, xml.selectReference("#b"));
    // The line feed inside the Base64 text is skipped: "aGVs" gives "hel" and "bG8=" gives "lo".
    ASSERT_EQ(255, xml.applyBase64Transform());
    EXPECT_EQ("hello", outputOf(&xml));
    ASSERT_EQ(255, xml.selectWholeDocumentWithoutComments());
    // The predicate is never closed, so the expression does not compile and the transform returns
    // 0.
    EXPECT_EQ(0, xml.applyXPathTransform("self::node()["));
}

TEST_F(XmlReferencesTest, SubtreeCanonicalFormsKeepInheritedNamespaces) {
    XmlDocument xml(&work);
    load(&xml,
         "<r xmlns:p=\"urn:p\" xmlns:o=\"urn:o\"><p:s b=\"2\" a=\"1\"><!--c--><e/></p:s></r>");
    // The search goes by local name: "s" finds p:s. The subtree forms below work from this found
    // element and need no selection.
    ASSERT_EQ(255, xml.findElement("s"));
    // The inclusive form also writes the unused prefix o that it inherits from r. Namespaces come
    // first, sorted by prefix, then the attributes by name. The exclusive form below drops o
    // because nothing in the subtree uses it.
    EXPECT_EQ("<p:s xmlns:o=\"urn:o\" xmlns:p=\"urn:p\" a=\"1\" b=\"2\"><e></e></p:s>",
              xml.canonicalizeSubtree(false));
    EXPECT_EQ("<p:s xmlns:p=\"urn:p\" a=\"1\" b=\"2\"><!--c--><e></e></p:s>",
              xml.canonicalizeSubtreeExclusive(true));
    // Versions 1.0 and 1.1 differ in how they treat inherited xml: attributes. This document has
    // none, so both must give the same text.
    EXPECT_EQ(xml.canonicalizeSubtree(true), xml.canonicalizeSubtree11(true));
}

// A subtree's canonical text, taken from its element alone, equals the one of the whole-document
// walk over the same nodes (a filtered selection): inherited namespaces and xml: attributes too.
TEST_F(XmlReferencesTest, SubtreeTextEqualsWholeDocumentWalk) {
    XmlDocument xml(&work);
    load(&xml,
         "<r xml:lang=\"it\" xmlns=\"urn:d\" xmlns:p=\"urn:p\"><x/><a Id=\"a\" b=\"1\">"
         "<p:s><!--c--><?pi?>t</p:s></a><y/></r>");
    ASSERT_EQ(255, xml.findElement("a"));
    // xml:lang is inherited from r and stands last, since attributes without a namespace sort
    // before those with one. Id precedes b because upper-case letters have the lower code points.
    EXPECT_EQ(
        "<a xmlns=\"urn:d\" xmlns:p=\"urn:p\" Id=\"a\" b=\"1\" "
        "xml:lang=\"it\"><p:s><?pi?>t</p:s></a>",
        xml.canonicalizeSubtree(false));
    // In the exclusive form xml:lang is not inherited, and the declaration of p moves down to p:s,
    // the first element that uses it.
    EXPECT_EQ(
        "<a xmlns=\"urn:d\" Id=\"a\" b=\"1\"><p:s xmlns:p=\"urn:p\"><!--c--><?pi?>t</p:s></a>",
        xml.canonicalizeSubtreeExclusive(true));
    struct Case {
        unsigned char (XmlDocument::*selection)(bool);
        std::string (XmlDocument::*subtree)(bool) const;
    };
    for (const Case& c :
         {Case{&XmlDocument::canonicalizeSelection, &XmlDocument::canonicalizeSubtree},
          Case{&XmlDocument::canonicalizeSelectionExclusive,
               &XmlDocument::canonicalizeSubtreeExclusive},
          Case{&XmlDocument::canonicalizeSelection11, &XmlDocument::canonicalizeSubtree11}}) {
        for (const bool comments : {false, true}) {
            // Starting from the whole document and intersecting with a leaves just the nodes of a,
            // but reached by a filter. The same nodes are then taken directly, by subtree and by
            // "#a", and all three texts must be equal.
            ASSERT_EQ(255, xml.selectReference("#xpointer(/)"));
            ASSERT_EQ(255, xml.beginXPathFilter2());
            ASSERT_EQ(255, xml.addXPathFilter2("intersect", "//*[@Id='a']"));
            ASSERT_EQ(255, xml.applyXPathFilter2());
            ASSERT_EQ(255, (xml.*c.selection)(comments));
            const std::string walked = outputOf(&xml);
            EXPECT_EQ(walked, (xml.*c.subtree)(comments));
            ASSERT_EQ(255, xml.selectReference("#a"));
            ASSERT_EQ(255, (xml.*c.selection)(comments));
            EXPECT_EQ(walked, outputOf(&xml));
        }
    }
}

// A stylesheet transforms the selection; one that imports another is refused; document() reads
// neither files nor the network, and no extension element writes a file.
TEST_F(XmlReferencesTest, StylesheetsReachNothingOutside) {
    const std::string record = dir.file("record");
    writeFile(dir.file("table.json"), "{}");
    Peer peer(
        {"/usr/bin/python3", standIn("http_peer.py"), "{port}", record, dir.file("table.json")});
    const std::string url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/x";
    writeFile(dir.file("secret.txt"), "<s>SECRET</s>");
    const std::string written = dir.file("written.txt");
    // extra stands before the template because xsl:import has to come before the other children of
    // a stylesheet. The prefix exsl is declared as an extension, so that exsl:document counts as
    // an instruction and not as an element to copy to the output.
    auto document = [&](const std::string& body, const std::string& extra = "") {
        return "<r><d Id=\"a\">data</d><Transform><xsl:stylesheet version=\"1.0\" "
               "xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\" "
               "xmlns:exsl=\"http://exslt.org/common\" extension-element-prefixes=\"exsl\">" +
               extra + "<xsl:template match=\"/\">" + body +
               "</xsl:template></xsl:stylesheet></Transform></r>";
    };
    XmlDocument xml(&work);
    // A harmless stylesheet goes first. It shows that the transform does run with this wrapping,
    // so the cases below do not pass merely because nothing works.
    load(&xml, document("<out><xsl:value-of select=\"//d\"/></out>"));
    ASSERT_EQ(255, xml.selectReference("#a"));
    // The selection supplies the data and the element found here supplies the stylesheet, its
    // child; both must be set before the transform is applied.
    ASSERT_EQ(255, xml.findElement("Transform"));
    ASSERT_EQ(255, xml.applyXsltTransform());
    EXPECT_NE(std::string::npos, outputOf(&xml).find("<out>data</out>"));

    struct Case {
        const char* name;
        std::string body;
        std::string extra;
    };
    for (const Case& c : {
             Case{"document() over http",
                  "<o><xsl:copy-of select=\"document('" + url + "')\"/></o>", ""},
             Case{"document() of a file",
                  "<o><xsl:copy-of select=\"document('" + dir.file("secret.txt") + "')\"/></o>",
                  ""},
             Case{"exsl:document", "<exsl:document href=\"" + written + "\"><x/></exsl:document>",
                  ""},
             Case{"xsl:document", "<xsl:document href=\"" + written + "\"><x/></xsl:document>", ""},
             Case{"import", "<o/>", "<xsl:import href=\"" + url + "\"/>"},
             Case{"include", "<o/>", "<xsl:include href=\"" + dir.file("secret.txt") + "\"/>"},
         }) {
        SCOPED_TRACE(c.name);
        load(&xml, document(c.body, c.extra));
        ASSERT_EQ(255, xml.selectReference("#a"));
        ASSERT_EQ(255, xml.findElement("Transform"));
        // Either outcome will do: the stylesheet may be refused, or it may run without the secret
        // in its output. The output is read only after a success.
        if (xml.applyXsltTransform())
            EXPECT_EQ(std::string::npos, outputOf(&xml).find("SECRET"));
        EXPECT_FALSE(std::filesystem::exists(written));
    }
    // Read after the last case, so a single request to the peer from any of them would show.
    EXPECT_EQ("", readFile<std::string>(record));
}

// External entities and DTDs are never read, neither from files nor from the network.
TEST_F(XmlReferencesTest, EntitiesAndDtdsAreNeverLoaded) {
    const std::string record = dir.file("record");
    writeFile(dir.file("table.json"), "{}");
    Peer peer(
        {"/usr/bin/python3", standIn("http_peer.py"), "{port}", record, dir.file("table.json")});
    const std::string url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/x";
    writeFile(dir.file("secret.txt"), "SECRET");
    writeFile(dir.file("ext.dtd"), "<!ENTITY y \"SECRET\">");
    XmlDocument xml(&work);
    // The document tries four ways out: an external subset by URL, an entity from a file, an
    // entity by URL, and a parameter entity that is used inside the DTD itself. load() still
    // expects it to parse.
    load(&xml, "<!DOCTYPE r SYSTEM \"" + url + "\" [<!ENTITY x SYSTEM \"" + dir.file("secret.txt") +
                   "\"><!ENTITY n SYSTEM \"" + url + "\"><!ENTITY % p SYSTEM \"" +
                   dir.file("ext.dtd") +
                   "\"> %p;]>"
                   "<r Id=\"a\">&x;&n;</r>");
    ASSERT_EQ(255, xml.selectWholeDocumentWithoutComments());
    EXPECT_EQ(std::string::npos, outputOf(&xml).find("SECRET"));
    // The element is selected by itself as well, so that the entity references are looked at
    // through both kinds of selection.
    ASSERT_EQ(255, xml.selectReference("#a"));
    EXPECT_EQ(std::string::npos, outputOf(&xml).find("SECRET"));
    EXPECT_EQ("", readFile<std::string>(record));
}

}  // namespace
