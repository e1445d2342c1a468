// The rest of the XML document: both serialised forms against golden files and xmllint's own
// formatting, searches over one tree, parsing (push, Buffer, file) with entities kept out, schema
// dateTime values judged by xmllint --schema, and framed messages exchanged with python3.
#include "Buffer.h"
#include "Logger.h"
#include "Socket.h"
#include "XmlDocument.h"
#include "net/tests/RecordingSink.h"
#include "testing/peerkit/launcher.h"
#include "testing/peerkit/peerkit.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <regex>
#include <string>

using namespace peerkit;

namespace {

// The source directory comes in as a macro, so the golden files are found whatever directory the
// test is run from.
const std::string dataDir = std::string(NEXA_SOURCE_DIR) + "/net/tests/data/";

// Takes over text returned by the document: it is copied first, then released. A null becomes
// "(null)", so a missing value and an empty one stay apart in the comparisons.
std::string owned(char* text) {
    std::string out = text ? text : "(null)";
    XmlDocument::freeText(text);
    return out;
}

// A document shaped like a verification report: attributes in order, elements with text, empty
// elements, nesting deeper than the indentation goes, a comment, an appended document, text
// outside ASCII and markup characters.
void buildReport(XmlDocument& doc) {
    // addElement makes the new element the current one, while addTextElement and its relatives
    // leave the position alone. That is why serial and subject end up side by side in signer, and
    // why goToParent is needed after subject.
    doc.addElement("ostrel");
    doc.addAttribute("release", "3.3.15");
    doc.addAttribute("controlloCACRL", "abilitato");
    // The byte EC is Latin-1 and not valid UTF-8 on its own, while the CN text below is UTF-8; the
    // document has to cope with both.
    doc.addAttribute("luogo", "Forl\xEC & <C>");
    // XML allows neither two hyphens in a row inside a comment nor one at its end, yet the result
    // has to pass xmllint.
    doc.addComment("report -- of a test-");
    doc.addElement("signedData");
    doc.addAttribute("filename", "/tmp/firma.p7m");
    doc.addElement("signer");
    doc.addTextElement("serial", "0A1B");
    doc.addElement("subject");
    doc.addTextElement("CN", "Citt\xC3\xA0 \xE2\x82\xAC <Rossi>");
    doc.addTextElement("O", nullptr);
    doc.goToParent();
    doc.addEmptyElement("messageDigest");
    doc.addNumberElement("count", -42);
    doc.addHexElement("code", 0x1408);
    doc.addElement("deep");
    for (int i = 0; i < 32; ++i)
        doc.addElement("level");
    doc.addTextElement("leaf", "x");
    // This document is destroyed when the function returns, before doc is serialised, so what is
    // appended must not depend on it any longer.
    XmlDocument other(nullptr);
    other.addElement("timeStamp");
    other.addTextElement("timeStampSerial", "01");
    // The position is still 32 levels down, so it goes back to the root before looking for signer.
    doc.goToRoot();
    doc.findElement("signer");
    doc.appendDocument(&other);
    doc.addElement("mixed");
    doc.addText("text ");
    doc.addElement("b");
    doc.addText("bold");
    doc.goToParent();
    doc.addHexText(0xBEEF);
    doc.addNumberText(7);
    doc.goToRoot();
    doc.addTextElement("status", "KO");
}

}  // namespace

