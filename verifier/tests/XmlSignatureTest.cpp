// XML signatures through the engine's C interface: templates signed by `xmlsec1 --sign` with
// openssl-made keys under the test CA, judged like `xmlsec1 --verify --trusted-pem`; XAdES
// properties signed the same way, signature time-stamps of `openssl ts -reply` over the canonical
// SignatureValue, and counter-signatures signed by xmlsec1 inside them. References that name
// anything outside the XML file's folder, or stylesheets that reach out, are never OK and read
// nothing: a recording HTTP peer on 127.0.0.1 must see no request.
#include "verifier/SignatureVerifier.h"
#include "verifier/ostrel.h"

#include "engineSetup.h"
#include "testAuthorities.h"

#include "testing/peerkit/launcher.h"
#include "testing/peerkit/peerkit.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

using namespace peerkit;

namespace {

// Also serves as the prefix of the older algorithm names, by appending "enveloped-signature",
// "base64", "rsa-sha1" or "sha1".
constexpr const char* dsig = "http://www.w3.org/2000/09/xmldsig#";
constexpr const char* c14n = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315";
// This one already ends in '#', so its variant with comments is made by appending "WithComments",
// while the two inclusive forms need "#WithComments".
constexpr const char* exclusive = "http://www.w3.org/2001/10/xml-exc-c14n#";
constexpr const char* c14n11 = "http://www.w3.org/2006/12/xml-c14n11";
constexpr const char* rsaSha256 = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
constexpr const char* sha256 = "http://www.w3.org/2001/04/xmlenc#sha256";
constexpr const char* signedPropertiesType = "http://uri.etsi.org/01903#SignedProperties";

// The search resumes one character after each hit, so overlapping matches count too. The needle is
// plain text: "<signer" also matches a tag that goes on with attributes.
int count(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// The body is pasted in as markup, not escaped, so that a stylesheet or an XPath element can be
// passed.
std::string transform(const std::string& algorithm, const std::string& body = "") {
    return "<ds:Transform Algorithm=\"" + algorithm + "\">" + body + "</ds:Transform>";
}

// A signature template: references (URI, transforms, Type) and objects inside the Signature.
struct Template {
    struct Reference {
        std::string uri;
        std::string transforms;
        std::string type;
    };
    std::string canonicalization = c14n;
    std::string method = rsaSha256;
    std::string digest = sha256;
    std::vector<Reference> references;
    std::string objects;
    std::string content = "<data Id=\"d1\">Hello</data>";
    // Adds a last Reference to the KeyInfo, so that the signer's certificate is part of what is
    // signed. Without it the engine's strong mode answers KO, as RulesOfJuly2011 shows.
    bool coverKeyInfo = true;
    std::string signatureId = "sig";
    // Appended to the Ids of SignatureValue and KeyInfo. Two signatures in one document need
    // different suffixes, and different signatureIds, since a repeated Id makes a Reference
    // ambiguous.
    std::string suffix;

    // Writes the Signature with its DigestValue, SignatureValue and X509Certificate elements
    // empty, for xmlsec1 to fill in when signing or for unsignedWith to replace by hand. The
    // values are pasted in unescaped. With the suffix "2" the Ids become "sv2" and "ki2", and the
    // added Reference points to "#ki2".
    std::string signature() const {
        std::string text = "<ds:Signature xmlns:ds=\"" + std::string(dsig) + "\" Id=\"" +
                           signatureId + "\"><ds:SignedInfo><ds:CanonicalizationMethod " +
                           "Algorithm=\"" + canonicalization + "\"/><ds:SignatureMethod " +
                           "Algorithm=\"" + method + "\"/>";
        // Works on a copy, so the template is unchanged and can be rendered repeatedly with the
        // same result.
        std::vector<Reference> all = references;
        if (coverKeyInfo)
            all.push_back({"#ki" + suffix, "", ""});
        for (const Reference& r : all) {
            text += "<ds:Reference URI=\"" + r.uri + "\"";
            if (!r.type.empty())
                text += " Type=\"" + r.type + "\"";
            text += ">";
            if (!r.transforms.empty())
                text += "<ds:Transforms>" + r.transforms + "</ds:Transforms>";
            text +=
                "<ds:DigestMethod Algorithm=\"" + digest + "\"/><ds:DigestValue/></ds:Reference>";
        }
        return text + "</ds:SignedInfo><ds:SignatureValue Id=\"sv" + suffix +
               "\"/><ds:KeyInfo Id=\"ki" + suffix +
               "\"><ds:X509Data><ds:X509Certificate/></ds:X509Data></ds:KeyInfo>" + objects +
               "</ds:Signature>";
    }
    // The Signature follows the content inside the same root. A Reference with an empty URI
    // therefore includes the Signature itself, and needs a transform that takes it out again.
    std::string document() const {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<doc>" + content + signature() +
               "</doc>\n";
    }
};

// Gives what lies between the first "from" and the next "to" after it. If either is missing the
// result is empty, which a caller cannot tell from an empty element. The npos of a failed first
// search is passed on without a second search, where adding to it would wrap around.
std::string between(const std::string& text, const std::string& from, const std::string& to) {
    const size_t a = text.find(from);
    const size_t b = a == std::string::npos ? a : text.find(to, a + from.size());
    return b == std::string::npos ? "" : text.substr(a + from.size(), b - a - from.size());
}

// Changes the first occurrence only. When nothing matches, the ASSERT marks the test as failed but
// leaves just this function, so the caller goes on with the text unchanged.
void replaceOnce(std::string* text, const std::string& from, const std::string& to) {
    const size_t at = text->find(from);
    ASSERT_NE(std::string::npos, at) << from;
    text->replace(at, from.size(), to);
}

class XmlSignatureTest : public ::testing::Test {
protected:
    // Makes the root and three certificates once per suite, because generating RSA keys is slow.
    // The derived XadesTest is a suite of its own to gtest, so it runs this again and gets a new
    // authority.
    static void SetUpTestSuite() {
        pki = new TempDir();
        writeFile(p("ext.cnf"), signerAndTsaExtensions);
        std::string config = timeStampAuthorityConfig;
        // The configuration text holds the word SERIAL, six letters, where the path of the serial
        // file belongs. The path depends on the temporary folder and is known only now.
        config.replace(config.find("SERIAL"), 6, p("serial"));
        writeFile(p("ts.cnf"), config);
        // openssl ts reads the next serial number from this file and writes it back after each
        // reply, so it must exist with a first value.
        writeFile(p("serial"), "01\n");
        makeTestRoot(p("ca"));
        for (const auto& [name, section] :
             {std::pair{"alice", "signer_ext"}, std::pair{"bob", "signer_ext"},
              std::pair{"tsa", "tsa_ext"}}) {
            runOk({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", p(name) + ".key",
                   "-out", p(name) + ".csr", "-subj", std::string("/CN=") + name});
            // The serial 0x4321 is 17185 in decimal, the number that XadesTest::xades writes into
            // its IssuerSerial. The two have to change together.
            runOk({"openssl", "x509", "-req", "-in", p(name) + ".csr", "-CA", p("ca.pem"), "-CAkey",
                   p("ca.key"), "-set_serial", "0x4321", "-out", p(name) + ".pem", "-days", "30",
                   "-extfile", p("ext.cnf"), "-extensions", section});
        }
        // The DER form is what goes into X509Certificate and what the signing-certificate digest
        // is taken over.
        runOk(
            {"openssl", "x509", "-in", p("alice.pem"), "-outform", "DER", "-out", p("alice.der")});
        // Lies in the authority's folder, whereas the XML files are written to the test's own
        // folder, so a Reference to it leaves the folder of the XML file.
        writeFile(p("outside.txt"), "outside the folder");
    }
    static void TearDownTestSuite() {
        // The pointer is cleared after deleting, since the next suite assigns a new folder to the
        // same static member.
        delete pki;
        pki = nullptr;
    }
    static std::string p(const std::string& name) { return pki->file(name); }
    // Without a DTD, xmlsec1 does not know which attributes are IDs and cannot resolve "#d1".
    // These options declare Id as one for the elements named. A test that refers to another kind
    // of element has to add its name here.
    static std::vector<std::string> idAttributes() {
        std::vector<std::string> argv;
        for (const char* node :
             {"KeyInfo", "data", "Object", "SignedProperties", "SignatureValue", "Signature"})
            argv.insert(argv.end(), {"--id-attr:Id", node});
        return argv;
    }
    // Gives the file's bytes in Base64, or those of its SHA-256 digest, as one string. The digest
    // is piped as 32 raw bytes rather than hexadecimal text, which yields the 44 characters that a
    // DigestValue holds. The -A option keeps the output on one line, so that firstWord returns all
    // of it.
    static std::string base64Of(const std::string& file, bool digest = false) {
        if (!digest)
            return firstWord(runOk({"openssl", "base64", "-A", "-in", file}));
        return firstWord(runPipeline({{"openssl", "dgst", "-sha256", "-binary", file},
                                      {"openssl", "base64", "-A"}})
                             .output);
    }

    // Signs the template's first Signature (or the one of that Id) with xmlsec1.
    std::string sign(const std::string& text, const std::string& name,
                     const std::string& who = "alice", const std::string& nodeId = "") {
        // The template goes to a .tmpl file beside the result. Existing files of the same name are
        // overwritten, so a test that needs two signed files gives them different names.
        writeFile(dir.file(name + ".tmpl"), text);
        // In the file's folder, where xmlsec1 resolves a relative Reference URI.
        std::vector<std::string> argv = {"env",
                                         "-C",
                                         dir.path().string(),
                                         "xmlsec1",
                                         "--sign",
                                         "--privkey-pem",
                                         p(who) + ".key," + p(who) + ".pem"};
        const std::vector<std::string> ids = idAttributes();
        argv.insert(argv.end(), ids.begin(), ids.end());
        // Without a node Id xmlsec1 takes the first Signature in the document, so the Id is needed
        // whenever another one is meant.
        if (!nodeId.empty())
            argv.insert(argv.end(), {"--node-id", nodeId});
        argv.insert(argv.end(), {"--output", dir.file(name), dir.file(name + ".tmpl")});
        runOk(argv);
        return dir.file(name);
    }
    // Resolves relative references and Ids just as sign does. A refusal is a normal answer here,
    // so the exit status is returned instead of being required to be 0.
    bool xmlsecAccepts(const std::string& file, const std::string& nodeId = "") {
        std::vector<std::string> argv = {
            "env", "-C", dir.path().string(), "xmlsec1", "--verify", "--trusted-pem", p("ca.pem")};
        const std::vector<std::string> ids = idAttributes();
        argv.insert(argv.end(), ids.begin(), ids.end());
        if (!nodeId.empty())
            argv.insert(argv.end(), {"--node-id", nodeId});
        argv.push_back(file);
        return run(argv).status == 0;
    }
    // An unsigned document whose first Reference names the target with its true digest and whose
    // certificate is alice's: only the reference decides how far it gets.
    std::string unsignedWith(const std::string& uri, const std::string& digestOf,
                             const std::string& name, const std::string& transforms = "") {
        Template t;
        t.references = {{uri, transforms, ""}};
        // Leaves one Reference in the template, so the DigestValue replaced below can only be that
        // one's.
        t.coverKeyInfo = false;
        std::string text = t.document();
        // A given file supplies the digest that would match if the engine read the target.
        // Otherwise "AAAA" stands there, three bytes that cannot equal a SHA-256 digest.
        replaceOnce(&text, "<ds:DigestValue/>",
                    "<ds:DigestValue>" + (digestOf.empty() ? "AAAA" : base64Of(digestOf, true)) +
                        "</ds:DigestValue>");
        // Three bytes are no RSA signature, so even a document whose Reference is accepted gets no
        // further than "Firma non verificata".
        replaceOnce(&text, "<ds:SignatureValue Id=\"sv\"/>",
                    "<ds:SignatureValue Id=\"sv\">AAAA</ds:SignatureValue>");
        replaceOnce(&text, "<ds:X509Certificate/>",
                    "<ds:X509Certificate>" + base64Of(p("alice.der")) + "</ds:X509Certificate>");
        writeFile(dir.file(name), text);
        return dir.file(name);
    }
    // Signs the template; xmlsec1 accepts it, the engine gives no OK signer and the message.
    std::string signedButKo(const Template& t, const std::string& message) {
        // First makes sure that the signature itself is good, so the KO comes from the engine's
        // additional rules. The verification runs in the strong mode. The file is returned so that
        // the caller can verify it again in another mode, and the next call overwrites it.
        const std::string file = sign(t.document(), "ko.xml");
        EXPECT_TRUE(xmlsecAccepts(file));
        const std::string report = verify(file);
        EXPECT_EQ(0, count(report, "<status>OK</status>"));
        EXPECT_NE(std::string::npos, report.find(message)) << report;
        return file;
    }
    // sha1Mode: the SHA-1 rules of 30 June 2011 (2 strong, the default; 0 off).
    std::string verify(const std::string& file, int sha1Mode = 2) {
        const std::string report = dir.file("output.xml");
        // Removes the previous result, so that a run which writes no report cannot be judged by an
        // old one.
        std::filesystem::remove(report);
        setUpEngine(dir.path().string(), p("ca.pem"), report);
        // The setting is not tied to a document or a handle, so it is given on each run instead of
        // being left over from the one before.
        ostrelSetSha1July2011Mode(sha1Mode);
        ostrelVerifyFile(file.c_str(), nullptr, 1);
        return readFile<std::string>(report);
    }
    // A time-stamp reply over the file's bytes, Base64.
    std::string stamp(const std::string& over) {
        // The -cert option asks the authority to put its certificate into the reply, so the
        // time-stamp carries its signer's certificate.
        runOk({"openssl", "ts", "-query", "-data", over, "-sha256", "-cert", "-out",
               dir.file("q.tsq")});
        runOk({"openssl", "ts", "-reply", "-queryfile", dir.file("q.tsq"), "-signer", p("tsa.pem"),
               "-inkey", p("tsa.key"), "-config", p("ts.cnf"), "-section", "t", "-out",
               dir.file("r.tsr")});
        // The reply has to pass openssl's own check over the same bytes. If the engine then
        // rejects a time-stamp, a badly made token is not the reason.
        runOk({"openssl", "ts", "-verify", "-data", over, "-in", dir.file("r.tsr"), "-CAfile",
               p("ca.pem"), "-untrusted", p("tsa.pem")});
        return base64Of(dir.file("r.tsr"));
    }

    static TempDir* pki;
    TempDir dir;
};

TempDir* XmlSignatureTest::pki = nullptr;

TEST_F(XmlSignatureTest, SignaturesJudgedLikeXmlsec1) {
    const std::string enveloped = transform(std::string(dsig) + "enveloped-signature");
    // Replaces the referenced element by an out element holding the text of data, so the digest is
    // that of the stylesheet's result and not of the element itself.
    const std::string stylesheet =
        "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
        "<xsl:template match=\"/\"><out><xsl:value-of select=\"//data\"/></out></xsl:template>"
        "</xsl:stylesheet>";
    // The filters are applied in order: the first keeps the data elements with their content, the
    // second takes comments out of what is left.
    const std::string filter2 =
        "<f:XPath xmlns:f=\"http://www.w3.org/2002/06/xmldsig-filter2\" Filter=\"intersect\">"
        "//data</f:XPath>"
        "<f:XPath xmlns:f=\"http://www.w3.org/2002/06/xmldsig-filter2\" Filter=\"subtract\">"
        "//comment()</f:XPath>";
    writeFile(dir.file("beside.txt"), "bytes of a file beside the XML file\n");
    struct Case {
        const char* name;
        Template t;
    };
    // The last argument sets the canonicalization of SignedInfo, which is independent of the
    // transforms on a Reference. The cases for the other canonical forms therefore name the
    // algorithm in both places.
    auto with = [](std::vector<Template::Reference> references, std::string objects = "",
                   std::string canonicalization = c14n) {
        Template t;
        t.references = std::move(references);
        t.objects = std::move(objects);
        t.canonicalization = std::move(canonicalization);
        return t;
    };
    Template sha512 = with({{"", enveloped, ""}});
    sha512.method = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha512";
    sha512.digest = "http://www.w3.org/2001/04/xmlenc#sha512";
    const std::vector<Case> cases = {
        {"enveloped", with({{"", enveloped + transform(c14n), ""}})},
        {"enveloping",
         with({{"#obj", "", ""}}, "<ds:Object Id=\"obj\"><p>carried</p></ds:Object>")},
        {"detached file", with({{"beside.txt", "", ""}})},
        {"detached element", with({{"#d1", "", ""}})},
        {"xpath filter 2",
         with({{"", transform("http://www.w3.org/2002/06/xmldsig-filter2", filter2), ""}})},
        {"xpath", with({{"",
                         transform("http://www.w3.org/TR/1999/REC-xpath-19991116",
                                   "<ds:XPath>not(ancestor-or-self::ds:Signature)</ds:XPath>"),
                         ""}})},
        {"base64", with({{"#b64", transform(std::string(dsig) + "base64"), ""}},
                        "<ds:Object Id=\"b64\">SGVsbG8gZnJvbSBiYXNlNjQ=</ds:Object>")},
        {"xslt",
         with({{"#d1", transform("http://www.w3.org/TR/1999/REC-xslt-19991116", stylesheet), ""}})},
        {"exclusive", with({{"", enveloped + transform(exclusive), ""}}, "", exclusive)},
        {"exclusive with comments",
         with({{"", enveloped + transform(std::string(exclusive) + "WithComments"), ""}}, "",
              std::string(exclusive) + "WithComments")},
        {"c14n 1.1", with({{"", enveloped + transform(c14n11), ""}}, "", c14n11)},
        {"c14n 1.1 with comments",
         with({{"", enveloped + transform(std::string(c14n11) + "#WithComments"), ""}}, "",
              std::string(c14n11) + "#WithComments")},
        {"c14n with comments",
         with({{"", enveloped + transform(std::string(c14n) + "#WithComments"), ""}}, "",
              std::string(c14n) + "#WithComments")},
        {"rsa-sha512", sha512},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy, because the cases are const and the content is replaced.
        Template t = c.t;
        // Mixed content and a comment node replace the short default text, so the canonical forms
        // and the XPath cases have more than one text node to handle. The Id d1 stays, since
        // several cases refer to it.
        t.content = "<!-- a comment --><data Id=\"d1\">Hello <b>world</b></data>";
        const std::string file = sign(t.document(), "signed.xml");
        // Stops the test if xmlsec1 does not accept the file, because there would be no judgement
        // to compare the engine's with.
        ASSERT_TRUE(xmlsecAccepts(file));
        const std::string report = verify(file);
        EXPECT_NE(std::string::npos, report.find("filetype=\"XML file\""));
        // Exactly one OK and no KO, as each document has a single signer. The signature also
        // counts as compliant, which needs the covered KeyInfo and the stronger algorithms that
        // the template has by default.
        EXPECT_EQ(1, count(report, "<status>OK</status>")) << report;
        EXPECT_EQ(0, count(report, "<status>KO</status>"));
        EXPECT_EQ(1, count(report, "cadesCompliant=\"true\""));
        EXPECT_EQ(1, count(report, "<CN>alice</CN>"));
    }
}

// rsa-sha1 and an uncovered KeyInfo are judged by the rules of 30 June 2011: KO in the strong
// mode for a certificate issued now, OK with the rules off.
TEST_F(XmlSignatureTest, RulesOfJuly2011) {
    // Signature and digest both use SHA-1 while the KeyInfo stays covered. The other template is
    // the reverse, SHA-256 with an uncovered KeyInfo, so each one breaks a single rule.
    Template sha1;
    sha1.references = {{"#d1", "", ""}};
    sha1.method = std::string(dsig) + "rsa-sha1";
    sha1.digest = std::string(dsig) + "sha1";
    Template uncovered;
    uncovered.references = {{"#d1", "", ""}};
    uncovered.coverKeyInfo = false;
    for (const auto& [t, message] :
         {std::pair{sha1, "apposta dopo il 30 giugno 2011"},
          std::pair{uncovered, "Busta crittografica non conforme alla normativa vigente"}}) {
        SCOPED_TRACE(message);
        // One file is judged twice: signedButKo expects KO in mode 2, then mode 0 must give OK.
        // The compliance mark stays false, so switching the rules off changes the verdict and not
        // the description.
        const std::string off = verify(signedButKo(t, message), 0);
        EXPECT_EQ(1, count(off, "<status>OK</status>"));
        EXPECT_EQ(1, count(off, "cadesCompliant=\"false\""));
    }
}

TEST_F(XmlSignatureTest, ChangesAreNeverOk) {
    Template t;
    t.references = {{"", transform(std::string(dsig) + "enveloped-signature"), ""}};
    const std::string signedText = readFile<std::string>(sign(t.document(), "good.xml"));
    std::string value =
        between(signedText, "<ds:SignatureValue Id=\"sv\">", "</ds:SignatureValue>");
    ASSERT_FALSE(value.empty());
    // Replaces the second character by another of the Base64 alphabet. The value keeps its length
    // and still decodes, but to different bytes, so the signature check is what fails and not the
    // parsing.
    value[1] = value[1] == 'A' ? 'B' : 'A';
    std::string otherValue = signedText;
    replaceOnce(&otherValue, between(signedText, "<ds:SignatureValue Id=\"sv\">", "</ds:"), value);
    std::string otherText = signedText;
    // Changes the signed content and leaves SignedInfo alone. The signature over SignedInfo would
    // still hold, and the digest of the Reference is what no longer fits.
    replaceOnce(&otherText, ">Hello<", ">Hellp<");
    // Longer than what the engine reads to tell the file type.
    const std::string padding = "<?xml version=\"1.0\"?>\n<!--" + std::string(150, '.') + "-->\n";
    for (const auto& [text, message] :
         {std::pair{otherText, "Digest in authenticatedAttrs non corretto"},
          std::pair{otherValue, "Firma non verificata"},
          std::pair{padding + "<doc><Sig/></doc>", "Il file non contiene nessuna XML Signature"},
          std::pair{padding + "<doc><unclosed></doc>", "File non conforme allo standard XML"}}) {
        SCOPED_TRACE(message);
        writeFile(dir.file("changed.xml"), text);
        // xmlsec1 has to refuse the same file, so engine and judge agree on the bad cases as well.
        EXPECT_FALSE(xmlsecAccepts(dir.file("changed.xml")));
        const std::string report = verify(dir.file("changed.xml"));
        EXPECT_EQ(0, count(report, "<status>OK</status>"));
        EXPECT_NE(std::string::npos, report.find(message)) << report;
    }
    // Algorithms outside the table, and a Transform without one, are refused with 5205.
    auto altered = [&](const std::string& from, const std::string& to) {
        std::string text = signedText;
        replaceOnce(&text, from, to);
        return text;
    };
    // Each replacement hits the first occurrence, which is the element meant:
    // CanonicalizationMethod, SignatureMethod, the first DigestMethod and the first Transform. The
    // engine then reports that it found no XML Signature, instead of a signer with a failed check.
    for (const std::string& text :
         {altered(c14n, "urn:unknown-c14n"), altered(rsaSha256, "urn:unknown-method"),
          altered(sha256, "urn:unknown-digest"),
          altered("Transform Algorithm=", "Transform Other=")}) {
        writeFile(dir.file("unknown.xml"), text);
        const std::string report = verify(dir.file("unknown.xml"));
        EXPECT_EQ(0, count(report, "<status>OK</status>"));
        EXPECT_NE(std::string::npos, report.find("Il file non contiene nessuna XML Signature"));
    }
    // The same Id on two elements says nothing sure about what was signed.
    Template byId;
    byId.references = {{"#d1", "", ""}};
    std::string twice = readFile<std::string>(sign(byId.document(), "byid.xml"));
    // The second element goes in front of the signed one. A lookup that took the first match would
    // find "Evil", and one that took the last would find the signed text, so the engine has to
    // refuse the Reference as such.
    replaceOnce(&twice, "<doc>", "<doc><data Id=\"d1\">Evil</data>");
    writeFile(dir.file("twice.xml"), twice);
    const std::string report = verify(dir.file("twice.xml"));
    EXPECT_EQ(0, count(report, "<status>OK</status>"));
    EXPECT_NE(std::string::npos, report.find("Reference con URI non gestita"));
}

// A Reference names a plain file beside the XML file, nothing else: no absolute path, no
// folder, no link, no device or FIFO, no network; a stylesheet reaches nothing either.
TEST_F(XmlSignatureTest, ReferencesNeverReachOutside) {
    // The peer writes down the requests it receives here. The file must still be empty at the end
    // of the test.
    const std::string record = dir.file("record");
    writeFile(dir.file("table.json"), "{\"/x\": {\"text\": \"<x/>\"}}");
    Peer peer(
        {"/usr/bin/python3", standIn("http_peer.py"), "{port}", record, dir.file("table.json")});
    const std::string url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/x";
    std::filesystem::create_directory(dir.file("sub"));
    // The path resolves to near.txt in the test's folder. Seen from an XML file in sub it is
    // "../near.txt", one folder up.
    std::filesystem::copy_file(p("outside.txt"), dir.file("sub/../near.txt"));
    std::filesystem::create_symlink(p("outside.txt"), dir.file("link.txt"));
    // Opening a FIFO for reading blocks until a writer comes, and none does. An engine that opened
    // the target before looking at its type would hang here.
    ASSERT_EQ(0, mkfifo(dir.file("fifo").c_str(), 0600));
    // The document() call would fetch the peer's address while the transform runs, and the request
    // would then appear in the record.
    const std::string reading =
        "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
        "<xsl:template match=\"/\"><o><xsl:copy-of select=\"document('" +
        url + "')\"/></o></xsl:template></xsl:stylesheet>";
    struct Case {
        std::string uri;
        // The file whose true digest goes into the Reference. With it the digest would match if
        // the target were read, so only a refusal of the Reference keeps the document from getting
        // further. When empty, a dummy digest is used.
        std::string target;
        std::string transforms;
        // Prefix of the XML file's name, used to place it in a subfolder.
        const char* folder;
    };
    // /dev/zero never ends, so reading it whole would not finish. The Id with quotes would turn
    // into a condition that is true for every element if it were pasted into an XPath expression.
    for (const Case& c : {
             Case{p("outside.txt"), p("outside.txt"), "", ""},
             Case{"file:" + p("outside.txt"), p("outside.txt"), "", ""},
             Case{"../near.txt", dir.file("near.txt"), "", "sub/"},
             Case{"link.txt", p("outside.txt"), "", ""},
             Case{"fifo", "", "", ""},
             Case{"/dev/zero", "", "", ""},
             Case{url, "", "", ""},
             Case{"#d1' or '1'='1", "", "", ""},
             Case{"#d1", "", transform("http://www.w3.org/TR/1999/REC-xslt-19991116", reading), ""},
         }) {
        SCOPED_TRACE(c.uri);
        const std::string file =
            unsignedWith(c.uri, c.target, std::string(c.folder) + "attack.xml", c.transforms);
        const std::string report = verify(file);
        EXPECT_EQ(0, count(report, "<status>OK</status>"));
        EXPECT_NE(std::string::npos, report.find("<status>KO</status>"));
        // The stylesheet case has an ordinary URI, "#d1", and fails at the transform, so the
        // message about the URI is expected of the other cases only.
        if (c.transforms.empty())
            EXPECT_NE(std::string::npos, report.find("Reference con URI non gestita")) << report;
    }
    // The same way, a plain name beside the file passes the reference and fails only later.
    std::filesystem::copy_file(p("outside.txt"), dir.file("link-free.txt"));
    // The scheme is optional and its case does not matter. What counts is that a plain file name
    // remains after it.
    for (const char* uri : {"link-free.txt", "file:link-free.txt", "FILE:link-free.txt"}) {
        SCOPED_TRACE(uri);
        // The digest is right this time, so the Reference passes and the dummy signature value is
        // what fails. The rules of July 2011 are off because this document's KeyInfo is not
        // covered.
        const std::string plain = unsignedWith(uri, p("outside.txt"), "plain.xml");
        EXPECT_NE(std::string::npos, verify(plain, 0).find("Firma non verificata"));
    }
    // A file larger than the reference limit is not read.
    SignatureVerifier::setXmlReferenceLimit(8);
    // The file holds the 18 bytes "outside the folder", more than the limit of 8, and is refused
    // with the same message as a forbidden target.
    const std::string large =
        verify(unsignedWith("link-free.txt", p("outside.txt"), "plain.xml"), 0);
    // The limit is static and outlives the test, so it is put back to 64 MiB before the result is
    // checked.
    SignatureVerifier::setXmlReferenceLimit(64u << 20);
    EXPECT_NE(std::string::npos, large.find("Reference con URI non gestita"));
    // Checked last, after all the references and the stylesheet had their chance to send a
    // request.
    EXPECT_EQ("", readFile<std::string>(record));
}

class XadesTest : public XmlSignatureTest {
protected:
    // A XAdES-shaped signature: SignedProperties (signing time, signing certificate by digest,
    // issuer and decimal serial) under a typed Reference; unsigned properties spliced in later.
    Template xades(const std::string& signingTime, const std::string& certificateDigest) {
        // The second Reference covers SignedProperties, and its Type marks them as such. The
        // digest argument is the Base64 SHA-256 of the certificate's DER, and the time is pasted
        // in unchecked, so a test can pass wrong values and still get a correctly signed document.
        // Target names the default signatureId "sig".
        Template t;
        t.references = {{"#d1", "", ""}, {"#sp", transform(c14n), signedPropertiesType}};
        t.objects =
            "<ds:Object><xades:QualifyingProperties xmlns:xades=\"http://uri.etsi.org/01903/"
            "v1.3.2#\" Target=\"#sig\"><xades:SignedProperties Id=\"sp\">"
            "<xades:SignedSignatureProperties><xades:SigningTime>" +
            signingTime +
            "</xades:SigningTime><xades:SigningCertificate><xades:Cert><xades:CertDigest>"
            "<ds:DigestMethod Algorithm=\"" +
            std::string(sha256) + "\"/><ds:DigestValue>" + certificateDigest +
            "</ds:DigestValue></xades:CertDigest><xades:IssuerSerial><ds:X509IssuerName>"
            "CN=Test Root</ds:X509IssuerName><ds:X509SerialNumber>17185</ds:X509SerialNumber>"
            "</xades:IssuerSerial></xades:Cert></xades:SigningCertificate>"
            "</xades:SignedSignatureProperties></xades:SignedProperties>"
            "</xades:QualifyingProperties></ds:Object>";
        return t;
    }
    // The properties go in right after SignedProperties and outside it. No Reference of the
    // template covers that place, so they can be added after signing without breaking the
    // signature. It is meant to be called once per text, because a second call would add another
    // UnsignedProperties element.
    static void addUnsigned(std::string* text, const std::string& properties) {
        replaceOnce(text, "</xades:SignedProperties>",
                    "</xades:SignedProperties><xades:UnsignedProperties>"
                    "<xades:UnsignedSignatureProperties>" +
                        properties +
                        "</xades:UnsignedSignatureProperties></xades:UnsignedProperties>");
    }
    // The canonical SignatureValue element a signature time-stamp covers.
    std::string canonicalValue(const std::string& text) {
        const std::string value =
            between(text, "<ds:SignatureValue Id=\"sv\">", "</ds:SignatureValue>");
        const std::string file = dir.file("sv.bin");
        // Canonical form is written by hand: the namespace declaration inherited from the
        // Signature appears on the element itself and comes before the Id, and there is no XML
        // declaration or final line feed. One byte more or less would change the digest that the
        // time-stamp holds.
        writeFile(file, "<ds:SignatureValue xmlns:ds=\"" + std::string(dsig) + "\" Id=\"sv\">" +
                            value + "</ds:SignatureValue>");
        return file;
    }
    // Takes the path of the file to stamp, not its content.
    std::string timeStamp(const std::string& over) {
        return "<xades:SignatureTimeStamp><xades:EncapsulatedTimeStamp>" + stamp(over) +
               "</xades:EncapsulatedTimeStamp></xades:SignatureTimeStamp>";
    }
};

TEST_F(XadesTest, SignedPropertiesAreReported) {
    const std::string digest = base64Of(p("alice.der"), true);
    const std::string file = sign(xades("2026-01-01T12:00:00Z", digest).document(), "xades.xml");
    ASSERT_TRUE(xmlsecAccepts(file));
    const std::string report = verify(file);
    EXPECT_EQ(1, count(report, "<status>OK</status>")) << report;
    EXPECT_NE(std::string::npos, report.find("<signingTime>2026-01-01T12:00:00Z</signingTime>"));
    // The element's text is the object identifier of SHA-256, the report's form of the digest
    // algorithm that the document names by URI.
    EXPECT_NE(std::string::npos,
              report.find("<signingCertificateV2>2.16.840.1.101.3.4.2.1</signingCertificateV2>"));
    EXPECT_EQ(1, count(report, "cadesCompliant=\"true\""));
    // Both documents are properly signed and differ only in a property: a time that cannot be
    // parsed, and a digest taken over the root's file instead of the signer's certificate.
    for (const auto& [t, message] :
         {std::pair{xades("yesterday", digest), "Data firma con formato non corretto"},
          std::pair{xades("2026-01-01T12:00:00Z", base64Of(p("ca.pem"), true)),
                    "L'attributo SigningCertificateV2 non identifica il firmatario"}}) {
        SCOPED_TRACE(message);
        signedButKo(t, message);
    }
}

// Properties of an Object inserted before the signed one are never reported: only those a
// verified Reference selected count.
TEST_F(XadesTest, UnsignedPropertiesInsertedBeforeAreIgnored) {
    std::string text = readFile<std::string>(
        sign(xades("2026-01-01T12:00:00Z", base64Of(p("alice.der"), true)).document(), "x.xml"));
    // The added Object stands before the signed one in document order, so a search for the first
    // SignedProperties would find the year 2001. It has no Id and no Reference selects it.
    replaceOnce(&text, "</ds:KeyInfo>",
                "</ds:KeyInfo><ds:Object><xades:QualifyingProperties xmlns:xades=\"http://"
                "uri.etsi.org/01903/v1.3.2#\"><xades:SignedProperties><xades:SignedSignature"
                "Properties><xades:SigningTime>2001-01-01T00:00:00Z</xades:SigningTime>"
                "</xades:SignedSignatureProperties></xades:SignedProperties>"
                "</xades:QualifyingProperties></ds:Object>");
    writeFile(dir.file("wrapped.xml"), text);
    // The signature remains valid, as the insertion lies outside the elements referenced. The
    // engine must therefore still say OK and merely ignore the added properties.
    ASSERT_TRUE(xmlsecAccepts(dir.file("wrapped.xml")));
    const std::string report = verify(dir.file("wrapped.xml"));
    EXPECT_EQ(1, count(report, "<status>OK</status>"));
    EXPECT_EQ(std::string::npos, report.find("2001-01-01"));
    EXPECT_NE(std::string::npos, report.find("<signingTime>2026-01-01T12:00:00Z</signingTime>"));
}

// A signature time-stamp over the canonical SignatureValue, as `openssl ts -verify -data` judges
// it; one over other bytes makes the signer KO.
TEST_F(XadesTest, SignatureTimeStamps) {
    const std::string signedText = readFile<std::string>(
        sign(xades("2026-01-01T12:00:00Z", base64Of(p("alice.der"), true)).document(), "t.xml"));
    // Can be taken only after signing, because the time-stamp covers the finished signature value.
    const std::string covered = canonicalValue(signedText);
    std::string good = signedText;
    addUnsigned(&good, timeStamp(covered));
    writeFile(dir.file("good.xml"), good);
    ASSERT_TRUE(xmlsecAccepts(dir.file("good.xml")));
    const std::string report = verify(dir.file("good.xml"));
    // The signer and the time-stamping authority's signer inside its signatureTimeStamp.
    EXPECT_EQ(2, count(report, "<status>OK</status>")) << report;
    EXPECT_NE(std::string::npos, report.find("<signatureTimeStamp>"));
    EXPECT_NE(std::string::npos, report.find("<genTime>"));
    EXPECT_EQ(0, count(report, "<status>KO</status>"));

    std::string other = signedText;
    // A genuine token of the same authority, but over another file. Its own signature is good and
    // only its digest does not fit the SignatureValue.
    addUnsigned(&other, timeStamp(p("outside.txt")));
    writeFile(dir.file("other.xml"), other);
    const std::string otherReport = verify(dir.file("other.xml"));
    // The signature of the document has not changed, yet no OK remains: a time-stamp that does not
    // fit takes the signer down with it.
    EXPECT_EQ(0, count(otherReport, "<status>OK</status>"));
    EXPECT_NE(std::string::npos, otherReport.find("Marca Temporale non valida"));
}

// A counter-signature signed by xmlsec1 over the signer's SignatureValue; two signatures in
// different branches of the document give two signers.
TEST_F(XadesTest, CounterSignatureAndTwoSignatures) {
    Template outer = xades("2026-01-01T12:00:00Z", base64Of(p("alice.der"), true));
    Template inner;
    // Signature Id "cs" and suffix "2" keep the inner Ids apart from the outer "sig", "sv" and
    // "ki".
    inner.signatureId = "cs";
    inner.suffix = "2";
    // Points to the outer SignatureValue, so the counter-signature confirms that signature and not
    // the document's content.
    inner.references = {
        {"#sv", transform(c14n), "http://uri.etsi.org/01903#CountersignedSignature"}};
    std::string text = outer.document();
    // The inner template is placed, still unsigned, in the unsigned properties. It can be filled
    // in later without touching anything the outer signature covers.
    addUnsigned(&text,
                "<xades:CounterSignature>" + inner.signature() + "</xades:CounterSignature>");
    // The outer signature has to be made first, because the inner one digests its SignatureValue,
    // which is empty until then. The outer element also comes first in the document, so no Id is
    // needed.
    sign(text, "outer.xml");
    const std::string file =
        sign(readFile<std::string>(dir.file("outer.xml")), "counter.xml", "bob", "cs");
    ASSERT_TRUE(xmlsecAccepts(file));
    ASSERT_TRUE(xmlsecAccepts(file, "cs"));
    const std::string report = verify(file);
    EXPECT_EQ(2, count(report, "<status>OK</status>")) << report;
    EXPECT_EQ(1, count(report, "<countersigner"));
    // The two comparisons of positions show that bob is reported after the start of the
    // countersigner element and alice before it.
    EXPECT_LT(report.find("<CN>alice</CN>"), report.find("<countersigner"));
    EXPECT_LT(report.find("<countersigner"), report.find("<CN>bob</CN>"));

    Template second;
    second.signatureId = "s2";
    second.suffix = "2";
    second.references = {{"#d1", "", ""}};
    Template first;
    first.references = {{"#d1", "", ""}};
    // In different branches of the document.
    first.content = "<a>" + first.content + "<b>" + second.signature() + "</b></a>";
    // The Id is required, because the second Signature sits inside the content and so comes first
    // in the document. It lies outside the data element, so signing it afterwards leaves the first
    // signature's digest valid.
    sign(first.document(), "first.xml", "alice", "sig");
    const std::string both =
        sign(readFile<std::string>(dir.file("first.xml")), "both.xml", "bob", "s2");
    const std::string twoReport = verify(both);
    // Each signature gives a signer element of its own, although they stand at different depths.
    EXPECT_EQ(2, count(twoReport, "<signer"));
    EXPECT_EQ(2, count(twoReport, "<status>OK</status>")) << twoReport;
}

}  // namespace

namespace {

// The engine's log follows an XML file: its name, then whether every signature verified.
TEST_F(XmlSignatureTest, LogShowsTheFileAndItsSummary) {
    Template t;
    t.references = {{"#d1", "", ""}};
    const std::string good = sign(t.document(), "good.xml");
    ASSERT_TRUE(xmlsecAccepts(good));
    std::string text = readFile<std::string>(good);
    // Changes a signed letter, so the file remains well-formed XML with one signature that no
    // longer verifies.
    replaceOnce(&text, ">Hello<", ">Hullo<");
    writeFile(dir.file("changed.xml"), text);
    ASSERT_FALSE(xmlsecAccepts(dir.file("changed.xml")));
    const std::string log = dir.file("engine.log");
    for (const auto& [file, summary] :
         {std::pair{good, "Tutte le Firme sono state verificate"},
          std::pair{dir.file("changed.xml"), "Non tutte le Firme sono corrette"}}) {
        SCOPED_TRACE(file);
        // Emptied before each run, so that the lines found belong to this file and not to the one
        // before.
        writeFile(log, "");
        setUpEngine(dir.path().string(), p("ca.pem"), dir.file("output.xml"), log.c_str());
        // Set after setUpEngine has been given the log path and before the file is verified, so
        // the messages of the run reach the log at this level.
        ostrelSetLogLevel(7);
        ostrelVerifyFile(file.c_str(), nullptr, 1);
        // The log level is a setting of the engine as a whole and would otherwise stay at 7 after
        // this test.
        ostrelSetLogLevel(255);
        const std::string lines = readFile<std::string>(log);
        EXPECT_NE(std::string::npos, lines.find("Input File: " + file)) << lines;
        EXPECT_NE(std::string::npos, lines.find(summary)) << lines;
    }
}

}  // namespace
