// M7M files through the engine's C interface: an envelope made by `openssl cms -sign -cades` and an
// `openssl ts -reply` over its bytes, packed by python3's email package. `openssl ts -verify` is
// the oracle for the time-stamp; the envelope's signer must be judged at the time-stamp's genTime
// only when the time-stamp verified.
#include "verifier/ostrel.h"

#include "engineSetup.h"

#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <string>
#include <vector>

using namespace peerkit;

namespace {

// `openssl ts -reply` refuses a signer whose certificate lacks timeStamping as its sole, critical
// extended key usage, so the authority's certificates need a section apart from the signer's.
constexpr const char* extensions =
    "[signer_ext]\nbasicConstraints=CA:FALSE\nkeyUsage=critical,nonRepudiation\n"
    "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n"
    "[tsa_ext]\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,nonRepudiation\n"
    "extendedKeyUsage=critical,timeStamping\nsubjectKeyIdentifier=hash\n"
    "authorityKeyIdentifier=keyid\n";

// SERIAL is a placeholder that SetUpTestSuite replaces with the path of the serial file. The
// digests entry must admit the hash the query uses, sha256 in stamp().
constexpr const char* tsaConfig =
    "[t]\nserial=SERIAL\nsigner_digest=sha256\ndefault_policy=1.2.3.4\ndigests=sha256\n"
    "ess_cert_id_alg=sha256\naccuracy=secs:1\nordering=no\ntsa_name=no\n";

// Packs two parts with base64 transfer encoding (the email package), or as binary bodies kept
// byte for byte (written directly: the email package rewrites line ends inside binary bodies).
constexpr const char* packer = R"(
import sys
from email.mime.multipart import MIMEMultipart
from email.mime.application import MIMEApplication
out, mode, first, second = sys.argv[1:5]
parts = [(open(path, 'rb').read(), kind)
         for path, kind in ((first, 'pkcs7-mime'), (second, 'timestamp-reply'))]
if mode == 'binary':
    text = b'Mime-Version: 1.0\r\nContent-Type: multipart/mixed; boundary="bnd-1"\r\n\r\n'
    for data, kind in parts:
        text += (b'--bnd-1\r\nContent-Type: application/' + kind.encode() +
                 b'\r\nContent-Transfer-Encoding: binary\r\n\r\n' + data + b'\r\n')
    text += b'--bnd-1--\r\n'
else:
    m = MIMEMultipart()
    for data, kind in parts:
        m.attach(MIMEApplication(data, kind))
    text = m.as_bytes()
open(out, 'wb').write(text)
)";

// The outcome of one verification: the engine's return value and the whole text of its XML report.
struct Verdict {
    int result = 0;
    std::string report;
    // Returns the text from the first opening tag up to its closing tag, which is left out, or an
    // empty string when either is missing. The opening tag is searched without its ">", so
    // attributes such as filetype are part of the result. Checks that expect a text to be absent
    // also pass on an empty section, so the tests pair them with one that expects a text.
    std::string section(const std::string& element) const {
        const size_t from = report.find("<" + element);
        const size_t to = report.find("</" + element + ">", from);
        return from == std::string::npos || to == std::string::npos
                   ? ""
                   : report.substr(from, to - from);
    }
};