TEST(XmlSerialisation, ReportFormsEqualGoldenFilesAndXmllint) {
    TempDir dir;
    for (const bool compact : {false, true}) {
        SCOPED_TRACE(compact);
        XmlDocument doc(nullptr);
        buildReport(doc);
        // The document is built anew for each form, because the first call of serialize settles
        // which text it gives from then on.
        const std::string text = doc.serialize(compact);
        // The first form stays, whatever is asked later.
        EXPECT_EQ(std::string(doc.serialize(!compact)), text);
        const std::string golden =
            dataDir + (compact ? "report-compact.xml" : "report-indented.xml");
        EXPECT_EQ(text, readFile<std::string>(golden));
        writeFile(dir / "doc.xml", text);
        // Exit status 0 means that xmllint found the text well formed.
        EXPECT_EQ(run({"xmllint", "--noout", dir.file("doc.xml")}).status, 0);
        // xmllint's own formatting of the same document, with no indentation for the compact form;
        // read back, an empty text is no text, so xmllint closes such elements at once.
        const std::vector<std::string> format =
            compact ? std::vector<std::string>{"xmllint", "--format", dir.file("doc.xml")}
                    : std::vector<std::string>{"xmllint", "--format", "--encode", "UTF-8",
                                               dir.file("doc.xml")};
        // XMLLINT_INDENT sets what xmllint puts in for each level. The replacement turns a start
        // tag directly followed by the end tag of the same name into a single empty-element tag,
        // which is how xmllint writes it.
        EXPECT_EQ(run(format, "", {compact ? "XMLLINT_INDENT=" : "XMLLINT_INDENT=  "}).output,
                  std::regex_replace(text, std::regex("<(\\w+)></\\1>"), "<$1/>"));
    }
}

TEST(XmlSerialisation, Latin1AttributeBytesAreCharacters) {
    TempDir dir;
    for (const bool compact : {false, true}) {
        XmlDocument doc(nullptr);
        doc.addElement("e");
        // E8 alone is not valid UTF-8. It has to be taken as the Latin-1 character of that number.
        doc.addAttribute("v", "\xE8");
        const std::string text = doc.serialize(compact);
        // The compact form writes the character as a numeric reference and the indented form does
        // not; both must read back as the same character E8.
        EXPECT_EQ(text.find("&#xE8;") != std::string::npos, compact) << text;
        writeFile(dir / "doc.xml", text);
        const std::string code =
            "import sys, xml.etree.ElementTree as E\n"
            "print('%X' % ord(E.parse(sys.argv[1]).getroot().get('v')))\n";
        EXPECT_EQ(runOk({"/usr/bin/python3", "-c", code, dir.file("doc.xml")}), "E8\n");
    }
}

TEST(XmlSearch, FindsOverOneTree) {
    Buffer work(4096);
    XmlDocument doc(&work);
    const std::string tree =
        "<r id='r'><a id='1'><b id='2'><c id='3'/></b><c id='4'/></a>text"
        "<b id='5'><c id='6'/></b><c id='7'/></r>";
    ASSERT_EQ(doc.parseMemory(tree.data(), uint32_t(tree.size()), true), 255);
    // Element starts with the current node itself and stays within its content, Descendant leaves
    // the node itself out, and Child looks at direct children alone. Next skips the content of the
    // current node and goes through what follows it: from 2 it passes over 3 and finds 4, from 1
    // it enters the later b and finds 6.
    enum Op { Element, Descendant, Child, Next };
    struct Case {
        const char* start;  // id of the current node ("r": the root)
        Op op;
        const char* name;
        const char* found;  // id, or null when nothing matches
    };
    const Case cases[] = {
        {"r", Element, "r", "r"},     {"r", Descendant, "c", "3"},     {"r", Child, "c", "7"},
        {"r", Child, "x", nullptr},   {"1", Element, "c", "3"},        {"2", Element, "b", "2"},
        {"4", Element, "b", nullptr}, {"2", Next, "c", "4"},           {"1", Next, "c", "6"},
        {"7", Next, "c", nullptr},    {"3", Descendant, "c", nullptr}, {"1", Child, "c", "4"},
        {"5", Element, "c", "6"},     {"r", Descendant, "r", nullptr},
    };
    // How each start is reached from the root.
    const std::map<std::string, std::vector<std::pair<Op, const char*>>> paths = {
        {"r", {}},
        {"1", {{Descendant, "a"}}},
        {"2", {{Descendant, "b"}}},
        {"3", {{Descendant, "c"}}},
        {"4", {{Child, "a"}, {Child, "c"}}},
        {"5", {{Child, "b"}}},
        {"7", {{Child, "c"}}},
    };
    const auto apply = [&doc](Op op, const char* name) {
        return op == Element      ? doc.findElement(name)
               : op == Descendant ? doc.findDescendant(name)
               : op == Child      ? doc.findChild(name)
                                  : doc.findNext(name);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.start) + " " + c.name);
        // Each case starts again from the root, so no case depends on where the one before it
        // ended.
        ASSERT_EQ(doc.goToRoot(), 255);
        for (const auto& [op, name] : paths.at(c.start))
            ASSERT_EQ(apply(op, name), 255);
        // Checks that the path really led to the intended start; otherwise a wrong start could
        // look like a wrong search.
        ASSERT_EQ(owned(doc.getAttribute("id")), c.start);
        const unsigned char r = apply(c.op, c.name);
        EXPECT_EQ(r, c.found ? 255 : 0);
        // A search that finds nothing must leave the position where it was, so the id is then
        // still that of the start.
        EXPECT_EQ(owned(doc.getAttribute("id")), c.found ? c.found : c.start);
    }
    doc.goToRoot();
    // Reading from a descendant does not move the position: the next call still gets the root's
    // own "text". An element without text gives an empty text and not null.
    EXPECT_EQ(owned(doc.getDescendantAttribute("c", "id")), "3");
    EXPECT_EQ(owned(doc.getText()), "text");
    EXPECT_EQ(owned(doc.getDescendantText("b")), "");
    doc.pushPosition();
    doc.findDescendant("b");
    doc.pushPosition();
    doc.findDescendant("c");
    // An element name that was not saved gives 0 and discards nothing, since the next call still
    // finds "r". That one drops the position saved at b as well, so the last popPosition has
    // nothing left.
    EXPECT_EQ(doc.popToPosition("x"), 0);
    EXPECT_EQ(doc.popToPosition("r"), 255);
    EXPECT_EQ(owned(doc.getAttribute("id")), "r");
    EXPECT_EQ(doc.popPosition(), 0);
}

