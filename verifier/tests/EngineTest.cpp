// The engine's C interface end to end: signed files made by openssl cms at test time over a PKI of
// openssl (root, intermediate, signer with nonRepudiation), verified by the engine and judged by
// `openssl cms -verify` as the oracle.
#include "verifier/ostrel.h"

#include "TestPki.h"
#include "testing/peerkit/launcher.h"
#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <vector>

using namespace peerkit;

namespace {

// Each bracketed section is chosen by name through issue()'s section argument, so a certificate's
// behaviour in a test follows from the section alone. signer_ext grants nonRepudiation, plain_ext
// grants only digitalSignature and so leads to status 5129, and odd_ext adds a critical extension
// under a private OID that leads to 5185. subjectKeyIdentifier in signer_ext is also what lets
// `openssl cms -keyid` name that signer.
constexpr const char* extensions =
    "[ca_ext]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
    "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n"
    "[signer_ext]\nbasicConstraints=CA:FALSE\nkeyUsage=critical,nonRepudiation\n"
    "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n"
    "[plain_ext]\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
    "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n"
    "[tsa_ext]\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,nonRepudiation\n"
    "extendedKeyUsage=critical,timeStamping\nsubjectKeyIdentifier=hash\n"
    "authorityKeyIdentifier=keyid\n"
    "[odd_ext]\nbasicConstraints=CA:FALSE\nkeyUsage=critical,nonRepudiation\n"
    "authorityKeyIdentifier=keyid\n1.3.6.1.4.1.99999.1=critical,ASN1:NULL\n"
    "[lookalike_ext]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
    "subjectKeyIdentifier=hash\n";

// Bundles what one verification gives back: the return value, the status code and the XML text. A
// KO signer still comes with result 1, so tests have to look at status and report to tell good
// from bad. Some tests fill it by hand as {1, 0, report} just to use count(), and there the first
// two numbers mean nothing.
struct Verdict {
    int result = 0;
    int status = 0;
    std::string report;

    // Plain text search, not XML parsing, so the needle has to match the report's exact spelling.
    // The search resumes one character after each hit, so overlapping hits would count twice: "aa"
    // is found 2 times in "aaa". The tags searched for here cannot overlap themselves.
    int count(const std::string& needle) const {
        int n = 0;
        for (size_t at = report.find(needle); at != std::string::npos;
             at = report.find(needle, at + 1))
            ++n;
        return n;
    }
    // Demands exactly n OK elements and no KO at all, so one failing signer or time-stamp among
    // several good ones makes it false. signersOk(0) would be true for a report without any status
    // element, which is why failure tests count the KO and OK elements themselves.
    bool signersOk(int n) const {
        return count("<status>OK</status>") == n && count("<status>KO</status>") == 0;
    }
};

// The certificates are made once for the suite and shared through static members, because
// generating RSA keys for each test would be slow. GoogleTest builds a new fixture object for each
// test, so dir is a separate folder per test. Tests should only read from the PKI folder and write
// to dir.
class EngineTest : public ::testing::Test {
protected:
    // The order matters: issue() needs ext.cnf and the .pem and .key of its CA on disk, so the
    // extensions come first, then the root, then the intermediate, then the certificates below it.
    static void SetUpTestSuite() {
        pki = new TempDir();
        const std::string d = pki->path().string() + "/";
        writeFile(d + "ext.cnf", extensions);
        selfSigned(d + "root", "/CN=Test Root/O=Nexa Test");
        issue(d + "int", "/CN=Test Intermediate/O=Nexa Test", d + "root", "ca_ext");
        issue(d + "signer", "/CN=Mario Rossi/O=Nexa Test/C=IT", d + "int", "signer_ext");
        issue(d + "plain", "/CN=Anna Bianchi/O=Nexa Test/C=IT", d + "int", "plain_ext");
        issue(d + "tsa", "/CN=Test TSA/O=Nexa Test", d + "int", "tsa_ext");
        issue(d + "odd", "/CN=Odd Extension/O=Nexa Test", d + "int", "odd_ext");
        // `openssl ts -reply` reads the next serial number from this file and updates it after
        // each reply, so the shared folder has to stay writable. The configuration names it by
        // absolute path, which keeps the command independent of the working directory.
        writeFile(d + "tsaserial", "01\n");
        writeFile(d + "tsa.cnf", "[tsa_config]\nserial = " + d +
                                     "tsaserial\nsigner_digest = sha256\n"
                                     "default_policy = 1.2.3.4.1\ndigests = sha256\n"
                                     "ess_cert_id_alg = sha256\n");
        // A CA of the same name as the trusted root, with another key.
        selfSigned(d + "fake", "/CN=Test Root/O=Nexa Test");
        // This second chain repeats the subjects of the real intermediate and signer word for
        // word. Only keys, signatures and serial numbers differ, so a check that compares names
        // alone would accept the forged signer.
        issue(d + "fakeint", "/CN=Test Intermediate/O=Nexa Test", d + "fake", "ca_ext");
        issue(d + "forged", "/CN=Mario Rossi/O=Nexa Test/C=IT", d + "fakeint", "signer_ext");
        // Root and intermediate together form the trust list for the engine and the -CAfile for
        // openssl, so both judge from the same anchors. The look-alike CAs are left out on
        // purpose. Signed files therefore need not carry the intermediate for their chain to be
        // built.
        writeFile(d + "ca.pem",
                  readFile<std::string>(d + "root.pem") + readFile<std::string>(d + "int.pem"));
        std::string document;
        auto rng = seededGenerator();
        // Random content makes its first 32 bytes practically unique inside a signed file, which a
        // later test relies on to find where the content starts.
        const Bytes random = randomBytes(rng, 6000);
        writeFile(d + "doc.bin", random);
    }
    static void TearDownTestSuite() {
        delete pki;
        pki = nullptr;
    }

    // One command makes both the key and the self-signed certificate, as base.key and base.pem.
    // -nodes leaves the key unencrypted so that later openssl runs do not stop to ask for a
    // passphrase. The 3650 days outlast the 365 given to the certificates issued below it.
    static void selfSigned(const std::string& base, const std::string& subject) {
        runOk({"openssl",  "req",
               "-x509",    "-newkey",
               "rsa:2048", "-nodes",
               "-keyout",  base + ".key",
               "-out",     base + ".pem",
               "-subj",    subject,
               "-days",    "3650",
               "-addext",  "keyUsage=critical,keyCertSign,cRLSign",
               "-addext",  "basicConstraints=critical,CA:TRUE",
               "-addext",  "subjectKeyIdentifier=hash"});
    }
    static void issue(const std::string& base, const std::string& subject, const std::string& ca,
                      const std::string& section) {
        // The request supplies only the subject and the new public key. The extensions are added
        // in the next step from ext.cnf, so the section passed in decides them.
        runOk({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", base + ".key", "-out",
               base + ".csr", "-subj", subject});
        // The counter runs on across all CAs, so no two certificates issued here share a serial:
        // "int" gets 4660, "signer" 4661 and so on up to "forged" with 4666. The number is passed
        // in decimal.
        runOk({"openssl", "x509", "-req", "-in", base + ".csr", "-CA", ca + ".pem", "-CAkey",
               ca + ".key", "-set_serial", std::to_string(nextSerial++), "-out", base + ".pem",
               "-days", "365", "-extfile", pki->file("ext.cnf"), "-extensions", section});
    }

