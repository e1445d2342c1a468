// The MIME reader on files written by Python's email package and by openssl's S/MIME output, with
// openssl as the judge of the signed data and time-stamp replies it splits out, and on hand-made
// files for its limits.
#include "Buffer.h"
#include "MimeReader.h"

#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using peerkit::readFile;
using peerkit::TempDir;
using peerkit::writeFile;

// The body is kept as read, before any Base64 decoding. The flag is the reader's own value: in the
// cases below 1 goes with a Base64 encoding header, 255 with Base64 text that has no such header,
// and 0 with the rest.
struct Part {
    std::string body;
    unsigned char base64;
};

// Takes the length from the buffer rather than looking for a terminator, so zero bytes inside a
// binary part survive.
std::string contentOf(const Buffer& b) {
    return std::string(reinterpret_cast<const char*>(b.getData()), b.getLength());
}

// Every part of the file, as the verification engine reads them.
std::vector<Part> split(const std::string& path, unsigned char* opened = nullptr) {
    // A failed open does not return early: nextPart is still called, which lets a test show that a
    // missing file gives no parts.
    MimeReader reader;
    const unsigned char result = reader.open(path.c_str());
    if (opened)
        *opened = result;
    std::vector<Part> parts;
    // Success is 255, not 1. The limit of ten parts ends the loop even if the reader never reports
    // the end, and it is tested first so that no further part is begun once it is reached.
    while (parts.size() < 10 && reader.nextPart() == 255) {
        Buffer b;
        reader.readPart(&b);
        // The body is copied out and the flag taken while this part is still the current one,
        // before nextPart moves on.
        parts.push_back({contentOf(b), reader.isBase64()});
    }
    return parts;
}

// Each call overwrites the same file. That is harmless to earlier results, since the parts own
// copies of their bodies.
std::vector<Part> splitText(const TempDir& dir, const std::string& text) {
    writeFile(dir / "file.m7m", text);
    return split((dir / "file.m7m").string());
}

// The decoding the engine applies to a Base64 part.
std::string decoded(const std::string& base64) {
    // The zero byte is appended before decoding and so counts in the length the decoder sees; the
    // length read afterwards is that of the decoded data.
    Buffer b;
    b.append(reinterpret_cast<const unsigned char*>(base64.data()), uint32_t(base64.size()));
    b.appendByte(0);
    // A fatal ASSERT would not compile here, because it returns without a value and this function
    // returns a string.
    EXPECT_EQ(b.decodeBase64InPlace(), 255);
    return contentOf(b);
}