TEST(XmlParsing, ExternalEntitiesAreNeverRead) {
    TempDir dir;
    writeFile(dir / "secret", std::string("SECRET-CONTENT"));
    const std::string text = "<?xml version='1.0'?>\n<!DOCTYPE r [<!ENTITY ext SYSTEM 'file://" +
                             dir.file("secret") + "'>]>\n<r>before &ext; after</r>";
    writeFile(dir / "doc.xml", text);
    Buffer buffer;
    buffer.appendBytes(reinterpret_cast<const unsigned char*>(text.data()), uint32_t(text.size()));
    // The same text goes through each of the three entry points, because each of them must keep
    // entities out.
    for (int way = 0; way < 3; ++way) {
        XmlDocument doc(nullptr);
        const unsigned char r = way == 0 ? doc.parseMemory(text.data(), uint32_t(text.size()), true)
                                : way == 1 ? doc.parseBuffer(&buffer)
                                           : doc.parseFile(dir.file("doc.xml").c_str());
        // The entity is left unread, but that is no parse error: the document itself is still
        // accepted.
        ASSERT_EQ(r, 255) << way;
        EXPECT_EQ(owned(doc.getText()).find("SECRET"), std::string::npos) << way;
        EXPECT_EQ(std::string(doc.serialize()).find("SECRET"), std::string::npos) << way;
    }
}