    static std::string p(const std::string& name) { return pki->file(name); }

public:
    // Public because stamp() is a free function outside the fixture and cannot reach the protected
    // p().
    static std::string pkiFile(const std::string& name) { return pki->file(name); }

protected:
    // openssl cms -sign of doc.bin by the named signer with the extra options.
    std::string sign(const std::string& name, const std::string& signer,
                     const std::vector<std::string>& options, const std::string& input = "") {
        // -binary keeps openssl from converting line ends, so the digest covers the exact input
        // bytes. The options decide the rest: without -nodetach the signature is detached, and
        // without -outform openssl would write S/MIME, so callers pass a form. The signer's
        // certificate is embedded unless -nocerts is given. The output goes to the test's own
        // folder, where a repeated name overwrites the earlier file.
        std::vector<std::string> argv = {"openssl", "cms",
                                         "-sign",   "-binary",
                                         "-in",     input.empty() ? p("doc.bin") : input,
                                         "-signer", p(signer + ".pem"),
                                         "-inkey",  p(signer + ".key"),
                                         "-out",    dir.file(name)};
        argv.insert(argv.end(), options.begin(), options.end());
        runOk(argv);
        return dir.file(name);
    }

    // Runs one complete cycle: initialise, load the CA list, set the report path and the checks,
    // verify, then collect status and report. Settings live in the library and not in this object,
    // so each one these tests depend on is set again on each call. Revocation checks are off
    // because the certificates of this PKI name no CRL or OCSP address.
    Verdict verify(const std::string& file, const std::string& second = "") {
        ostrelInit(dir.path().c_str(), dir.path().c_str(), nullptr, 2);
        // The 1 means success, not the number of certificates: ca.pem holds two, and a list with
        // only one is also expected to return 1. EXPECT is used since ASSERT macros need a
        // function returning void.
        EXPECT_EQ(1, ostrelLoadCaList(p("ca.pem").c_str()));
        const std::string report = dir.file("output.xml");
        ostrelSetReportPath(report.c_str());
        ostrelSetCrlCheckPkcs7(0);
        ostrelSetCrlCheckTimeStamp(0);
        ostrelSetCaCrlCheck(0);
        ostrelSetOcspCheck(0);
        Verdict v;
        // The second argument has two uses. For attached envelopes tests pass the folder that
        // receives the extracted content, and for detached signatures or time-stamps the document
        // that was signed. An empty string is turned into a null pointer, meaning neither is
        // given.
        v.result = ostrelVerifyFile(file.c_str(), second.empty() ? nullptr : second.c_str(), 1);
        v.status = ostrelGetStatus();
        // The report can be read straight away because ostrelVerifyFile leaves a finished file,
        // unlike ostrelVerify, which needs ostrelFinish afterwards.
        v.report = readFile<std::string>(report);
        return v;
    }

    // The oracle: openssl verifies the file (detached: with the document).
    static bool opensslAccepts(const std::string& file, const std::string& form,
                               const std::string& detached = "") {
        // "-purpose any" switches off openssl's S/MIME purpose check, so the oracle judges digest,
        // signature and chain but not whether the key usage suits signing. Key usage verdicts such
        // as 5129 are therefore the engine's own and are not compared with openssl.
        std::vector<std::string> argv = {"openssl",  "cms", "-verify", "-binary",  "-inform",
                                         form,       "-in", file,      "-CAfile",  p("ca.pem"),
                                         "-purpose", "any", "-out",    "/dev/null"};
        // A detached signature has no content inside, so openssl needs the document here. With an
        // attached file the argument stays empty and the embedded content is used.
        if (!detached.empty()) {
            argv.push_back("-content");
            argv.push_back(detached);
        }
        return run(argv).status == 0;
    }