// Without a status pointer, a nonzero exit fails the test and names the openssl subcommand. With
// one, the caller receives the exit status and judges it.
std::string openssl(const std::vector<std::string>& arguments, int* status = nullptr) {
    std::vector<std::string> argv = {"openssl"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    peerkit::ProgramResult r = peerkit::run(argv);
    if (status)
        *status = r.status;
    else
        EXPECT_EQ(r.status, 0) << arguments[0];
    return r.output;
}

// A signed document (.p7m) and a time-stamp reply on it (.tsr), made by openssl.
struct Envelopes {
    std::string content;
    std::string p7m;
    std::string tsr;
};

// The steps build on each other: keys and certificates, the signed document, the time-stamp query
// over that document, then the reply. The files stay in dir under fixed names, and the tests use
// doc.p7m, doc.tsr, content.txt and the signer's key and certificate again.
Envelopes makeEnvelopes(const TempDir& dir) {
    const std::string d = dir.path().string() + "/";
    Envelopes e;
    e.content = "Documento firmato\nseconda riga\n";
    writeFile(d + "content.txt", e.content);
    for (const char* who : {"signer", "tsa"}) {
        // Both certificates are self-signed. The extended key usage differs because openssl only
        // issues time-stamps with a certificate whose critical usage is timeStamping.
        openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                 "-keyout", d + who + ".key", "-out", d + who + ".pem", "-subj",
                 std::string("/CN=") + who, "-days", "2", "-addext",
                 std::string("extendedKeyUsage=critical,") +
                     (who == std::string("tsa") ? "timeStamping" : "emailProtection")});
    }
    // With -nodetach the content travels inside the signature, so judge can verify it without a
    // separate content file. With -binary the bare LF line ends stay as written; otherwise the
    // extracted content would differ from e.content.
    openssl({"cms", "-sign", "-binary", "-nodetach", "-outform", "DER", "-in", d + "content.txt",
             "-signer", d + "signer.pem", "-inkey", d + "signer.key", "-out", d + "doc.p7m"});
    e.p7m = readFile<std::string>(d + "doc.p7m");
    // Paths are given in full since openssl runs in the test's working directory, not in dir. The
    // query names no policy, so the reply takes default_policy.
    writeFile(d + "tsa.cnf", "[tsa]\ndefault_tsa = tsa_config\n[tsa_config]\nserial = " + d +
                                 "serial\nsigner_cert = " + d + "tsa.pem\nsigner_key = " + d +
                                 "tsa.key\nsigner_digest = sha256\ndefault_policy = "
                                 "1.2.3.4.1\nother_policies = 1.2.3.4.2\ndigests = "
                                 "sha256\naccuracy = secs:1\nordering = no\ntsa_name = "
                                 "no\ness_cert_id_chain = no\ness_cert_id_alg = sha256\n");
    // openssl reads the next serial number from this file and updates it with each reply, so the
    // loop below can ask repeatedly.
    writeFile(d + "serial", "01\n");
    openssl({"ts", "-query", "-data", d + "doc.p7m", "-sha256", "-cert", "-out", d + "q.tsq"});
    // A binary part that ends in CR cannot be told from one whose line end was the boundary's.
    do {
        // Each round makes a new signature, and its bytes close the reply, so the last byte
        // changes from round to round and a CR there soon gives way to another value.
        openssl({"ts", "-reply", "-queryfile", d + "q.tsq", "-config", d + "tsa.cnf", "-out",
                 d + "doc.tsr"});
        // The loop condition tests for an empty reply first: back() on an empty string is
        // undefined, and an empty reply should end the loop rather than repeat it.
        e.tsr = readFile<std::string>(d + "doc.tsr");
    } while (!e.tsr.empty() && e.tsr.back() == '\r');
    return e;
}

// The checks the engine's callers make of a split .m7m: the signed data verifies and yields the
// content, the reply reads as a granted time-stamp.
void judge(const TempDir& dir, const std::string& p7m, const std::string& tsr, const Envelopes& e) {
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing whole binary files into the log.
    EXPECT_TRUE(p7m == e.p7m);
    EXPECT_TRUE(tsr == e.tsr);
    const std::string d = dir.path().string() + "/";
    // The split parts get names of their own, so openssl judges what the reader returned and not
    // the doc files it was made from.
    writeFile(d + "part1.p7m", p7m);
    writeFile(d + "part2.tsr", tsr);
    // The signer is self-signed and no trust anchor is given, so -noverify leaves out the
    // certificate chain. The signature over the content is still checked.
    openssl({"cms", "-verify", "-noverify", "-inform", "DER", "-in", d + "part1.p7m", "-out",
             d + "part1.out"});
    EXPECT_EQ(readFile<std::string>(d + "part1.out"), e.content);
    EXPECT_NE(openssl({"ts", "-reply", "-in", d + "part2.tsr", "-text"}).find("Granted"),
              std::string::npos);
}