TEST(XmlParsing, ManyMemoryParsesBesideALiveDocument) {
    XmlDocument live(nullptr);
    live.addElement("live");
    live.addTextElement("kept", "yes");
    XmlDocument parsed(nullptr);
    // One object is parsed into 1000 times, and every third text is broken, so a good parse must
    // follow a failed one without traces. For example, 8 gives the broken text, and 9 gives n='9'
    // with two letters in x.
    for (int i = 0; i < 1000; ++i) {
        const std::string good =
            "<doc n='" + std::to_string(i) + "'><x>" + std::string(i % 7, 'y') + "</x></doc>";
        const std::string bad = "<doc><x></doc>";
        const std::string& text = i % 3 == 2 ? bad : good;
        ASSERT_EQ(parsed.parseMemory(text.data(), uint32_t(text.size()), true),
                  i % 3 == 2 ? 0 : 255);
        if (i % 3 == 2) {
            // After a failed parse there is no tree, not even that of the text before; what
            // remains is the error with its code, message and line.
            EXPECT_EQ(parsed.goToRoot(), 0);
            EXPECT_NE(parsed.getParseErrorCode(), 0);
            EXPECT_NE(parsed.getParseErrorMessage(), nullptr);
            EXPECT_EQ(parsed.getParseErrorLine(), 1);
        } else {
            EXPECT_EQ(owned(parsed.getAttribute("n")), std::to_string(i));
        }
    }
    // Short texts: what there is starts the parser.
    for (const std::string& shortText : {std::string("<a/"), std::string("<a"), std::string()})
        EXPECT_EQ(parsed.parseMemory(shortText.data(), uint32_t(shortText.size()), true), 0);
    EXPECT_EQ(parsed.parseMemory("<a/>", 4, true), 255);
    // The other document comes out whole after all the parses and failures beside it, so they
    // share no state that a parse would disturb.
    EXPECT_EQ(std::string(live.serialize()),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<live>\n  <kept>yes</kept>\n</live>\n");
}

TEST(XmlParsing, NamespacesAreCollectedOncePerDeclaration) {
    TempDir dir;
    std::string text = "<r xmlns='urn:a' xmlns:b='urn:b' xmlns:c='urn:c'>";
    // Every round declares b again with the same address. These 200 repeats must not add entries:
    // the three of the root remain, in the order of their declaration.
    for (int i = 0; i < 200; ++i)
        text += "<b:e><c:f xmlns:b='urn:b'/></b:e>";
    text += "</r>";
    writeFile(dir / "doc.xml", text);
    XmlDocument doc(nullptr);
    ASSERT_EQ(doc.parseFile(dir.file("doc.xml").c_str()), 255);
    ASSERT_EQ(doc.getNamespaces().size(), 3u);
    EXPECT_EQ(doc.getNamespaces()[1].prefix, "b");
    EXPECT_EQ(doc.getNamespaces()[2].uri, "urn:c");
    EXPECT_EQ(doc.findDescendant("f"), 255);
    // The dumped node has to stand alone, so the declaration of c is brought in from the root. The
    // default namespace is not used by the node and stays out.
    EXPECT_EQ(std::string(doc.dumpNode(true)), "<c:f xmlns:b=\"urn:b\" xmlns:c=\"urn:c\"/>\n");
    // A failed parse also empties the list, so no namespaces of the earlier document are left
    // behind.
    EXPECT_EQ(doc.parseFile(dir.file("missing.xml").c_str()), 0);
    EXPECT_TRUE(doc.getNamespaces().empty());
}

TEST(XmlDateTime, AgreesWithXmllintSchema) {
    TempDir dir;
    writeFile(dir / "s.xsd", std::string("<xs:schema xmlns:xs='http://www.w3.org/2001/XMLSchema'>"
                                         "<xs:element name='d' type='xs:dateTime'/></xs:schema>"));
    const char* values[] = {"2013-10-22T15:30:05Z",
                            "2013-10-22T15:30:05",
                            "2013-10-22T15:30:05.125+02:00",
                            "-0001-01-01T00:00:00",
                            "2013-13-22T15:30:05Z",
                            "2013-10-22",
                            "2012-02-29T00:00:00Z",
                            "2013-02-29T00:00:00Z",
                            "2013-10-22T24:00:00Z",
                            "2013-10-22T15:30:05+14:30",
                            "2013-10-22 15:30:05",
                            "131022153005Z",
                            "",
                            "20131022153005Z"};
    // The expected answers are not written down: xmllint gives them from the schema. Among the
    // values are a month 13, February 29 in a leap year and in another, hour 24, an offset beyond
    // 14 hours and the two time forms of ASN.1.
    for (const char* value : values) {
        writeFile(dir / "d.xml", "<d>" + std::string(value) + "</d>");
        const bool valid =
            run({"xmllint", "--noout", "--schema", dir.file("s.xsd"), dir.file("d.xml")}).status ==
            0;
        EXPECT_EQ(XmlDocument::isValidDateTime(value), valid ? 255 : 0) << value;
    }
    // Null cannot be put into a file for xmllint, so it is checked on its own.
    EXPECT_EQ(XmlDocument::isValidDateTime(nullptr), 0);
}

TEST(XmlFrames, RoundTripWithPython) {
    TempDir dir;
    writeFile(dir / "reply.xml",
              std::string("<?xml version='1.0' encoding='UTF-8'?><reply release='1.0'>"
                          "<text>Citt\xC3\xA0</text></reply>"));
    Peer server({"/usr/bin/python3", standIn("verification_server.py"), "{port}", dir.file(""),
                 dir.file("reply.xml")});
    Socket socket;
    ASSERT_EQ(socket.connect("127.0.0.1", server.port()), 0);
    XmlDocument request(nullptr);
    request.addElement("ostrelRequest");
    request.addTextElement("opCode", "100");
    // Text outside ASCII takes more bytes than characters, so a frame length counted in characters
    // would cut the request.
    request.addTextElement("cert", "\xC3\xA8");
    ASSERT_EQ(request.send(&socket), 255);
    XmlDocument reply(nullptr);
    ASSERT_EQ(reply.receive(&socket), 255);
    socket.close();
    EXPECT_EQ(owned(reply.getAttribute("release")), "1.0");
    EXPECT_EQ(owned(reply.getDescendantText("text")), "Citt\xC3\xA0");
    // The received frame is the text.
    EXPECT_EQ(std::string(reply.serialize()), readFile<std::string>(dir / "reply.xml"));
    EXPECT_EQ(readFile<std::string>(dir / "request-1.xml"), std::string(request.serialize()));
}

TEST(XmlFrames, BrokenFramesAreRefusedAndLogged) {
    RecordingSink sink;
    // The sink is shared by all loggers and lives on this function's stack, so it has to be taken
    // out again at the end.
    Logger::setSink(&sink);
    Logger::configure("test", 0, nullptr, nullptr);
    Logger logger(7);
    struct Case {
        std::string bytes;
        const char* message;
    };
    // A frame is a length of four bytes, high byte first, and then the text. The first case has
    // three bytes of length; the second announces 0x64, that is 100, but 12 follow. The last two
    // announce too much, 0x04000001 being 64 MiB and one byte, and are refused for the length
    // itself, before the missing text is noticed.
    const Case cases[] = {
        {fromHex<std::string>("000064"), "Min 0000FFFF No data received"},
        {fromHex<std::string>("00000064") + "<r>short</r>",
         "Min 0000FFFF Error receiving data [100]"},
        {fromHex<std::string>("ffffffff") + "<r/>", "Min 0000FFFF Invalid data len"},
        {fromHex<std::string>("04000001") + "<r/>", "Min 0000FFFF Invalid data len"},
    };
    for (const Case& c : cases) {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        ASSERT_EQ(write(pair[1], c.bytes.data(), c.bytes.size()), ssize_t(c.bytes.size()));
        // With the sending end closed, a receive that wants more bytes meets the end of the stream
        // at once and does not wait for a time-out.
        close(pair[1]);
        Socket socket;
        // From here on the socket holds pair[0], so the test closes just the other end.
        socket.adopt(pair[0]);
        XmlDocument doc(nullptr);
        // Each broken frame must log exactly one message, so those of the case before are removed
        // first.
        sink.messages.clear();
        EXPECT_EQ(doc.receiveLogged(&socket, &logger), 0);
        ASSERT_EQ(sink.messages.size(), 1u);
        // 7 is the priority the logger was made with; it must reach the sink together with the
        // text.
        EXPECT_EQ(sink.messages[0], std::make_pair(7, std::string(c.message)));
    }
    Logger::setSink(nullptr);
}