// Two folders are in play: pki holds keys, certificates and signed files made once for the suite,
// because generating RSA keys is slow, while dir is new for each test and takes its stamps, packed
// files and reports. Tests should only read from pki, apart from the serial file that openssl
// advances.
class TimeStampedFilesTest : public ::testing::Test {
protected:
    // The order matters: the extension file and both roots must exist before issue() signs with
    // them, and the signer's certificate and key before the PDF and the envelope are signed.
    static void SetUpTestSuite() {
        pki = new TempDir();
        writeFile(p("ext.cnf"), extensions);
        std::string config = tsaConfig;
        // The search is case-sensitive, so it passes over the lower-case "serial=" and replaces
        // just the six characters of the placeholder.
        config.replace(config.find("SERIAL"), 6, p("serial"));
        writeFile(p("ts.cnf"), config);
        writeFile(p("serial"), "01\n");
        root("ca");
        root("fake");
        issue("signer", "ca", "signer_ext");
        issue("tsa", "ca", "tsa_ext");
        // This authority differs from "tsa" in its root: its extensions are the same, but its
        // chain ends at a root that is not in the default CA list.
        issue("faketsa", "fake", "tsa_ext");
        auto rng = seededGenerator();
        writeFile(p("doc.bin"), randomBytes(rng, 7000));
        writeFile(p("other.bin"), randomBytes(rng, 300));
        const std::string pdfSigner =
            std::string(NEXA_SOURCE_DIR) + "/verifier/tests/pdf_signer.py";
        runOk({"/usr/bin/python3", pdfSigner, "base", p("base.pdf")});
        runOk({"/usr/bin/python3", pdfSigner, "sign", p("base.pdf"), p("signed.pdf"),
               p("signer.pem"), p("signer.key"), "ETSI.CAdES.detached"});
        // -nodetach keeps doc.bin inside the envelope, -binary keeps openssl from converting line
        // ends in it, and -cades adds the signing-certificate attribute.
        runOk({"openssl", "cms", "-sign", "-binary", "-cades", "-nodetach", "-md", "sha256", "-in",
               p("doc.bin"), "-signer", p("signer.pem"), "-inkey", p("signer.key"), "-outform",
               "DER", "-out", p("env.p7m")});
    }
    static void TearDownTestSuite() {
        delete pki;
        pki = nullptr;
    }
    static std::string p(const std::string& name) { return pki->file(name); }
    // Both roots get the same subject, "/CN=Test Root". Names alone cannot tell the trusted one
    // from the fake one; the key, and the key identifier derived from it, must decide.
    static void root(const std::string& name) {
        runOk({"openssl",  "req",
               "-x509",    "-newkey",
               "rsa:2048", "-nodes",
               "-keyout",  p(name + ".key"),
               "-out",     p(name + ".pem"),
               "-subj",    "/CN=Test Root",
               "-days",    "30",
               "-addext",  "keyUsage=critical,keyCertSign,cRLSign",
               "-addext",  "basicConstraints=critical,CA:TRUE",
               "-addext",  "subjectKeyIdentifier=hash"});
    }
    // Makes a key and a request, then has the named root sign it. The extensions come from ext.cnf
    // at signing time, not from the request.
    static void issue(const std::string& name, const std::string& ca, const std::string& section) {
        runOk({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", p(name + ".key"),
               "-out", p(name + ".csr"), "-subj", "/CN=" + name});
        runOk({"openssl", "x509", "-req", "-in", p(name + ".csr"), "-CA", p(ca + ".pem"), "-CAkey",
               p(ca + ".key"), "-set_serial", "0x1234", "-out", p(name + ".pem"), "-days", "30",
               "-extfile", p("ext.cnf"), "-extensions", section});
    }