// .m7m files of Python's email package: the binary reply is written into the file by the test,
// since the package turns every CR of a binary body into a line end.
TEST(MimeReader, SplitsFilesOfPythonsEmailPackage) {
    TempDir dir;
    const Envelopes e = makeEnvelopes(dir);
    // The raw string passes \n to Python as an escape. The script unpacks exactly seven arguments,
    // so their number and order must match the call in the loop below. In the folded form the
    // boundary has 59 characters and the extra parameter 40, too much for one header line, so the
    // header continues on further lines.
    const std::string script = R"(
import io, sys
from email import policy
from email.encoders import encode_noop
from email.generator import BytesGenerator
from email.mime.application import MIMEApplication
from email.mime.multipart import MIMEMultipart
out, p7m, tsr, crlf, boundary, tsrForm, preamble = sys.argv[1:]
if boundary == 'folded':
    m = MIMEMultipart(boundary='Boundary_' + 'x' * 50, x_long_parameter='v' * 40)
else:
    m = MIMEMultipart(boundary='simpleBoundary42')
if preamble == 'yes':
    m.preamble = 'This is a multi-part message in MIME format.\n\nSecond line of the preamble'
m.attach(MIMEApplication(open(p7m, 'rb').read(), 'pkcs7-mime', name='doc.p7m'))
if tsrForm == 'binary':
    reply = MIMEApplication(b'@@REPLY@@', 'timestamp-reply', encode_noop, name='doc.tsr')
    reply['Content-Transfer-Encoding'] = 'binary'
else:
    reply = MIMEApplication(open(tsr, 'rb').read(), 'timestamp-reply', name='doc.tsr')
    if tsrForm == 'base64-unmarked':
        del reply['Content-Transfer-Encoding']
m.attach(reply)
buffer = io.BytesIO()
pol = policy.SMTP if crlf == 'crlf' else policy.default
BytesGenerator(buffer, policy=pol).flatten(m)
text = buffer.getvalue()
if boundary == 'unquoted':
    text = text.replace(b'boundary="simpleBoundary42"', b'boundary=simpleBoundary42', 1)
if tsrForm == 'binary':
    text = text.replace(b'@@REPLY@@', open(tsr, 'rb').read(), 1)
open(out, 'wb').write(text)
)";
    // The four strings are handed to the script as they stand. Values it does not test for select
    // its default: "lf" leaves the default policy's line ends, and "quoted" leaves the quotes the
    // package writes.
    struct Case {
        const char* lines;
        const char* boundary;
        const char* tsrForm;
        const char* preamble;
        // The flag expected for the second part; the first part is Base64 with its header in every
        // case.
        unsigned char tsrBase64;
    };
    // In the base64-unmarked case the script deletes the encoding header, so the reader has to
    // recognise the Base64 from the part itself and answers 255 instead of 1.
    const Case cases[] = {
        {"lf", "quoted", "base64", "no", 1},
        {"crlf", "quoted", "base64", "no", 1},
        {"lf", "unquoted", "binary", "no", 0},
        {"crlf", "folded", "binary", "yes", 0},
        {"lf", "folded", "base64-unmarked", "yes", 255},
        {"crlf", "unquoted", "base64", "yes", 1},
    };
    const std::string d = dir.path().string() + "/";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.lines) + " " + c.boundary + " " + c.tsrForm + " preamble " +
                     c.preamble);
        // Fatal on failure, because doc.m7m is rewritten for each case and the checks would
        // otherwise run on the file of the case before.
        ASSERT_EQ(peerkit::run({"/usr/bin/python3", "-c", script, d + "doc.m7m", d + "doc.p7m",
                                d + "doc.tsr", c.lines, c.boundary, c.tsrForm, c.preamble})
                      .status,
                  0);
        const std::vector<Part> parts = split(d + "doc.m7m");
        // Must be fatal, as the lines below index both parts.
        ASSERT_EQ(parts.size(), 2u);
        EXPECT_EQ(parts[0].base64, 1);
        EXPECT_EQ(parts[1].base64, c.tsrBase64);
        // Both 1 and 255 count as Base64 here and lead to decoding; only 0 passes the reply on as
        // raw bytes.
        judge(dir, decoded(parts[0].body), c.tsrBase64 ? decoded(parts[1].body) : parts[1].body, e);
    }
}

// openssl's S/MIME output has a preamble with an empty line; its second part is the Base64 of the
// detached signature.
TEST(MimeReader, SplitsOpensslSmimeOutput) {
    TempDir dir;
    const Envelopes e = makeEnvelopes(dir);
    const std::string d = dir.path().string() + "/";
    // Without -nodetach, openssl writes the content in clear as the first part and the signature
    // as the second. The -text option puts a text/plain header in front of the content.
    openssl({"cms", "-sign", "-text", "-in", d + "content.txt", "-signer", d + "signer.pem",
             "-inkey", d + "signer.key", "-out", d + "smime.txt"});
    // Makes sure the preamble really holds an empty line; without one this test would no longer
    // show that the reader gets past it.
    ASSERT_NE(readFile<std::string>(d + "smime.txt").find("signed message\n\n"), std::string::npos);
    const std::vector<Part> parts = split(d + "smime.txt");
    ASSERT_EQ(parts.size(), 2u);
    // No -binary was given, so openssl turned LF into CRLF. The last CRLF belongs to the content:
    // only the one further line end before the boundary is taken away.
    EXPECT_EQ(parts[0].body, "Documento firmato\r\nseconda riga\r\n");
    EXPECT_EQ(parts[1].base64, 1);
    writeFile(d + "signature.der", decoded(parts[1].body));
    // The signature is detached, so it is parsed and printed rather than verified; finding the
    // type name shows that the decoded part is whole enough to read.
    EXPECT_NE(openssl({"cms", "-cmsout", "-print", "-inform", "DER", "-in", d + "signature.der"})
                  .find("pkcs7-signedData"),
              std::string::npos);
}