    static TempDir* pki;
    static int nextSerial;
    TempDir dir;
};

TempDir* EngineTest::pki = nullptr;
int EngineTest::nextSerial = 4660;

TEST_F(EngineTest, MakersFormsVerifyAndExtractTheContent) {
    // form is the -inform value for the oracle, and filetype is the text the engine's report must
    // contain for that envelope.
    struct Case {
        const char* name;
        std::vector<std::string> options;
        const char* form;
        const char* filetype;
    };
    // The cases change one thing at a time from the first. -stream makes openssl write indefinite
    // lengths and content in pieces, so a reader that expects one DER block would fail. PEM tests
    // the armoured form. -keyid identifies the signer by subject key identifier instead of issuer
    // and serial number, and this is the one the report calls "CMS file".
    const std::vector<Case> cases = {
        {"attached.p7m",
         {"-nodetach", "-cades", "-md", "sha256", "-outform", "DER"},
         "DER",
         "PKCS7 file"},
        {"stream.p7m",
         {"-nodetach", "-cades", "-md", "sha256", "-stream", "-outform", "DER"},
         "DER",
         "PKCS7 file"},
        {"pem.p7m",
         {"-nodetach", "-cades", "-md", "sha256", "-outform", "PEM"},
         "PEM",
         "PKCS7 file"},
        {"keyid.p7m",
         {"-nodetach", "-cades", "-md", "sha256", "-keyid", "-outform", "DER"},
         "DER",
         "CMS file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = sign(c.name, "signer", c.options);
        std::filesystem::create_directories(dir.file("out"));
        const Verdict v = verify(file, dir.file("out"));
        EXPECT_EQ(1, v.result);
        // -1 is the status of a verification without any error. The 1 above does not say that by
        // itself, since KO files return it too.
        EXPECT_EQ(-1, v.status);
        EXPECT_TRUE(v.signersOk(1)) << v.report;
        EXPECT_NE(std::string::npos, v.report.find(c.filetype));
        EXPECT_NE(std::string::npos, v.report.find("cadesCompliant=\"true\""));
        // The extracted file takes the envelope's name up to the dot: "attached.p7m" must appear
        // as out/attached. Comparing it with doc.bin byte for byte shows that content split up by
        // -stream is joined again correctly.
        EXPECT_EQ(readFile<Bytes>(p("doc.bin")),
                  readFile<Bytes>(dir.file(
                      "out/" + std::string(c.name).substr(0, std::string(c.name).find('.')))));
        EXPECT_TRUE(opensslAccepts(file, c.form));
    }
    // Bytes after the envelope (a CRLF some mailers add) are ignored, never extracted.
    const std::string crlf = dir.file("crlf.p7m");
    // Uses attached.p7m, which the first case of the loop above has left in dir, so this has to
    // come after the loop.
    writeFile(crlf, readFile<std::string>(dir.file("attached.p7m")) + "\r\n");
    const Verdict v = verify(crlf, dir.file("out"));
    EXPECT_TRUE(v.signersOk(1)) << v.report;
    EXPECT_EQ(readFile<Bytes>(p("doc.bin")), readFile<Bytes>(dir.file("out/crlf")));
}

// Base64 envelopes far longer than what the file type is told from (PEM armour, bare lines of 64
// and 76 characters, CRLF breaks) are still recognised and verified whole; a binary file of the
// same size is no envelope.
TEST_F(EngineTest, LongBase64EnvelopesAreRecognisedFromTheirStart) {
    const std::string big = dir.file("big.bin");
    std::string content;
    // Numbered lines are added until the text reaches at least 300000 bytes, so the content
    // differs throughout and a lost or repeated piece would change the digest.
    for (int i = 0; content.size() < 300000; ++i)
        content += "riga " + std::to_string(i) + " del documento\n";
    writeFile(big, content);
    const std::string pem = sign("big.pem.p7m", "signer",
                                 {"-nodetach", "-cades", "-md", "sha256", "-outform", "PEM"}, big);
    const std::string der = sign("big.der.p7m", "signer",
                                 {"-nodetach", "-cades", "-md", "sha256", "-outform", "DER"}, big);
    const std::string bare = dir.file("big.b64.p7m");
    const std::string crlf = dir.file("big.crlf.p7m");
    // `base64` output has no BEGIN and END lines, so the engine has to recognise the envelope from
    // the encoded bytes alone.
    writeFile(bare, runOk({"base64", "-w", "76", der}));
    // Turns each line feed into CR LF after encoding, so the 64 characters per line stay the same
    // and only the breaks grow by one byte.
    writeFile(crlf,
              std::regex_replace(runOk({"base64", "-w", "64", der}), std::regex("\n"), "\r\n"));
    for (const std::string& file : {pem, bare, crlf}) {
        SCOPED_TRACE(file);
        std::filesystem::create_directories(dir.file("out"));
        const Verdict v = verify(file, dir.file("out"));
        EXPECT_TRUE(v.signersOk(1)) << v.report;
        EXPECT_NE(std::string::npos, v.report.find("PKCS7 file"));
    }
    Bytes noise(300000);
    // A fixed seed yields the same noise on each run, so the test cannot fail now and then because
    // random bytes happen to resemble an envelope.
    std::mt19937 random(7);
    for (unsigned char& byte : noise)
        byte = static_cast<unsigned char>(random());
    writeFile(dir.file("noise.bin"), noise);
    EXPECT_NE(1, verify(dir.file("noise.bin"), dir.file("out")).result);
}

TEST_F(EngineTest, DetachedSignatureVerifiesTheGivenDocumentOnly) {
    // Leaving out -nodetach is what makes the signature detached: the file holds the digest of
    // doc.bin but not its bytes.
    const std::string file =
        sign("detached.p7s", "signer", {"-cades", "-md", "sha256", "-outform", "DER"});
    const Verdict good = verify(file, p("doc.bin"));
    EXPECT_TRUE(good.signersOk(1)) << good.report;
    EXPECT_TRUE(opensslAccepts(file, "DER", p("doc.bin")));
    Bytes other = readFile<Bytes>(p("doc.bin"));
    // Flips a single bit in one of the 6000 bytes, the smallest change a digest comparison has to
    // notice.
    other[100] ^= 1;
    writeFile(dir.file("other.bin"), other);
    const Verdict bad = verify(file, dir.file("other.bin"));
    // The signature itself covers the signed attributes, which are untouched, so it still holds.
    // What fails is the comparison of the digest in those attributes with that of the given
    // document, hence 5186 and not 5200.
    EXPECT_EQ(5186, bad.status);
    EXPECT_NE(std::string::npos, bad.report.find("Digest in authenticatedAttrs non corretto"));
    EXPECT_FALSE(opensslAccepts(file, "DER", dir.file("other.bin")));
}

TEST_F(EngineTest, DamagedOrForeignFilesAreKo) {
    const std::string good =
        sign("good.p7m", "signer", {"-nodetach", "-cades", "-md", "sha256", "-outform", "DER"});
    const Bytes bytes = readFile<Bytes>(good);
    const Bytes content = readFile<Bytes>(p("doc.bin"));
    // Offsets of a content byte and of the last signature byte.
    const size_t contentAt =
        std::search(bytes.begin(), bytes.end(), content.begin(), content.begin() + 32) -
        bytes.begin();
    // std::search returns the end iterator when nothing matches, which would make contentAt equal
    // to bytes.size(). Stopping here keeps the index below from running past the buffer.
    ASSERT_LT(contentAt, bytes.size());
    struct Case {
        const char* name;
        std::string file;
        int status;
        const char* message;
    };
    Bytes changedContent = bytes;
    // Changes the eleventh content byte while the stored digest and the signature stay as they
    // were, so the digest check must fail with 5186.
    changedContent[contentAt + 10] ^= 0x01;
    writeFile(dir.file("content.p7m"), changedContent);
    Bytes changedSignature = bytes;
    // With no unsigned attributes the signature value is the last element of the file. It is 256
    // bytes long for an RSA 2048 key, so the fifth byte from the end lies inside it. Content and
    // attributes stay intact, which leads to 5200.
    changedSignature[bytes.size() - 5] ^= 0x01;
    writeFile(dir.file("signature.p7m"), changedSignature);
    // Empties the list of signers but keeps the rest of the envelope. dump(force=True) re-encodes
    // the structure, so the outer lengths fit the shorter content and the file stays well formed;
    // the refusal then comes from the missing signers and not from broken encoding.
    runOk({"/usr/bin/python3", "-c",
           "import sys\nfrom asn1crypto import cms\n"
           "i = cms.ContentInfo.load(open(sys.argv[1], 'rb').read())\n"
           "i['content']['signer_infos'] = cms.SignerInfos([])\n"
           "open(sys.argv[2], 'wb').write(i.dump(force=True))\n",
           good, dir.file("nosigners.p7m")});
    // Building this list already runs the signing commands, so afterwards the files exist in dir
    // under the given names. Each case departs from a good file in one respect, which ties its
    // status to one cause. The forged case embeds its own intermediate, so just the trusted issuer
    // is missing and the result is 5130. A null message means that only the status is checked.
    const std::vector<Case> cases = {
        {"no signer infos", dir.file("nosigners.p7m"), 5124,
         "La busta PKCS#7 non contiene un SignedData"},
        {"unknown critical extension",
         sign("odd.p7m", "odd", {"-nodetach", "-cades", "-md", "sha256", "-outform", "DER"}), 5185,
         nullptr},
        {"content", dir.file("content.p7m"), 5186, "Digest in authenticatedAttrs non corretto"},
        {"signature", dir.file("signature.p7m"), 5200, "Firma non verificata"},
        {"nocerts",
         sign("nocerts.p7m", "signer",
              {"-nodetach", "-cades", "-md", "sha256", "-nocerts", "-outform", "DER"}),
         5125, "Certificato del Firmatario non trovato"},
        {"forged (look-alike CA)",
         sign("forged.p7m", "forged",
              {"-nodetach", "-cades", "-md", "sha256", "-certfile", p("fakeint.pem"), "-outform",
               "DER"}),
         5130, "Certificato di CA non trovato"},
        {"no nonRepudiation",
         sign("plain.p7m", "plain", {"-nodetach", "-cades", "-md", "sha256", "-outform", "DER"}),
         5129, "Chiave non abilitata alla firma"},
        {"no CAdES",
         sign("nocades.p7m", "signer", {"-nodetach", "-md", "sha256", "-outform", "DER"}), 5228,
         nullptr},
        {"SHA-1 on a current certificate",
         sign("sha1.p7m", "signer", {"-nodetach", "-cades", "-md", "sha1", "-outform", "DER"}),
         5223, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Verdict v = verify(c.file);
        // The engine has processed the file and reached a negative verdict, which is different
        // from the 0 returned for a file it cannot read or recognise.
        EXPECT_EQ(1, v.result);
        EXPECT_EQ(c.status, v.status);
        EXPECT_EQ(0, v.count("<status>OK</status>")) << v.report;
        EXPECT_GE(v.count("<status>KO</status>"), 1);
        if (c.message)
            EXPECT_NE(std::string::npos, v.report.find(c.message)) << v.report;
    }
    // These files were written above, the last two while the case list was built. They fail on
    // digest, signature or chain, which openssl checks as well.
    for (const char* oracleFails : {"content.p7m", "signature.p7m", "nocerts.p7m", "forged.p7m"})
        EXPECT_FALSE(opensslAccepts(dir.file(oracleFails), "DER")) << oracleFails;
}

// A CAdES-T file: the token of `openssl ts -reply` over the digest of `stamped`'s signature value,
// added to `signed`'s signer by asn1crypto.
std::string stamp(const TempDir& dir, const std::string& signedFile, const std::string& stamped,
                  const std::string& tsa, const std::string& out) {
    // The script is used twice: "digest" prints the hash of the signature value to be stamped, and
    // "attach" later inserts the token into the signed file.
    const std::string script = std::string(NEXA_SOURCE_DIR) + "/verifier/tests/cades_t.py";
    const std::string digest = firstWord(runOk({"/usr/bin/python3", script, "digest", stamped}));
    // -digest passes a ready-made hash, so openssl does not hash a file itself, and -sha256 has to
    // name the matching algorithm. -cert asks the time-stamp authority to include its certificate
    // in the token. The fixed names q.tsq and tok.der are overwritten by the next call, so each
    // token must be attached before stamping again.
    runOk({"openssl", "ts", "-query", "-digest", digest, "-sha256", "-cert", "-no_nonce", "-out",
           dir.file("q.tsq")});
    // -token_out writes the bare token without the surrounding response and its status, since the
    // attribute of a signed file holds only the token.
    runOk({"openssl", "ts", "-reply", "-config", EngineTest::pkiFile("tsa.cnf"), "-section",
           "tsa_config", "-queryfile", dir.file("q.tsq"), "-inkey",
           EngineTest::pkiFile(tsa + ".key"), "-signer", EngineTest::pkiFile(tsa + ".pem"),
           "-chain", EngineTest::pkiFile("int.pem"), "-token_out", "-out", dir.file("tok.der")});
    runOk({"/usr/bin/python3", script, "attach", signedFile, dir.file("tok.der"), dir.file(out)});
    return dir.file(out);
}

TEST_F(EngineTest, SignatureTimeStampsMustCoverTheSignatureAndVerify) {
    const std::vector<std::string> cades = {"-nodetach", "-cades",   "-md",
                                            "sha256",    "-outform", "DER"};
    const std::string plain = sign("plain.p7m", "signer", cades);
    // Signs ca.pem instead of doc.bin, which gives a different signature value. A token made for
    // this file is valid in itself but does not belong to `plain`.
    const std::string other = sign("other.p7m", "signer", cades, p("ca.pem"));
    const Verdict good = verify(stamp(dir, plain, plain, "tsa", "good.p7m"));
    EXPECT_EQ(-1, good.status) << good.report;
    // One OK belongs to the signer and the other to the time-stamp, so 2 is the full count for a
    // file with a single signer.
    EXPECT_EQ(2, good.count("<status>OK</status>")) << good.report;
    EXPECT_EQ(1, good.count("<genTime>"));
    EXPECT_TRUE(opensslAccepts(dir.file("good.p7m"), "DER"));
    struct Case {
        const char* name;
        std::string file;
    };
    Bytes broken = readFile<Bytes>(dir.file("good.p7m"));
    broken[broken.size() - 3] ^= 0x01;  // inside the token's signature value, the last element
    writeFile(dir.file("broken.p7m"), broken);
    // Two different faults: in the first the token is intact but covers the wrong signature, in
    // the second it covers the right one but its own signature is damaged. Stamping happens here
    // while the list is built.
    const std::vector<Case> cases = {
        {"token over another signature", stamp(dir, plain, other, "tsa", "wrong.p7m")},
        {"token signature changed", dir.file("broken.p7m")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Verdict v = verify(c.file);
        EXPECT_EQ(1, v.result);
        EXPECT_NE(-1, v.status);
        // A generation time from an invalid token must not appear in the report, or a reader could
        // take it for proven.
        EXPECT_EQ(0, v.count("<genTime>"));
        EXPECT_NE(std::string::npos, v.report.find("Marca Temporale non valida")) << v.report;
        // The signer itself stays KO whatever the token's fault.
        EXPECT_EQ(std::string::npos, v.report.rfind("<status>OK</status>\n</signer>"));
    }
}

TEST_F(EngineTest, TimeStampResponsesAndTokensCoverTheirDocument) {
    // -data lets openssl hash doc.bin itself. The same query serves both rounds of the loop, so
    // the response and the token answer the same request.
    runOk({"openssl", "ts", "-query", "-data", p("doc.bin"), "-sha256", "-cert", "-out",
           dir.file("d.tsq")});
    // The authority can deliver a full response, which wraps the token together with a status, or
    // the bare token. Both must give the same verdicts.
    for (const bool tokenOnly : {false, true}) {
        SCOPED_TRACE(tokenOnly ? "token" : "response");
        const std::string file = dir.file(tokenOnly ? "d.tst" : "d.tsr");
        std::vector<std::string> argv = {
            "openssl",    "ts",         "-reply",          "-config", p("tsa.cnf"), "-section",
            "tsa_config", "-queryfile", dir.file("d.tsq"), "-inkey",  p("tsa.key"), "-signer",
            p("tsa.pem"), "-chain",     p("int.pem"),      "-out",    file};
        if (tokenOnly)
            argv.push_back("-token_out");
        runOk(argv);
        const Verdict good = verify(file, p("doc.bin"));
        EXPECT_EQ(1, good.result);
        EXPECT_EQ(-1, good.status) << good.report;
        EXPECT_NE(std::string::npos, good.report.find("<genTime>"));
        EXPECT_EQ(0, good.count("<status>KO</status>"));
        std::vector<std::string> oracle = {"openssl",    "ts",         "-verify",   "-data",
                                           p("doc.bin"), "-in",        file,        "-CAfile",
                                           p("ca.pem"),  "-untrusted", p("tsa.pem")};
        // openssl expects a full response by default and needs this option to read a bare token.
        // Appending it at the end leaves the earlier positions unchanged, which the later
        // replacement by index depends on.
        if (tokenOnly)
            oracle.push_back("-token_in");
        EXPECT_EQ(0, run(oracle).status);
        // The time-stamp is intact but is presented with another file, so its digest does not
        // match.
        const Verdict other = verify(file, p("ca.pem"));
        EXPECT_EQ(5167, other.status);
        EXPECT_EQ(0, other.count("<genTime>"));
        EXPECT_NE(std::string::npos, other.report.find("Marca Temporale non valida"));
        // Index 4 is the argument after -data: 0 is openssl, 1 ts, 2 -verify, 3 -data. The oracle
        // is thus given the same wrong document as the engine.
        oracle[4] = p("ca.pem");
        EXPECT_NE(0, run(oracle).status);
        // A time-stamp holds only a hash of its document, so without the document nothing can be
        // compared, and that has its own status.
        const Verdict alone = verify(file);
        EXPECT_EQ(5193, alone.status);
    }
}

TEST_F(EngineTest, CounterSignaturesNestAndABrokenOneFailsTheSigner) {
    const std::string signedFile =
        sign("signed.p7m", "signer", {"-nodetach", "-cades", "-md", "sha256", "-outform", "DER"});
    const std::string script = std::string(NEXA_SOURCE_DIR) + "/verifier/tests/counter_sign.py";
    runOk({"/usr/bin/python3", script, signedFile, p("plain.pem"), p("plain.key"),
           dir.file("counter.p7m")});
    runOk({"/usr/bin/python3", script, signedFile, p("plain.pem"), p("plain.key"),
           dir.file("broken.p7m"), "broken"});
    // The counter-signer needs nonRepudiation like any signer: "plain" lacks it.
    const Verdict noUsage = verify(dir.file("counter.p7m"));
    EXPECT_EQ(5129, noUsage.status);
    // The same signer counter-signs its own signature. That is enough here, since the test is
    // about key usage, nesting and validity and not about who counter-signs.
    runOk({"/usr/bin/python3", script, signedFile, p("signer.pem"), p("signer.key"),
           dir.file("good.p7m")});
    const Verdict good = verify(dir.file("good.p7m"));
    EXPECT_EQ(-1, good.status) << good.report;
    EXPECT_TRUE(good.signersOk(2)) << good.report;
    const size_t signer = good.report.find("<signer");
    const size_t counter = good.report.find("<countersigner");
    // Compares text positions to show that the counter-signer stands inside the signer element. If
    // "<countersigner" were missing, its position would be npos, the largest value, and the second
    // comparison would fail.
    EXPECT_LT(signer, counter);
    EXPECT_LT(counter, good.report.find("</signer>"));
    EXPECT_TRUE(opensslAccepts(dir.file("good.p7m"), "DER"));
    runOk({"/usr/bin/python3", script, signedFile, p("signer.pem"), p("signer.key"),
           dir.file("broken.p7m"), "broken"});
    const Verdict broken = verify(dir.file("broken.p7m"));
    EXPECT_EQ(5200, broken.status);
    // The signer's own signature is unchanged, yet it must turn KO together with the
    // counter-signature. An OK next to a broken counter-signature would hide the fault.
    EXPECT_EQ(0, broken.count("<status>OK</status>")) << broken.report;
    EXPECT_EQ(2, broken.count("<status>KO</status>"));
}

TEST_F(EngineTest, ReportsCollectFilesUntilFinishAndAreWellFormed) {
    const std::string a =
        sign("a.p7m", "signer", {"-nodetach", "-cades", "-md", "sha256", "-outform", "DER"});
    ostrelInit(dir.path().c_str(), dir.path().c_str(), nullptr, 2);
    ASSERT_EQ(1, ostrelLoadCaList(p("ca.pem").c_str()));
    ostrelSetCrlCheckPkcs7(0);
    ostrelSetCaCrlCheck(0);
    ostrelSetReportPath(dir.file("two.xml").c_str());
    // ostrelVerify adds the file to a report that stays open, so several calls share one document
    // until ostrelFinish completes it.
    EXPECT_EQ(1, ostrelVerify(a.c_str(), nullptr, 0));
    // ext.cnf is plain text and no envelope, so the call returns 0. It still gets its own entry in
    // the report, which is why two signedData elements are expected below.
    EXPECT_EQ(0, ostrelVerify(p("ext.cnf").c_str(), nullptr, 0));
    EXPECT_EQ(1, ostrelFinish());
    // The first call has closed the report, so a second one finds nothing to finish and returns 0.
    EXPECT_EQ(0, ostrelFinish());
    const std::string report = readFile<std::string>(dir.file("two.xml"));
    // Only wraps the text for count(); the numbers are not results of a verification.
    const Verdict v{1, 0, report};
    EXPECT_EQ(1, v.count("<ostrel "));
    EXPECT_EQ(2, v.count("<signedData "));
    EXPECT_EQ('\n', report.back());
    EXPECT_EQ(0, run({"xmllint", "--noout", dir.file("two.xml")}).status);
    // A report that cannot be written fails the verification.
    ostrelSetReportPath(dir.file("missing/folder/r.xml").c_str());
    // The same file returned 1 above, so the 0 here comes from the report path, whose folders do
    // not exist.
    EXPECT_EQ(0, ostrelVerifyFile(a.c_str(), nullptr, 0));
    // The command-line driver prints the low byte of the result.
    const std::string driver = std::string(NEXA_BINARY_DIR) + "/testing/verifier/ostrel_driver";
    std::filesystem::create_directories(dir.file("d"));
    EXPECT_EQ("1", firstWord(runOk({driver, p("ca.pem"), dir.file("d"), a})));
    EXPECT_EQ(0, run({"xmllint", "--noout", dir.file("d/output.xml")}).status);
}

TEST_F(EngineTest, UntrustedRootIsCaNotFound) {
    const std::string file = sign(
        "untrusted.p7m", "forged",
        {"-nodetach", "-cades", "-md", "sha256", "-certfile", p("fakeint.pem"), "-outform", "DER"});
    ostrelInit(dir.path().c_str(), dir.path().c_str(), nullptr, 2);
    ASSERT_EQ(1, ostrelLoadCaList(p("int.pem").c_str()));
    // Only the intermediate is listed: its issuer, the root, is not.
    ostrelSetCrlCheckPkcs7(0);
    ostrelSetCaCrlCheck(0);
    ostrelSetReportPath(dir.file("r.xml").c_str());
    sign("signed.p7m", "signer", {"-nodetach", "-cades", "-md", "sha256", "-outform", "DER"});
    // The signature is sound and its direct issuer is listed, so the verification runs to its end
    // and returns 1. The refusal shows in the status: an intermediate in the list does not end the
    // chain, its root has to be there too.
    EXPECT_EQ(1, ostrelVerifyFile(dir.file("signed.p7m").c_str(), nullptr, 0));
    EXPECT_EQ(5130, ostrelGetStatus());
    EXPECT_NE(std::string::npos,
              readFile<std::string>(dir.file("r.xml")).find("Certificato di CA non trovato"));
}

TEST_F(EngineTest, NestedEnvelopesVerifyEveryLevel) {
    // Each envelope is the signed content of the next: `one` holds doc.bin, `two` holds `one`, and
    // `three` holds `two`.
    const std::string one =
        sign("one.p7m", "signer", {"-nodetach", "-cades", "-md", "sha256", "-outform", "DER"});
    const std::string two =
        sign("two.p7m", "signer", {"-nodetach", "-cades", "-md", "sha256", "-outform", "DER"}, one);
    const std::string three = sign(
        "three.p7m", "signer", {"-nodetach", "-cades", "-md", "sha256", "-outform", "DER"}, two);
    std::filesystem::create_directories(dir.file("out"));
    // In this mode the engine opens the levels by itself: all three signers appear in a single
    // signedData element and only the innermost document is extracted.
    const Verdict flat = verify(three, dir.file("out"));
    EXPECT_TRUE(flat.signersOk(3)) << flat.report;
    EXPECT_EQ(1, flat.count("<signedData"));
    EXPECT_EQ(readFile<Bytes>(p("doc.bin")), readFile<Bytes>(dir.file("out/three")));

    ostrelInit(dir.path().c_str(), dir.path().c_str(), nullptr, 2);
    ASSERT_EQ(1, ostrelLoadCaList(p("ca.pem").c_str()));
    ostrelSetCrlCheckPkcs7(0);
    ostrelSetCaCrlCheck(0);
    // With mode 2 each level gets a signedData element of its own and the envelopes in between are
    // written out too, numbered from the outside: three.sig1 is what `three` contained, namely
    // `two`, and three.sig2 is `one`.
    ostrelSetNestedSignatureMode(2);
    ostrelSetReportPath(dir.file("nested.xml").c_str());
    EXPECT_EQ(1, ostrelVerifyFile(three.c_str(), dir.file("out").c_str(), 1));
    const std::string nested = readFile<std::string>(dir.file("nested.xml"));
    const Verdict nestedVerdict{1, 0, nested};
    EXPECT_EQ(3, nestedVerdict.count("<signedData"));
    EXPECT_EQ(readFile<Bytes>(two), readFile<Bytes>(dir.file("out/three.sig1")));
    EXPECT_EQ(readFile<Bytes>(one), readFile<Bytes>(dir.file("out/three.sig2")));
    // The mode belongs to the library and verify() does not set it, so a 2 left behind could
    // change the results of tests that run later.
    ostrelSetNestedSignatureMode(1);
}

TEST_F(EngineTest, ShortDamagedAndUnknownFilesAreNeverOk) {
    const std::string good =
        sign("good.p7m", "signer", {"-nodetach", "-cades", "-md", "sha256", "-outform", "DER"});
    const Bytes bytes = readFile<Bytes>(good);
    const Bytes content = readFile<Bytes>(p("doc.bin"));
    std::filesystem::create_directories(dir.file("out"));
    // 127 bytes is one less than the shortest cut the loop below makes. The file begins like a
    // real envelope, but the engine must reject it as unreadable and not as an unknown format.
    writeFile(dir.file("short.p7m"), Bytes(bytes.begin(), bytes.begin() + 127));
    Verdict v = verify(dir.file("short.p7m"));
    EXPECT_EQ(0, v.result);
    EXPECT_NE(std::string::npos, v.report.find("Non e' possibile leggere il file"));
    writeFile(dir.file("text.txt"), std::string(300, 'x'));
    v = verify(dir.file("text.txt"));
    EXPECT_EQ(0, v.result);
    EXPECT_NE(std::string::npos, v.report.find("File di input con formato non conosciuto"));
    auto rng = seededGenerator();
    // Even rounds shorten the file and odd rounds change one byte. The shortened size lies between
    // 128 and one less than the original; for 8000 bytes it would be 128 plus a remainder of 0 to
    // 7871, so at most 7999. The changed byte is XORed with 1 to 255, and as 0 is excluded it
    // really differs.
    for (int i = 0; i < 40; ++i) {
        Bytes damaged = bytes;
        if (i % 2 == 0)
            damaged.resize(128 + rng() % (bytes.size() - 128));
        else
            damaged[rng() % bytes.size()] ^= uint8_t(1 + rng() % 255);
        writeFile(dir.file("damaged.p7m"), damaged);
        // Removes what the previous round extracted. Otherwise the comparison below could read an
        // old, correct file although the current round wrote nothing. Removing a file that is not
        // there does no harm.
        std::filesystem::remove(dir.file("out/damaged"));
        v = verify(dir.file("damaged.p7m"), dir.file("out"));
        // A change outside what the signature covers and what decides (the unsigned digest
        // algorithm list, where openssl fails for want of the named digest) may leave the signer
        // good: then the content it vouches for is the signed document itself.
        if (damaged != bytes && v.count("<status>OK</status>") != 0)
            EXPECT_EQ(content, readFile<Bytes>(dir.file("out/damaged"))) << i << "\n" << v.report;
    }
}

TEST(EngineNames, ExtractNameCutsTheFileName) {
    struct Case {
        const char* folder;
        const char* path;
        const char* expected;
    };
    // The cases pin down where the name is cut. Only the envelope's ending goes, so "doc.pdf.p7m"
    // keeps ".pdf"; stacked endings go together and upper case counts as well, so "a.P7M.tsd"
    // becomes "a"; dots in the folder are left alone. In the last case there is nothing to cut and
    // the output would be the input file itself, so null is expected.
    const std::vector<Case> cases = {
        {"/out", "/in/doc.pdf.p7m", "/out/doc.pdf"},
        {"/out", "a.P7M.tsd", "/out/a"},
        {"/out.d", "/in/doc.p7m", "/out.d/doc"},
        {"/in.x", "/in.x/doc.pdf.p7m", "/in.x/doc.pdf"},
        {"/in", "/in/doc", nullptr},
    };
    for (const Case& c : cases) {
        char* name = ostrelExtractName(c.folder, c.path);
        if (c.expected)
            EXPECT_STREQ(c.expected, name) << c.path;
        else
            EXPECT_EQ(nullptr, name) << c.path;
        // The name is allocated for the caller, who has to release it with free(). For the null
        // case free() does nothing.
        free(name);
    }
}

TEST_F(EngineTest, TrustedIssuerNeedsTheCasKey) {
    ostrelInit(dir.path().c_str(), dir.path().c_str(), nullptr, 2);
    ASSERT_EQ(1, ostrelLoadCaList(p("ca.pem").c_str()));
    // Converts a certificate of the PKI to DER, because the function under test takes raw DER
    // bytes and an int length, not a file name.
    auto der = [&](const std::string& name) {
        runOk({"openssl", "x509", "-in", p(name + ".pem"), "-outform", "DER", "-out",
               dir.file(name + ".der")});
        return readFile<Bytes>(dir.file(name + ".der"));
    };
    const Bytes signer = der("signer");
    const Bytes forged = der("forged");
    EXPECT_EQ(1, ostrelIsTrustedIssuer(signer.data(), int(signer.size())));
    // The forged certificate names the same issuer as the real one, but its signature was made
    // with the look-alike's key and so does not match the listed intermediate.
    EXPECT_EQ(0, ostrelIsTrustedIssuer(forged.data(), int(forged.size())));
}

TEST_F(EngineTest, FutureVerificationDateIsRefused) {
    ostrelInit(dir.path().c_str(), dir.path().c_str(), nullptr, 2);
    // The dates are in UTCTime form with two-digit years, where 00 to 49 stand for 2000 to 2049.
    // This is therefore the last second of 2049, while the next line gives the start of 2020.
    EXPECT_EQ(0, ostrelSetVerificationDate("491231235959Z"));
    EXPECT_EQ(1, ostrelSetVerificationDate("200101000000Z"));
    EXPECT_EQ(1, ostrelSetVerificationDate(nullptr));
}

}  // namespace

namespace {

// Revocation through CRLs of `openssl ca -gencrl` served by python3's http.server.
class EngineCrlTest : public ::testing::Test {
protected:
    // The steps depend on each other: the folder must exist before the server serves it, and the
    // server's port must be known before the CA is set up, because the address goes into the
    // certificates. All of this runs anew for each test, so a revocation in one test does not
    // reach another.
    EngineCrlTest() {
        std::filesystem::create_directories(dir.file("www"));
        server = std::make_unique<Peer>(std::vector<std::string>{
            "/usr/bin/python3", std::string(NEXA_SOURCE_DIR) + "/verifier/tests/crl_server.py",
            "{port}", dir.file("www"), dir.file("requests")});
        const std::string base = "http://127.0.0.1:" + std::to_string(server->port());
        ca = std::make_unique<TestCa>(dir, "crlca", base);
        // The temporary stream closes at the end of the statement, so the sections are fully on
        // disk before openssl reads the file. nr_ext and nr_nocdp differ only in the CRL address,
        // which separates a failed download from a missing address.
        std::ofstream(ca->config(), std::ios::app)
            << "[nr_ext]\nbasicConstraints = CA:FALSE\nkeyUsage = critical,nonRepudiation\n"
               "authorityKeyIdentifier = keyid\ncrlDistributionPoints = URI:"
            << base << "/crlca.crl\n"
            << "[nr_nocdp]\nbasicConstraints = CA:FALSE\nkeyUsage = critical,nonRepudiation\n"
               "authorityKeyIdentifier = keyid\n";
    }

    std::string signBy(const std::string& certificate) {
        // Replaces the four characters ".pem" at the end with ".key", so "Good.pem" leads to
        // "Good.key". The path passed in therefore has to end in a four-character extension.
        const std::string key = certificate.substr(0, certificate.size() - 4) + ".key";
        const std::string out = certificate + ".p7m";
        // The CA's configuration is signed simply because it is a file at hand. Its bytes are
        // embedded, so sections appended to it later do not affect the signed file.
        runOk({"openssl", "cms", "-sign", "-binary", "-nodetach", "-cades", "-md", "sha256", "-in",
               ca->config(), "-signer", certificate, "-inkey", key, "-outform", "DER", "-out",
               out});
        return out;
    }

    // Each verification in a test gets a folder of its own through `state`, so nothing the engine
    // stored there during an earlier one, such as a CRL, can influence the next. Unlike the other
    // fixture's helper, this one turns the CRL checks on.
    Verdict verify(const std::string& file, const std::string& state) {
        std::filesystem::create_directories(dir.file(state));
        ostrelInit(dir.file(state).c_str(), dir.file(state).c_str(), nullptr, 2);
        EXPECT_EQ(1, ostrelLoadCaList(ca->certificate().c_str()));
        ostrelSetReportPath(dir.file(state + "/output.xml").c_str());
        ostrelSetCrlCheckPkcs7(1);
        ostrelSetCrlCheckTimeStamp(1);
        ostrelSetCaCrlCheck(1);
        ostrelSetOcspCheck(0);
        Verdict v;
        v.result = ostrelVerifyFile(file.c_str(), nullptr, 0);
        v.status = ostrelGetStatus();
        v.report = readFile<std::string>(dir.file(state + "/output.xml"));
        return v;
    }

    bool opensslAcceptsWithCrl(const std::string& file) {
        // openssl takes CRLs from the same file as the trusted certificates, so both are joined
        // here. The PEM copy of the CRL must already exist, so makeCrl has to run before this is
        // called.
        writeFile(dir.file("oracle.pem"), readFile<std::string>(ca->certificate()) +
                                              readFile<std::string>(dir.file("www/crlca.crl.pem")));
        return run({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", file,
                    "-CAfile", dir.file("oracle.pem"), "-purpose", "any", "-crl_check", "-out",
                    "/dev/null"})
                   .status == 0;
    }

    // Members are destroyed in reverse order, so the CA and the server go before the folder they
    // use.
    TempDir dir;
    std::unique_ptr<Peer> server;
    std::unique_ptr<TestCa> ca;
};

TEST_F(EngineCrlTest, RevokedAndSuspendedSignersAreKoAndGoodOnesOk) {
    const std::string good = ca->issue("Good", "nr_ext");
    const std::string revoked = ca->issue("Revoked", "nr_ext");
    const std::string held = ca->issue("Held", "nr_ext");
    ca->revoke(revoked, {"-crl_reason", "keyCompromise"});
    ca->revoke(held, {"-crl_hold", "holdInstructionReject"});
    // The CRL is made after both revocations, since it lists only what the CA has recorded by
    // then.
    ca->makeCrl(dir.file("www/crlca.crl"));
    struct Case {
        std::string certificate;
        int status;
        const char* element;
        bool ok;
    };
    // A suspended certificate is reported apart from a revoked one, with its own status and date
    // element. For the good signer <crlThisUpdate> must be present, which shows that a CRL was
    // really consulted and not just skipped.
    const std::vector<Case> cases = {
        {good, -1, "<crlThisUpdate>", true},
        {revoked, 5128, "<crlRevocationDate>", false},
        {held, 5161, "<crlHoldDate>", false},
    };
    int state = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.certificate);
        const std::string file = signBy(c.certificate);
        const Verdict v = verify(file, "state" + std::to_string(state++));
        EXPECT_EQ(1, v.result);
        EXPECT_EQ(c.status, v.status);
        EXPECT_EQ(c.ok ? 1 : 0, v.count("<status>OK</status>")) << v.report;
        EXPECT_NE(std::string::npos, v.report.find(c.element)) << v.report;
        EXPECT_EQ(c.ok, opensslAcceptsWithCrl(file));
    }
}

TEST_F(EngineCrlTest, UnansweredCrlCheckIsKo) {
    const std::string good = ca->issue("Good", "nr_ext");
    const std::string file = signBy(good);
    // No CRL at the distribution point: the status is unknown, never OK.
    const Verdict v = verify(file, "down");
    EXPECT_EQ(5137, v.status);
    EXPECT_EQ(0, v.count("<status>OK</status>")) << v.report;
    EXPECT_NE(std::string::npos, v.report.find("Impossibile scaricare la CRL"));
    // A signer certificate without any distribution point cannot be checked either.
    const std::string bare = ca->issue("Bare", "nr_nocdp");
    const Verdict noPoint = verify(signBy(bare), "bare");
    EXPECT_EQ(5137, noPoint.status);
    EXPECT_EQ(0, noPoint.count("<status>OK</status>")) << noPoint.report;
}

TEST_F(EngineCrlTest, ExpiredSignerIsJudgedAtTheVerificationTime) {
    // The validity ended in 2021, so the certificate is already expired when the signature is
    // made.
    const std::string expired = ca->issue(
        "Expired", "nr_ext", {"-startdate", "20200101000000Z", "-enddate", "20210101000000Z"});
    // A current CRL is provided so that the signer does not fail for lack of revocation data,
    // which would give 5137 and hide the expiry.
    ca->makeCrl(dir.file("www/crlca.crl"));
    const std::string file = signBy(expired);
    const Verdict now = verify(file, "now");
    EXPECT_EQ(5127, now.status);
    EXPECT_EQ(0, now.count("<status>OK</status>")) << now.report;
    EXPECT_NE(std::string::npos, now.report.find("Certificato del Firmatario scaduto"));
    EXPECT_FALSE(opensslAcceptsWithCrl(file));
}

TEST_F(EngineCrlTest, RevokedIntermediateFailsItsSigners) {
    std::ofstream(ca->config(), std::ios::app)
        << "[sub_ca]\nbasicConstraints = critical,CA:TRUE\n"
           "keyUsage = critical,keyCertSign,cRLSign\nsubjectKeyIdentifier = hash\n"
           "authorityKeyIdentifier = keyid\ncrlDistributionPoints = URI:http://127.0.0.1:"
        << server->port() << "/crlca.crl\n";
    const std::string sub = ca->issue("Sub CA", "sub_ca");
    const std::string subKey = sub.substr(0, sub.size() - 4) + ".key";
    // The leaf names no CRL address. That is fine here, because the signer's own revocation check
    // stays off and only the CA above it is looked up.
    writeFile(dir.file("leaf.cnf"), std::string("[leaf]\nbasicConstraints = CA:FALSE\n"
                                                "keyUsage = critical,nonRepudiation\n"
                                                "authorityKeyIdentifier = keyid\n"));
    runOk({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", dir.file("leaf.key"),
           "-out", dir.file("leaf.csr"), "-subj", "/CN=Under Sub"});
    // Signed directly with the intermediate's key, because TestCa issues from its own CA and this
    // test needs one more level below it.
    runOk({"openssl", "x509", "-req", "-in", dir.file("leaf.csr"), "-CA", sub, "-CAkey", subKey,
           "-set_serial", "77", "-days", "30", "-extfile", dir.file("leaf.cnf"), "-extensions",
           "leaf", "-out", dir.file("leaf.pem")});
    const std::string file = dir.file("leaf.p7m");
    runOk({"openssl",   "cms",
           "-sign",     "-binary",
           "-nodetach", "-cades",
           "-md",       "sha256",
           "-in",       ca->config(),
           "-signer",   dir.file("leaf.pem"),
           "-inkey",    dir.file("leaf.key"),
           "-certfile", sub,
           "-outform",  "DER",
           "-out",      file});
    ca->makeCrl(dir.file("www/crlca.crl"));
    // The intermediate is listed as trusted and stays so in both runs. The second run thus shows
    // that being on the list does not protect a CA from being revoked.
    writeFile(dir.file("list.pem"),
              readFile<std::string>(ca->certificate()) + readFile<std::string>(sub));
    // Only the CA path is checked: the signer's own status check is off.
    auto check = [&](const std::string& state) {
        std::filesystem::create_directories(dir.file(state));
        ostrelInit(dir.file(state).c_str(), dir.file(state).c_str(), nullptr, 2);
        EXPECT_EQ(1, ostrelLoadCaList(dir.file("list.pem").c_str()));
        ostrelSetReportPath(dir.file(state + "/output.xml").c_str());
        ostrelSetCrlCheckPkcs7(0);
        ostrelSetCaCrlCheck(1);
        Verdict v;
        v.result = ostrelVerifyFile(file.c_str(), nullptr, 0);
        v.status = ostrelGetStatus();
        v.report = readFile<std::string>(dir.file(state + "/output.xml"));
        return v;
    };
    const Verdict before = check("before");
    EXPECT_EQ(-1, before.status) << before.report;
    EXPECT_TRUE(before.signersOk(1)) << before.report;
    // The new CRL replaces the one being served, and the check that follows uses a fresh folder.
    // The signed file and the trust list are the same as before, so the revocation alone explains
    // the change from -1 to 5134.
    ca->revoke(sub, {"-crl_reason", "cACompromise"});
    ca->makeCrl(dir.file("www/crlca.crl"));
    const Verdict after = check("after");
    EXPECT_EQ(5134, after.status);
    EXPECT_EQ(0, after.count("<status>OK</status>")) << after.report;
    EXPECT_NE(std::string::npos, after.report.find("<caCertRevoked>"));
    EXPECT_NE(std::string::npos, after.report.find("Certificato di CA revocato"));
}

TEST_F(EngineCrlTest, ExpiredCrlFailsTheSigner) {
    const std::string good = ca->issue("Good", "nr_ext");
    // "-crlsec 1" makes the CRL run out one second after it is issued. The pause of two seconds
    // further down makes sure that this moment has passed, although the signer itself is not
    // revoked.
    ca->makeCrl(dir.file("www/crlca.crl"), "crl_ext", {"-crlsec", "1"});
    const std::string file = signBy(good);
    sleep(2);
    const Verdict v = verify(file, "stale");
    EXPECT_EQ(5156, v.status) << v.report;
    EXPECT_EQ(0, v.count("<status>OK</status>")) << v.report;
    EXPECT_NE(std::string::npos,
              v.report.find("Almeno una delle CRL utilizzate nella verifica e' scaduta"));
}

TEST_F(EngineCrlTest, OcspAnswersDecideBeforeCrls) {
    // The port is picked before the responder starts, because its address must be written into the
    // certificates first. The responder later has to listen on this same port.
    const int port = freePort();
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    std::ofstream(ca->config(), std::ios::app)
        << "[ocsp_only]\nbasicConstraints = CA:FALSE\nkeyUsage = critical,nonRepudiation\n"
           "authorityKeyIdentifier = keyid\nauthorityInfoAccess = OCSP;URI:"
        << url << "\n";
    // These certificates carry an OCSP address but no CRL address, so an OK can only come from the
    // responder's answer.
    const std::string good = ca->issue("Good", "ocsp_only");
    const std::string revoked = ca->issue("Revoked", "ocsp_only");
    ca->revoke(revoked, {"-crl_reason", "keyCompromise"});
    const std::string goodFile = signBy(good);
    const std::string revokedFile = signBy(revoked);
    auto check = [&](const std::string& file, const std::string& state) {
        std::filesystem::create_directories(dir.file(state));
        ostrelInit(dir.file(state).c_str(), dir.file(state).c_str(), nullptr, 2);
        EXPECT_EQ(1, ostrelLoadCaList(ca->certificate().c_str()));
        ostrelSetReportPath(dir.file(state + "/output.xml").c_str());
        ostrelSetCrlCheckPkcs7(1);
        ostrelSetCaCrlCheck(1);
        ostrelSetOcspCheck(1);
        Verdict v;
        v.result = ostrelVerifyFile(file.c_str(), nullptr, 0);
        v.status = ostrelGetStatus();
        v.report = readFile<std::string>(dir.file(state + "/output.xml"));
        // OCSP checking is a setting of the library, so it is switched off again for whatever runs
        // next. Status and report have been read by then.
        ostrelSetOcspCheck(0);
        return v;
    };
    {
        // Started only after the certificates are issued and one is revoked, so the index it loads
        // already holds both. The CA signs the answers itself, and -nmin 10 gives them ten minutes
        // of validity. The callback tells when the port is open, so the first request does not
        // arrive too early.
        Peer responder(
            {"openssl", "ocsp", "-index", ca->index(), "-port", std::to_string(port), "-rsigner",
             ca->certificate(), "-rkey", ca->key(), "-CA", ca->certificate(), "-nmin", "10"},
            [port](int) { return listeningOnIpv6Any(port); });
        const Verdict ok = check(goodFile, "good");
        EXPECT_EQ(-1, ok.status) << ok.report;
        EXPECT_TRUE(ok.signersOk(1)) << ok.report;
        EXPECT_NE(std::string::npos, ok.report.find("<ocspThisUpdate>"));
        const Verdict ko = check(revokedFile, "revoked");
        EXPECT_EQ(5128, ko.status) << ko.report;
        EXPECT_EQ(0, ko.count("<status>OK</status>"));
        EXPECT_NE(std::string::npos, ko.report.find("<ocspRevocationDate>"));
    }
    // The responder is gone and the certificate names no CRL: never OK.
    const Verdict down = check(goodFile, "down");
    EXPECT_NE(-1, down.status);
    EXPECT_EQ(0, down.count("<status>OK</status>")) << down.report;
}

TEST_F(EngineCrlTest, TimeStampedSignerRevokedLaterStaysOk) {
    // The authority's certificate needs a CRL address too, because this fixture's verify() also
    // checks the revocation of time-stamp certificates.
    std::ofstream(ca->config(), std::ios::app)
        << "[tsa_crl]\nbasicConstraints = CA:FALSE\nkeyUsage = critical,digitalSignature\n"
           "extendedKeyUsage = critical,timeStamping\nauthorityKeyIdentifier = keyid\n"
           "crlDistributionPoints = URI:http://127.0.0.1:"
        << server->port() << "/crlca.crl\n";
    const std::string signer = ca->issue("Later Revoked", "nr_ext");
    const std::string tsa = ca->issue("TSA", "tsa_crl");
    const std::string tsaKey = tsa.substr(0, tsa.size() - 4) + ".key";
    const std::string file = signBy(signer);
    const std::string script = std::string(NEXA_SOURCE_DIR) + "/verifier/tests/cades_t.py";
    const std::string digest = firstWord(runOk({"/usr/bin/python3", script, "digest", file}));
    writeFile(dir.file("serial"), "01\n");
    writeFile(dir.file("tsa.cnf"), "[tsa_config]\nserial = " + dir.file("serial") +
                                       "\nsigner_digest = sha256\ndefault_policy = 1.2.3.4.1\n"
                                       "digests = sha256\ness_cert_id_alg = sha256\n");
    runOk({"openssl", "ts", "-query", "-digest", digest, "-sha256", "-cert", "-no_nonce", "-out",
           dir.file("q.tsq")});
    // No -chain is needed here: the authority is issued directly by the listed CA, without an
    // intermediate.
    runOk({"openssl", "ts", "-reply", "-config", dir.file("tsa.cnf"), "-section", "tsa_config",
           "-queryfile", dir.file("q.tsq"), "-inkey", tsaKey, "-signer", tsa, "-token_out", "-out",
           dir.file("tok.der")});
    const std::string stamped = dir.file("stamped.p7m");
    runOk({"/usr/bin/python3", script, "attach", file, dir.file("tok.der"), stamped});
    // Revoked after the time-stamp's genTime (second precision): the signature was made before.
    sleep(2);
    ca->revoke(signer, {"-crl_reason", "keyCompromise"});
    ca->makeCrl(dir.file("www/crlca.crl"));
    const Verdict stampedVerdict = verify(stamped, "stamped");
    // The status still names the revocation although the signer counts as good, so the status
    // alone does not decide. Both OK elements, for the signer and the time-stamp, have to be read
    // from the report.
    EXPECT_EQ(5128, stampedVerdict.status);
    EXPECT_EQ(2, stampedVerdict.count("<status>OK</status>")) << stampedVerdict.report;
    EXPECT_NE(std::string::npos, stampedVerdict.report.find("<crlRevocationDate>"));
    EXPECT_NE(std::string::npos, stampedVerdict.report.find("<genTime>"));
    // Without the time-stamp the same signer is judged now: KO.
    const Verdict plain = verify(file, "plain");
    // The same status as with the time-stamp; only the missing OK tells the two outcomes apart.
    EXPECT_EQ(5128, plain.status);
    EXPECT_EQ(0, plain.count("<status>OK</status>")) << plain.report;
}

}  // namespace