    // A time-stamp reply of the TSA over the file; token: the bare token instead.
    std::string stamp(const std::string& over, const std::string& tsa, bool token = false) {
        // The query carries only the SHA-256 hash of the file. With -cert the reply includes the
        // authority's certificate, so a verifier needs nothing but the root.
        const std::string query = dir.file("q.tsq");
        // The name depends on the authority and the form alone, so a second stamp of the same kind
        // in one test overwrites the first; use each reply before making the next.
        const std::string reply = dir.file(tsa + (token ? ".tst" : ".tsr"));
        runOk({"openssl", "ts", "-query", "-data", over, "-sha256", "-cert", "-out", query});
        std::vector<std::string> argv = {"openssl",
                                         "ts",
                                         "-reply",
                                         "-queryfile",
                                         query,
                                         "-signer",
                                         p(tsa + ".pem"),
                                         "-inkey",
                                         p(tsa + ".key"),
                                         "-config",
                                         p("ts.cnf"),
                                         "-section",
                                         "t",
                                         "-out",
                                         reply};
        // A reply wraps the token together with a status; -token_out drops that wrapper.
        if (token)
            argv.push_back("-token_out");
        runOk(argv);
        return reply;
    }
    // The oracle checks against env.p7m and ca.pem whatever the reply was made over, so a stamp
    // over other.bin or one from "faketsa" yields false. The flag must match the form stamp()
    // produced, since openssl parses a bare token only with -token_in.
    static bool opensslAccepts(const std::string& reply, bool token) {
        std::vector<std::string> argv = {"openssl", "ts",  "-verify", "-data",    p("env.p7m"),
                                         "-in",     reply, "-CAfile", p("ca.pem")};
        if (token)
            argv.push_back("-token_in");
        return run(argv).status == 0;
    }
    // The first part is always env.p7m; a test that needs another envelope runs the packer itself.
    // The result goes to the same file.m7m on each call.
    std::string pack(const std::string& mode, const std::string& second) {
        const std::string out = dir.file("file.m7m");
        runOk({"/usr/bin/python3", "-c", packer, out, mode, p("env.p7m"), second});
        return out;
    }
    // Sets up the engine, verifies the file and reads back the report it wrote. The default CA
    // list is evaluated at each call, when SetUpTestSuite has already filled pki.
    Verdict verify(const std::string& file, const std::string& second = "",
                   const std::string& caList = p("ca.pem")) {
        const std::string report = dir.file("output.xml");
        setUpEngine(dir.path().string(), caList, report);
        Verdict v;
        // An empty second path is passed on as a null pointer, meaning that there is no second
        // file or folder.
        v.result = ostrelVerifyFile(file.c_str(), second.empty() ? nullptr : second.c_str(), 1);
        v.report = readFile<std::string>(report);
        return v;
    }

    static TempDir* pki;
    TempDir dir;
};

// Stays null until SetUpTestSuite runs, so p() must not be used in static initializers.
TempDir* TimeStampedFilesTest::pki = nullptr;