// Small files that show the rules of boundaries, line ends and encodings.
TEST(MimeReader, FollowsTheBoundaryRules) {
    // The vectors bodies and base64 run in parallel, one entry for each expected part. A shorter
    // base64 would be read out of range by the loop below.
    struct Case {
        const char* name;
        std::string file;
        std::vector<std::string> bodies;
        std::vector<unsigned char> base64;
    };
    // Ends with the empty line that closes the file's headers, so what a case appends is preamble
    // or a boundary line.
    const std::string head =
        "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"XY\"\n\n";
    // In "two parts", the line end before --XY belongs to the boundary, giving "one"; where the
    // file simply ends, it stays, giving "one\n". A boundary stands at the start of a line and may
    // be followed by blanks or --, so --XYZ, --XY-x and " a --XY" remain body text. In
    // "encodings", MIIB gives 255 and MIIC gives 0, so a text beginning with MII is not enough to
    // count as Base64.
    const Case cases[] = {
        {"two parts", head + "--XY\nA: 1\n\none\n--XY\n\ntwo\n--XY--\n", {"one", "two"}, {0, 0}},
        {"CRLF lines",
         "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"XY\"\r\n\r\n--XY\r\nA: "
         "1\r\n\r\none\r\n--XY\r\n\r\ntwo\r\n--XY--\r\n",
         {"one", "two"},
         {0, 0}},
        {"unquoted at the line end",
         "Content-Type: multipart/mixed; boundary=XY\n\n--XY\n\none\n--XY--\n",
         {"one"},
         {0}},
        {"unquoted before a parameter",
         "Content-Type: multipart/mixed; boundary=XY; charset=x\n\n--XY\n\none\n--XY--\n",
         {"one"},
         {0}},
        {"folded boundary",
         "Content-Type: multipart/mixed;\n\tBOUNDARY=\"XY\"\n\n--XY\n\none\n--XY--\n",
         {"one"},
         {0}},
        {"the last Content-Type with a boundary",
         "Content-Type: multipart/mixed; boundary=AB\nContent-Type: multipart/mixed; "
         "boundary=XY\n\n--AB\n\nnot a part\n--XY\n\none\n--XY--\n",
         {"one"},
         {0}},
        {"body lines that look like boundaries",
         head + "--XY\n\n-dash\n--XYZ\n--X\n--XY-x\n a --XY\n--XY\n\ntwo\n--XY--\n",
         {"-dash\n--XYZ\n--X\n--XY-x\n a --XY", "two"},
         {0, 0}},
        {"blanks after a boundary",
         head + "--XY \t\n\none\n--XY  \n\ntwo\n--XY  --\n",
         {"one", "two"},
         {0, 0}},
        {"the end of the file ends a part", head + "--XY\n\none\n", {"one\n"}, {0}},
        {"a boundary line at the end of the file", head + "--XY\n\none\n--XY", {"one"}, {0}},
        {"empty preamble lines", head + "\n\npreamble\n\n--XY\n\none\n--XY--\n", {"one"}, {0}},
        {"encodings",
         head + "--XY\nContent-Transfer-Encoding: BASE64\n\nAAAA\n--XY\n\nMIIB\n--XY\n\nMIIC",
         {"AAAA", "MIIB", "MIIC"},
         {1, 255, 0}},
        {"no boundary parameter", "Content-Type: text/plain\n\n--\n\none\n", {}, {}},
        {"a boundary of 200 characters",
         "Content-Type: multipart/mixed; boundary=\"" + std::string(200, 'b') + "\"\n\n--" +
             std::string(200, 'b') + "\n\none\n",
         {},
         {}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const std::vector<Part> parts = splitText(dir, c.file);
        // The count is compared first and fatally, since the loop uses the index of each part in
        // both expected vectors.
        ASSERT_EQ(parts.size(), c.bodies.size()) << c.name;
        for (size_t i = 0; i < parts.size(); ++i) {
            EXPECT_EQ(parts[i].body, c.bodies[i]) << c.name << ", part " << i + 1;
            EXPECT_EQ(parts[i].base64, c.base64[i]) << c.name << ", part " << i + 1;
        }
    }
}

TEST(MimeReader, KeepsHeadersWithinTheirAreas) {
    TempDir dir;
    const std::string path = (dir / "file.m7m").string();
    const std::string longValue(100, 'v');
    // One file tests three limits: a version value of 100 characters, a boundary of 70, and a part
    // header of 10008 characters counting its name.
    writeFile(path, "Mime-Version: " + longValue + "\nContent-Type: multipart/mixed; boundary=" +
                        std::string(70, 'b') + "\n\n--" + std::string(70, 'b') +
                        "\nX-Long: " + std::string(10000, 'h') + "\nContent-Type: a/b\n\none\n");
    MimeReader reader;
    ASSERT_EQ(reader.open(path.c_str()), 255);
    // Only the first 79 of the 100 characters are kept, so an overlong value is cut short and does
    // not make open fail.
    EXPECT_EQ(std::string(reader.peekVersion()), longValue.substr(0, 79));
    // The boundary is held with its two leading dashes, 72 characters here, the form in which it
    // appears in the file.
    EXPECT_EQ(std::string(reader.peekBoundary()), "--" + std::string(70, 'b'));
    ASSERT_EQ(reader.nextPart(), 255);
    // The long header runs over five areas; the sixth holds the next header.
    const char* type = reader.findHeader("content-TYPE");
    // Checked fatally because building a std::string from null is undefined. The name is matched
    // without regard to case, while the line comes back as the file spells it, and it is the
    // part's own header, not the multipart one from the top of the file.
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(std::string(type), "Content-Type: a/b");
    Buffer b;
    // The body begins after the empty line even though the headers overran several areas, and it
    // keeps its line end because the file stops without another boundary.
    reader.readPart(&b);
    EXPECT_EQ(contentOf(b), "one\n");
}

// Long runs of blanks and long lines stay body text, and a missing file reads as an empty one.
TEST(MimeReader, StaysWithinBoundsOnHostileFiles) {
    TempDir dir;
    const std::string head = "Content-Type: multipart/mixed; boundary=\"XY\"\n\n";
    const std::string blanks(5000, ' ');
    const std::string longLine(10000, 'L');
    // A few blanks after a boundary are accepted, as the rules above show, but with 5000 of them
    // the line is body text, so the file has one part and the blanks must come back complete.
    std::vector<Part> parts =
        splitText(dir, head + "--XY\n\none\n--XY" + blanks + "\nstill one\n--XY--\n");
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].body, "one\n--XY" + blanks + "\nstill one");

    // The second long line starts with a dash, as a boundary would, so the reader must give back
    // what it had taken for a possible match without losing or repeating a character.
    parts = splitText(dir, head + "--XY\n\n" + longLine + "\n-" + longLine + "\n--XY\n\n" +
                               longLine + "\n--XY--\n");
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].body, longLine + "\n-" + longLine);
    EXPECT_EQ(parts[1].body, longLine);

    // Starts at 1 so that the 0 expected below can only come from the failed open.
    unsigned char opened = 1;
    parts = split((dir / "missing.m7m").string(), &opened);
    EXPECT_EQ(opened, 0);
    EXPECT_TRUE(parts.empty());
    MimeReader reader;
    // Here readPart is called straight after the failed open, with no nextPart between, and has to
    // leave the buffer empty.
    reader.open((dir / "missing.m7m").c_str());
    Buffer b;
    reader.readPart(&b);
    EXPECT_EQ(b.getLength(), 0u);
}

}  // namespace