// Each case takes its expected verdict from openssl rather than from the table, and then checks
// that the engine agrees on the stamp, on the overall result and on the time used for the
// envelope.
TEST_F(TimeStampedFilesTest, TimeStampJudgedLikeOpensslAndEnvelopeVerified) {
    struct Case {
        const char* name;
        const char* mode;
        const char* tsa;
        bool overEnvelope;
        bool token;
        const char* message;  // of a failing time-stamp
    };
    const Case cases[] = {
        {"base64 reply", "base64", "tsa", true, false, nullptr},
        {"binary reply", "binary", "tsa", true, false, nullptr},
        {"bare token", "base64", "tsa", true, true, nullptr},
        {"reply over other bytes", "base64", "tsa", false, false, "Marca Temporale non valida"},
        {"untrusted authority", "binary", "faketsa", true, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The stamp covers either the packed envelope or an unrelated file; in the second case the
        // token is sound but its hash does not fit the envelope.
        const std::string reply =
            stamp(c.overEnvelope ? p("env.p7m") : p("other.bin"), c.tsa, c.token);
        const bool judged = opensslAccepts(reply, c.token);
        const Verdict v = verify(pack(c.mode, reply));
        const std::string signedData = v.section("signedData");
        const std::string timeStamp = v.section("timeStamp");
        EXPECT_NE(std::string::npos, signedData.find("filetype=\"M7M file\""));
        // The envelope itself is sound in every case.
        EXPECT_NE(std::string::npos, signedData.find("<status>OK</status>"));
        EXPECT_EQ(std::string::npos, signedData.find("<status>KO</status>"));
        // Both conditions are needed: a missing section contains no KO either and would otherwise
        // count as a good stamp.
        const bool stampOk = timeStamp.find("<status>KO</status>") == std::string::npos &&
                             timeStamp.find("<status>OK</status>") != std::string::npos;
        EXPECT_EQ(judged, stampOk);
        // A sound envelope is not enough for 1: with the reply over other bytes the signedData
        // section says OK and the result is still 0.
        EXPECT_EQ(judged ? 1 : 0, v.result);
        if (c.message)
            EXPECT_NE(std::string::npos, timeStamp.find(c.message));
        // The envelope is judged at the genTime when the time-stamp verified.
        const size_t at = timeStamp.find("<genTime>");
        // The genTime is expected in the report only for a stamp that verified, so its presence
        // must follow the verdict.
        EXPECT_EQ(stampOk, at != std::string::npos);
        if (at != std::string::npos) {
            // "<genTime>" is 9 characters long, so the value starts at at + 9 and runs to the next
            // "<".
            const std::string genTime =
                timeStamp.substr(at + 9, timeStamp.find('<', at + 9) - at - 9);
            // No closing tag is searched for, so the verification time may have more text after
            // the genTime.
            EXPECT_NE(std::string::npos, signedData.find("<verificationTime>" + genTime));
        }
    }
}

// The stamp is made over the intact envelope and the change comes afterwards, so a single altered
// bit must fail both the time-stamp and the signature.
TEST_F(TimeStampedFilesTest, EnvelopeChangedAfterTimeStampFails) {
    const std::string reply = stamp(p("env.p7m"), "tsa");
    Bytes envelope = readFile<Bytes>(p("env.p7m"));
    // The DER envelope ends with the 256-byte RSA signature value. Flipping a bit ten bytes from
    // the end spoils that value but leaves the structure readable, so the failure comes from the
    // checks and not from parsing.
    envelope[envelope.size() - 10] ^= 1;
    writeFile(dir.file("changed.p7m"), envelope);
    const std::string out = dir.file("changed.m7m");
    // pack() would insert the unchanged env.p7m, so the packer is called directly with the altered
    // copy.
    runOk({"/usr/bin/python3", "-c", packer, out, "base64", dir.file("changed.p7m"), reply});
    const Verdict v = verify(out);
    EXPECT_EQ(0, v.result);
    EXPECT_NE(std::string::npos, v.section("timeStamp").find("Marca Temporale non valida"));
    EXPECT_NE(std::string::npos, v.section("signedData").find("<status>KO</status>"));
}

// The envelope and the reply are passed as two files instead of one M7M file. The verdicts must
// match those of openssl for a good stamp, one over other bytes and one from the untrusted
// authority.
TEST_F(TimeStampedFilesTest, EnvelopeWithSeparateReply) {
    struct Case {
        const char* over;
        const char* tsa;
    };
    for (const Case& c :
         {Case{"env.p7m", "tsa"}, Case{"other.bin", "tsa"}, Case{"env.p7m", "faketsa"}}) {
        SCOPED_TRACE(std::string(c.over) + " " + c.tsa);
        const std::string reply = stamp(p(c.over), c.tsa);
        const bool judged = opensslAccepts(reply, false);
        const Verdict v = verify(p("env.p7m"), reply);
        const std::string signedData = v.section("signedData");
        EXPECT_NE(std::string::npos, signedData.find("filename="));
        // No container was opened, so no filetype is reported; nor may the reply, given as the
        // second argument, be taken for a detached document.
        EXPECT_EQ(std::string::npos, signedData.find("filetype="));
        EXPECT_EQ(std::string::npos, signedData.find("detachedDocument"));
        EXPECT_NE(std::string::npos, signedData.find("<status>OK</status>"));
        const std::string timeStamp = v.section("timeStamp");
        EXPECT_EQ(judged, timeStamp.find("<status>KO</status>") == std::string::npos &&
                              timeStamp.find("<status>OK</status>") != std::string::npos);
        EXPECT_EQ(judged ? 1 : 0, v.result);
    }
}

// Covers time-stamped data with one or more tokens, around signed and plain content, with the
// content inside or detached. Each token is compared with openssl on its own, and the result must
// be 1 only if all of them hold.
TEST_F(TimeStampedFilesTest, TimeStampedDataChainsJudgedLikeOpenssl) {
    struct Case {
        const char* name;
        const char* content;
        const char* hashProtected;
        int tokens;
        const char* mode;
        bool signedContent;
    };
    // hashProtected is a string because it goes straight to the Python script's command line.
    // signedContent chooses between the checks on the signedData section and those on the
    // extracted file.
    const Case cases[] = {
        {"signed envelope, protected metadata, three tokens", "env.p7m", "1", 3, "inside", true},
        {"signed PDF, protected metadata", "signed.pdf", "1", 2, "inside", true},
        {"plain document, one token", "doc.bin", "0", 1, "inside", false},
        {"plain document, protected metadata, two tokens", "doc.bin", "1", 2, "inside", false},
        {"detached document", "doc.bin", "1", 2, "detached", false},
        {"content changed after stamping", "doc.bin", "0", 2, "tampered", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tsd = dir.file("file.tsd");
        const std::string maker = std::string(NEXA_SOURCE_DIR) + "/verifier/tests/tsd_maker.py";
        // Besides the .tsd file, the script leaves covered<i>.bin and token<i>.tst in the test's
        // folder, the pairs the loop below gives to openssl.
        runOk({"/usr/bin/python3", maker, tsd, p(c.content), c.hashProtected,
               std::to_string(c.tokens), p("tsa"), p("ts.cnf"), dir.path().string(), c.mode});
        const bool detached = std::string(c.mode) == "detached";
        const bool tampered = std::string(c.mode) == "tampered";
        std::vector<bool> judged;
        for (int i = 0; i < c.tokens; ++i) {
            const std::string n = std::to_string(i);
            // The oracle checks each token against the bytes written out for that token, with
            // -token_in because these are bare tokens.
            judged.push_back(
                run({"openssl", "ts", "-verify", "-data", dir.file("covered" + n + ".bin"), "-in",
                     dir.file("token" + n + ".tst"), "-token_in", "-CAfile", p("ca.pem")})
                    .status == 0);
        }
        const std::string folder = dir.file("out");
        // Starting from an empty folder keeps a file extracted in an earlier case from passing as
        // this case's output.
        std::filesystem::remove_all(folder);
        std::filesystem::create_directory(folder);
        // The extracted content takes the name of the container without its extension: file.tsd
        // gives "file".
        const std::string extracted = folder + "/file";
        // The second argument is the detached document, or the folder the content goes to.
        const Verdict v = verify(tsd, detached ? p(c.content) : folder);
        const int result = v.result;
        std::vector<std::string> own;
        // Cuts the report at each "<timeStamp". A piece runs to the next one, and the last piece
        // to the end of the report, after which at becomes npos and the loop ends.
        for (size_t at = v.report.find("<timeStamp"); at != std::string::npos;) {
            const size_t next = v.report.find("<timeStamp", at + 1);
            own.push_back(v.report.substr(at, next == std::string::npos ? next : next - at));
            at = next;
        }
        // This has to stop the test, because the loop below indexes own by token number.
        ASSERT_EQ(size_t(c.tokens), own.size());
        bool allOk = true;
        for (int i = 0; i < c.tokens; ++i) {
            const std::string& mine = own[size_t(i)];
            // Token 0 is the one over the content, so it must fail after tampering whatever
            // openssl said about covered0.bin; later tokens keep openssl's verdict. With two
            // tokens in the tampered case, the first is expected to fail and the overall result is
            // 0.
            const bool expected = judged[size_t(i)] && !(tampered && i == 0);
            EXPECT_EQ(expected, mine.find("<genTime>") != std::string::npos &&
                                    mine.find("<status>KO</status>") == std::string::npos)
                << i;
            allOk = allOk && expected;
        }
        if (c.signedContent) {
            const std::string signedData = v.section("signedData");
            EXPECT_NE(std::string::npos, signedData.find("filetype=\"TSD file\""));
            EXPECT_NE(std::string::npos, signedData.find("<status>OK</status>"));
        } else if (!detached) {
            // Plain content must not be reported as signed, and it is written out even when its
            // time-stamp fails. A detached document is skipped here, since its run has no folder
            // to extract into.
            EXPECT_EQ(std::string::npos, v.report.find("<signedData"));
            Bytes written = readFile<Bytes>(extracted);
            Bytes original = readFile<Bytes>(p(c.content));
            // The tampered container differs from the original in the lowest bit of its first
            // byte, so the same change is made to the expected bytes.
            if (tampered)
                original[0] ^= 1;
            EXPECT_EQ(original, written);
        }
        EXPECT_EQ(allOk ? 1 : 0, result);
    }
}

// A signer whose certificate expired yesterday, time-stamped a month ago: valid only when the
// time-stamp verifies; a token of an untrusted authority with the same date must not lend it.
TEST_F(TimeStampedFilesTest, OnlyVerifiedTimeStampMovesTheVerificationDate) {
    const std::string script = std::string(NEXA_SOURCE_DIR) + "/verifier/tests/backdated.py";
    const std::string folder = dir.path().string();
    // The script builds a separate PKI in this test's folder, including the root.pem, expired.pem
    // and expired.key used below; the suite's own PKI plays no part in the verdicts.
    runOk({"/usr/bin/python3", script, "pki", folder});
    // Signed once, outside the loop, so that both cases judge the same envelope and differ only in
    // the authority of the token.
    runOk({"openssl", "cms", "-sign", "-binary", "-cades", "-nodetach", "-md", "sha256", "-in",
           p("doc.bin"), "-signer", dir.file("expired.pem"), "-inkey", dir.file("expired.key"),
           "-outform", "DER", "-out", dir.file("old.p7m")});
    struct Case {
        const char* tsa;
        bool trusted;
    };
    for (const Case& c : {Case{"tsa", true}, Case{"faketsa", false}}) {
        SCOPED_TRACE(c.tsa);
        const std::string token = dir.file(std::string(c.tsa) + ".tst");
        // The argument "30" dates the token a month back, when the signer's certificate was still
        // valid.
        runOk({"/usr/bin/python3", script, "token", dir.file("old.p7m"), "30", dir.file(c.tsa),
               token});
        // First confirms with openssl that the generated tokens are what the table says, so that a
        // mistake in the script does not look like one in the engine.
        EXPECT_EQ(c.trusted, run({"openssl", "ts", "-verify", "-data", dir.file("old.p7m"), "-in",
                                  token, "-token_in", "-CAfile", dir.file("root.pem")})
                                     .status == 0);
        const std::string out = dir.file("old.m7m");
        runOk({"/usr/bin/python3", "-c", packer, out, "base64", dir.file("old.p7m"), token});
        const Verdict v = verify(out, "", dir.file("root.pem"));
        const std::string signedData = v.section("signedData");
        // With the trusted token the envelope is judged a month ago and passes. With the other it
        // is judged now, and the expiry message must appear although the token carries the same
        // date.
        EXPECT_EQ(c.trusted, signedData.find("<status>OK</status>") != std::string::npos);
        EXPECT_EQ(!c.trusted,
                  signedData.find("Certificato del Firmatario scaduto") != std::string::npos);
        EXPECT_EQ(c.trusted ? 1 : 0, v.result);
    }
    // Without a time-stamp the same envelope is judged now: expired.
    const Verdict plain = verify(dir.file("old.p7m"), "", dir.file("root.pem"));
    EXPECT_NE(std::string::npos, plain.report.find("Certificato del Firmatario scaduto"));
}

// The engine must return 0 and still leave a report without any OK when the container itself is
// broken.
TEST_F(TimeStampedFilesTest, MissingOrGarbledPartsEndCleanly) {
    // The first body has one part and no time-stamp, the second ends after its headers, and the
    // third declares no boundary although its text uses one.
    const std::vector<std::string> bodies = {
        "Mime-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\n--b\n\nMIIB\n--b--\n",
        "Mime-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\n",
        "Mime-Version: 1.0\nContent-Type: multipart/mixed\n\n--b\n\n\x30\x80\x30\x80\n",
    };
    for (const std::string& body : bodies) {
        writeFile(dir.file("bad.m7m"), body + std::string(200, '\n'));
        const Verdict v = verify(dir.file("bad.m7m"));
        EXPECT_EQ(0, v.result);
        EXPECT_EQ(std::string::npos, v.report.find("<status>OK</status>"));
    }
}

}  // namespace

namespace {

// The legal validity period of a token file over a detached document: none up to 27 April 2004
// (5211), 5 years for tokens before 4 December 2004, 20 after; the token itself verifies each
// time, as `openssl ts -verify` says. Tokens inside an M7M file are not judged on it.
TEST_F(TimeStampedFilesTest, TokenFilesHaveALegalValidityPeriod) {
    // The tokens are passed as files with doc.bin as the detached document. Their authority and
    // root, oldtsa and oldroot.pem, come from the same script as the expired signer.
    const std::string script = std::string(NEXA_SOURCE_DIR) + "/verifier/tests/backdated.py";
    runOk({"/usr/bin/python3", script, "pki", dir.path().string()});
    struct Case {
        const char* genTime;
        const char* message;  // none: OK
    };
    // The first date lies before 27 April 2004 and has no period. The second gets 5 years, which
    // ended in June 2009, and the third 20 years, to June 2030. "30" is the relative form of the
    // date, as in the test of the expired signer.
    const Case cases[] = {
        {"2004-01-15", "Marca Temporale senza obbligo di conservazione"},
        {"2004-06-01", "Marca Temporale scaduta"},
        {"2010-06-01", nullptr},
        {"30", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.genTime);
        const std::string token = dir.file("old.tst");
        runOk({"/usr/bin/python3", script, "token", p("doc.bin"), c.genTime, dir.file("oldtsa"),
               token});
        // openssl must accept the token first; only then does a KO below speak for the legal
        // period and not for a bad token.
        ASSERT_EQ(0, run({"openssl", "ts", "-verify", "-data", p("doc.bin"), "-in", token,
                          "-token_in", "-CAfile", dir.file("oldroot.pem")})
                         .status);
        const Verdict v = verify(token, p("doc.bin"), dir.file("oldroot.pem"));
        // The genTime is expected in every case, even for a token past its period, because the
        // token itself verified.
        EXPECT_NE(std::string::npos, v.report.find("<genTime>")) << v.report;
        if (c.message) {
            EXPECT_NE(std::string::npos, v.report.find(c.message)) << v.report;
            EXPECT_NE(std::string::npos, v.report.find("<status>KO</status>"));
        } else {
            EXPECT_EQ(std::string::npos, v.report.find("<status>KO</status>")) << v.report;
            EXPECT_NE(std::string::npos, v.report.find("<verificationTime>"));
        }
    }
}

}  // namespace

namespace {

// With a folder to extract into, the parts of M7M and TSD files are written beside the content:
// the envelope as it stood in the file (Base64 text in 64-character CRLF lines on request) and
// the time-stamp as Base64 text; never onto the verified file itself.
TEST_F(TimeStampedFilesTest, PartsOfM7mAndTsdFilesAreWritten) {
    const std::string folder = dir.file("out");
    // Decodes through the same decoded.bin on each call; the bytes are read before returning, so a
    // later call does not disturb them.
    const auto decoded = [&](const std::string& file) {
        runOk({"openssl", "base64", "-d", "-in", file, "-out", dir.file("decoded.bin")});
        return readFile<Bytes>(dir.file("decoded.bin"));
    };
    const Bytes envelope = readFile<Bytes>(p("env.p7m"));
    const std::string reply = stamp(p("env.p7m"), "tsa");
    struct Case {
        const char* mode;
        bool base64Parts;
    };
    for (const Case& c : {Case{"binary", false}, Case{"binary", true}, Case{"base64", false}}) {
        SCOPED_TRACE(std::string(c.mode) + (c.base64Parts ? ", Base64 parts" : ""));
        std::filesystem::remove_all(folder);
        std::filesystem::create_directory(folder);
        const std::string m7m = pack(c.mode, reply);
        const std::string report = dir.file("output.xml");
        // The steps of verify() are written out here because the Base64 switch is set between
        // setting up the engine and verifying.
        setUpEngine(dir.path().string(), p("ca.pem"), report);
        ostrelSetExtractBase64(c.base64Parts ? 1 : 0);
        EXPECT_EQ(1, ostrelVerifyFile(m7m.c_str(), folder.c_str(), 1));
        const std::string text = readFile<std::string>(report);
        // The report names the written parts in attributes, with paths formed from the folder and
        // the container's base name: file.m7m gives file.p7m and file.tsr.
        EXPECT_NE(std::string::npos, text.find("pkcs7=\"" + folder + "/file.p7m\"")) << text;
        EXPECT_NE(std::string::npos, text.find("tsr=\"" + folder + "/file.tsr\""));
        const Bytes written = readFile<Bytes>(folder + "/file.p7m");
        // The envelope comes out as text if that was requested or if it already stood as Base64 in
        // the container. Only the binary container without the request yields the raw bytes.
        const bool asText = c.base64Parts || std::string(c.mode) == "base64";
        EXPECT_EQ(asText, written != envelope);
        EXPECT_EQ(envelope, asText ? decoded(folder + "/file.p7m") : written);
        // The time-stamp is decoded in all three cases, since it is written as Base64 text
        // whatever the mode or the switch.
        EXPECT_EQ(readFile<Bytes>(reply), decoded(folder + "/file.tsr"));
        if (c.base64Parts) {
            const std::string lines = readFile<std::string>(folder + "/file.p7m");
            // A line holds 64 characters, so its CR and LF sit at offsets 64 and 65; the last line
            // must end in CRLF too.
            EXPECT_EQ("\r\n", lines.substr(64, 2));
            EXPECT_EQ("\r\n", lines.substr(lines.size() - 2));
        }
    }
    // Time-stamped data holding the envelope: the first token and the envelope.
    const std::string maker = std::string(NEXA_SOURCE_DIR) + "/verifier/tests/tsd_maker.py";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directory(folder);
    // The container is placed in the output folder on purpose: its envelope part would be named
    // folder/in.p7m, which is the container's own path.
    const std::string tsd = folder + "/in.p7m";  // a name whose parts base is folder/in
    runOk({"/usr/bin/python3", maker, tsd, p("env.p7m"), "1", "2", p("tsa"), p("ts.cnf"),
           dir.path().string(), "inside"});
    // Read before verifying, so that the comparison below can detect a write to the container.
    const Bytes original = readFile<Bytes>(tsd);
    const Verdict v = verify(tsd, folder);
    EXPECT_EQ(1, v.result) << v.report;
    EXPECT_NE(std::string::npos, v.report.find("tsr=\"" + folder + "/in.tst\""));
    // The container holds two tokens, and in.tst must be the first of them.
    EXPECT_EQ(readFile<Bytes>(dir.file("token0.tst")), decoded(folder + "/in.tst"));
    // The envelope's part would be the verified file itself: it is left as it was.
    EXPECT_EQ(original, readFile<Bytes>(tsd));
    // The report must not name an envelope part, since none was written.
    EXPECT_EQ(std::string::npos, v.report.find("pkcs7="));
}

}  // namespace
