// PDF signatures through the engine's C interface: files made by a python3 signer (incremental
// updates signed by `openssl cms -sign`) over classic and object-stream bases written by qpdf;
// `pdfsig` over an NSS database holding the test CA is the oracle. Attacks (appended bytes,
// changed bytes, a ByteRange past the file or skipping bytes) must never give an OK signer.
#include "verifier/ostrel.h"

#include "engineSetup.h"

#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

using namespace peerkit;

namespace {

// The search resumes one character after each match, so overlapping matches would count too: "aa"
// occurs twice in "aaa".
int count(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// Keys, certificates, the NSS database and the two base files are made once for the suite and live
// in pki. What a test writes goes to its own dir, so tests must leave the files under p()
// unchanged.
class PdfTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // This has to come first, because p() builds its paths from pki.
        pki = new TempDir();
        writeFile(p("ext.cnf"),
                  "[signer_ext]\nbasicConstraints=CA:FALSE\nkeyUsage=critical,nonRepudiation\n"
                  "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n");
        runOk({"openssl",  "req",
               "-x509",    "-newkey",
               "rsa:2048", "-nodes",
               "-keyout",  p("ca.key"),
               "-out",     p("ca.pem"),
               "-subj",    "/CN=Test Root",
               "-days",    "30",
               "-addext",  "keyUsage=critical,keyCertSign,cRLSign",
               "-addext",  "basicConstraints=critical,CA:TRUE",
               "-addext",  "subjectKeyIdentifier=hash"});
        // Distinct serials: NSS refuses two certificates of one issuer and serial.
        for (const auto& [name, serial] :
             {std::pair{"alice", "0x4321"}, std::pair{"bob", "0x4322"}}) {
            const std::string base = p(name);
            runOk({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", base + ".key",
                   "-out", base + ".csr", "-subj", std::string("/CN=") + name});
            runOk({"openssl", "x509", "-req", "-in", base + ".csr", "-CA", p("ca.pem"), "-CAkey",
                   p("ca.key"), "-set_serial", serial, "-out", base + ".pem", "-days", "30",
                   "-extfile", p("ext.cnf"), "-extensions", "signer_ext"});
        }
        // The NSS database is what pdfsig consults. The root is imported as a trusted CA, so
        // chains ending in it are accepted.
        std::filesystem::create_directory(p("nss"));
        runOk({"certutil", "-N", "-d", "sql:" + p("nss"), "--empty-password"});
        runOk({"certutil", "-A", "-d", "sql:" + p("nss"), "-n", "ca", "-t", "CT,C,C", "-i",
               p("ca.pem")});
        // pk12util imports a key from a PKCS#12 file, so alice's key and certificate are packed
        // first. The name "alice" becomes the nickname that -nick uses later. Bob's key is not
        // imported, as he signs from his PEM files.
        runOk({"openssl", "pkcs12", "-export", "-in", p("alice.pem"), "-inkey", p("alice.key"),
               "-name", "alice", "-passout", "pass:test", "-out", p("alice.p12")});
        runOk({"pk12util", "-i", p("alice.p12"), "-d", "sql:" + p("nss"), "-W", "test"});
        runOk({"/usr/bin/python3", script(), "base", p("classic.pdf")});
        // qpdf rewrites the classic file with object streams, so the same document is tested with
        // both kinds of cross-reference data.
        runOk({"qpdf", "--object-streams=generate", p("classic.pdf"), p("streams.pdf")});
    }
    static void TearDownTestSuite() {
        delete pki;
        pki = nullptr;
    }
    static std::string p(const std::string& name) { return pki->file(name); }
    static std::string script() {
        return std::string(NEXA_SOURCE_DIR) + "/verifier/tests/pdf_signer.py";
    }

    // in is a full path, while out is a name inside the test's directory. The full path of the
    // result is returned, so it can be passed in again to add a second signature. That one needs
    // another field value, as in the calls that pass "1".
    std::string sign(const std::string& in, const std::string& out, const std::string& who,
                     const std::string& field = "0",
                     const std::string& subFilter = "ETSI.CAdES.detached") {
        runOk({"/usr/bin/python3", script(), "sign", in, dir.file(out), p(who + ".pem"),
               p(who + ".key"), subFilter, field});
        return dir.file(out);
    }
    // run is used, not runOk, because pdfsig is also given damaged files. The answer is the number
    // of signatures it calls valid. -no-ocsp keeps revocation queries out of the verdict.
    static int pdfsigValid(const std::string& file) {
        const auto r = run({"pdfsig", "-nssdir", "sql:" + p("nss"), "-no-ocsp", file});
        return count(r.output, "Signature is Valid.");
    }
    // sha1Mode: the SHA-1 rules of 30 June 2011 (2 strong, the default; 0 off).
    std::string verify(const std::string& file, int* result = nullptr, int sha1Mode = 2) {
        // The engine is set up first, then the SHA-1 mode is chosen, then the file is verified.
        // The report is read into a string before returning, so a caller can keep it while
        // verifying again.
        const std::string report = dir.file("output.xml");
        setUpEngine(dir.path().string(), p("ca.pem"), report);
        ostrelSetSha1July2011Mode(sha1Mode);
        const std::string folder = dir.path().string();
        const int got = ostrelVerifyFile(file.c_str(), folder.c_str(), 1);
        if (result)
            *result = got;
        return readFile<std::string>(report);
    }

    static TempDir* pki;
    TempDir dir;
};

TempDir* PdfTest::pki = nullptr;

// Alice signs first and bob adds an update on top. Both files are checked, the first with one
// signer and the second with two, so the older signature must stay OK beneath the newer one.
TEST_F(PdfTest, SignaturesJudgedLikePdfsig) {
    for (const char* base : {"classic.pdf", "streams.pdf"}) {
        SCOPED_TRACE(base);
        const std::string once = sign(p(base), "once.pdf", "alice");
        const std::string twice = sign(once, "twice.pdf", "bob", "1");
        for (const auto& [file, signers] : {std::pair{once, 1}, std::pair{twice, 2}}) {
            // The oracle is asked first. If pdfsig disagrees, the test file itself is in doubt and
            // the test stops.
            ASSERT_EQ(signers, pdfsigValid(file));
            const std::string report = verify(file);
            EXPECT_NE(std::string::npos, report.find("filetype=\"PDF file\""));
            EXPECT_EQ(signers, count(report, "<status>OK</status>"));
            EXPECT_EQ(0, count(report, "<status>KO</status>"));
            // /M of each signature, as the python signer wrote it.
            EXPECT_EQ(signers, count(report, "<signingTime>20260101120000Z</signingTime>"));
            // The newest signature is reported first.
            EXPECT_LT(report.find(signers == 2 ? "<CN>bob</CN>" : "<CN>alice</CN>"),
                      report.find("<CN>alice</CN>") + (signers == 2 ? 0 : 1));
        }
        // The revision before the first signature is extracted through its "%%EOF".
        const Bytes extracted = readFile<Bytes>(dir.file("twice-EXTRACTED.pdf"));
        const Bytes original = readFile<Bytes>(p(base));
        // The original may be one byte longer, for the newline after its "%%EOF". An original of
        // 1000 bytes thus allows an extracted file of 999, and the bytes extracted must match its
        // beginning.
        ASSERT_LE(original.size(), extracted.size() + 1);
        EXPECT_TRUE(std::equal(extracted.begin(), extracted.end(), original.begin()));
    }
}

// adbe.pkcs7.detached signers (no CAdES attributes) are judged without the envelope rule.
TEST_F(PdfTest, Pkcs7DetachedSignature) {
    const std::string file =
        sign(p("classic.pdf"), "pkcs7.pdf", "alice", "0", "adbe.pkcs7.detached");
    ASSERT_EQ(1, pdfsigValid(file));
    const std::string report = verify(file);
    EXPECT_EQ(1, count(report, "<status>OK</status>"));
    EXPECT_EQ(0, count(report, "<status>KO</status>"));
}

// Signatures written by poppler itself.
TEST_F(PdfTest, PdfsigAddedSignature) {
    for (const char* base : {"classic.pdf", "streams.pdf"}) {
        SCOPED_TRACE(base);
        const std::string file = dir.file("poppler.pdf");
        // pdfsig finds the signing key in the NSS database by the nickname "alice", so this relies
        // on the PKCS#12 import of the suite setup.
        runOk({"pdfsig", "-nssdir", "sql:" + p("nss"), "-add-signature", "-nick", "alice", p(base),
               file});
        ASSERT_EQ(1, pdfsigValid(file));
        const std::string report = verify(file);
        EXPECT_EQ(1, count(report, "<status>OK</status>"));
        EXPECT_EQ(0, count(report, "<status>KO</status>"));
    }
}

// Signatures of the suite's own PAdES writer (pades_tool), signed by openssl cms -cades.
TEST_F(PdfTest, PadesWriterSignature) {
    const std::string tool = std::string(NEXA_BINARY_DIR) + "/pdf/tests/pades_tool";
    for (const char* base : {"classic.pdf", "streams.pdf"}) {
        SCOPED_TRACE(base);
        const std::string revised = dir.file("revised.pdf");
        const std::string toSign = dir.file("revised.tosign");
        const std::string signature = dir.file("revised.p7s");
        const std::string file = dir.file("pades.pdf");
        // The writer works in two steps around openssl. prepare writes the revised file and the
        // bytes to sign, openssl signs those bytes, and finish combines the revised file with the
        // signature.
        runOk({tool, "prepare", p(base), revised, toSign, "--invisible"});
        // -binary keeps openssl from translating line endings, which would change the signed
        // bytes. Without -nodetach the signature leaves the content out.
        runOk({"openssl", "cms", "-sign", "-binary", "-cades", "-md", "sha256", "-outform", "DER",
               "-signer", p("bob.pem"), "-inkey", p("bob.key"), "-in", toSign, "-out", signature});
        runOk({tool, "finish", revised, signature, file});
        ASSERT_EQ(1, pdfsigValid(file));
        const std::string report = verify(file);
        EXPECT_EQ(1, count(report, "<status>OK</status>"));
        EXPECT_EQ(0, count(report, "<status>KO</status>"));
    }
}

// adbe.pkcs7.sha1 signs the SHA-1 of the spans: valid for pdfsig; KO under the strong SHA-1 rule
// of 30 June 2011, OK with the rules off.
TEST_F(PdfTest, Pkcs7Sha1Signature) {
    const std::string file = sign(p("classic.pdf"), "sha1.pdf", "alice", "0", "adbe.pkcs7.sha1");
    ASSERT_EQ(1, pdfsigValid(file));
    // The default mode 2 applies the strong rule. The same file is then verified with mode 0, so
    // the difference in verdict comes from the rule and not from the signature.
    const std::string strong = verify(file);
    EXPECT_EQ(0, count(strong, "<status>OK</status>"));
    EXPECT_NE(std::string::npos, strong.find("apposta dopo il 30 giugno 2011"));
    const std::string off = verify(file, nullptr, 0);
    EXPECT_EQ(1, count(off, "<status>OK</status>"));
    EXPECT_EQ(0, count(off, "<status>KO</status>"));
    EXPECT_NE(std::string::npos, off.find("cadesCompliant=\"false\""));
}

// The revision before the first signature is never written through a link.
TEST_F(PdfTest, ExtractionRefusesLinks) {
    const std::string file = sign(p("classic.pdf"), "linked.pdf", "alice");
    const std::string victim = dir.file("victim.txt");
    writeFile(victim, "keep");
    // The extracted name is the input name with "-EXTRACTED" before the extension, so "linked.pdf"
    // leads to this link. If the engine followed it, the text "keep" would be overwritten.
    std::filesystem::create_symlink(victim, dir.file("linked-EXTRACTED.pdf"));
    const std::string report = verify(file);
    EXPECT_EQ("keep", readFile<std::string>(victim));
    EXPECT_NE(std::string::npos, report.find("Non e' possibile aprire il file di output"));
}

TEST_F(PdfTest, AttacksAreNeverOk) {
    const std::string signedFile = sign(p("classic.pdf"), "signed.pdf", "alice");
    const Bytes good = readFile<Bytes>(signedFile);
    const std::string text(good.begin(), good.end());
    // message is the text the report must contain. A null message marks the case where pdfsig too
    // must find no valid signature.
    struct Case {
        const char* name;
        Bytes bytes;
        const char* message;
    };
    std::vector<Case> cases;
    Bytes changed = good;
    // One flipped bit at offset 200, before the signature's /Contents, changes the digest of the
    // signed bytes.
    changed[200] ^= 1;
    cases.push_back({"changed byte in a range", changed, nullptr});
    Bytes appended = good;
    const std::string extra = "1 0 obj\n<< >>\nendobj\n";
    appended.insert(appended.end(), extra.begin(), extra.end());
    cases.push_back({"bytes after %%EOF", appended, "Firma calcolata solo su una parte"});
    // An unsigned update changing the page, appended as a revision of its own.
    Bytes updated = good;
    // Offsets are taken from the growing file: the new page object starts where the signed file
    // ended, and the new table follows it. /Prev is the last startxref value of the signed file,
    // so the update chains to it like a regular revision.
    const size_t object = updated.size();
    const std::string page =
        "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 900 900] >>\n"
        "endobj\n";
    updated.insert(updated.end(), page.begin(), page.end());
    const size_t xref = updated.size();
    const size_t prev = std::stoul(text.substr(text.rfind("startxref") + 10));
    char table[256];
    // The table has two sections, the free entry for object 0 and one entry that replaces object
    // 3. In the format "%%%%EOF" prints as "%%EOF".
    snprintf(table, sizeof table,
             "xref\n0 1\n0000000000 65535 f \n3 1\n%010zu 00000 n \ntrailer\n<< /Size 8 /Root 1 "
             "0 R /Prev %zu >>\nstartxref\n%zu\n%%%%EOF\n",
             object, prev, xref);
    updated.insert(updated.end(), table, table + strlen(table));
    cases.push_back({"unsigned update", updated, "Firma calcolata solo su una parte"});
    // A second range that skips the byte after the /Contents string.
    Bytes skipping = good;
    // "/ByteRange [" has 12 characters, so adding 11 lands on the bracket, which the pattern below
    // expects.
    const size_t open = text.find("/ByteRange [") + 11;
    unsigned long r[4] = {0, 0, 0, 0};
    sscanf(text.c_str() + open, "[%lu %lu %lu %lu]", &r[0], &r[1], &r[2], &r[3]);
    char skipped[64];
    // The second range starts one byte later and is one byte shorter, so its end does not move:
    // 5000 and 700 become 5001 and 699, both ending at 5700. The skipped byte is the sole gap
    // besides the /Contents string. Ten-digit padding lets the array be overwritten in place
    // without shifting offsets.
    snprintf(skipped, sizeof skipped, "[%010lu %010lu %010lu %010lu]", r[0], r[1], r[2] + 1,
             r[3] - 1);
    std::copy(skipped, skipped + strlen(skipped), skipping.begin() + long(open));
    cases.push_back({"ByteRange skipping a byte", skipping, "Firma calcolata solo su una parte"});
    Bytes range = good;
    const size_t at = text.find("/ByteRange [");
    // The last length, 9999999999, runs far past the file and does not fit in 32 bits. The array
    // is 45 characters long, like the one above, and is copied over the old one from the bracket
    // on.
    const std::string past = "[0000000000 0000000000 0000000000 9999999999]";
    std::copy(past.begin(), past.end(), range.begin() + long(at + 11));
    cases.push_back({"ByteRange past the end", range, "Firma calcolata solo su una parte"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dir.file("attack.pdf"), c.bytes);
        // The factor is 0 for cases with a message, so there pdfsig's count is left out of the
        // verdict. Those cases rest on the engine's report.
        EXPECT_EQ(0, pdfsigValid(dir.file("attack.pdf")) * (c.message ? 0 : 1));
        const std::string report = verify(dir.file("attack.pdf"));
        EXPECT_EQ(0, count(report, "<status>OK</status>"));
        if (c.message)
            EXPECT_NE(std::string::npos, report.find(c.message));
    }
}

TEST_F(PdfTest, StructureAndSignatureMissing) {
    const Bytes base = readFile<Bytes>(p("classic.pdf"));
    // Dropping the last 40 bytes removes the end of the file, where a PDF keeps startxref and
    // "%%EOF". The uncut base is well formed but unsigned, so it must give the other message.
    writeFile(dir.file("cut.pdf"), Bytes(base.begin(), base.begin() + long(base.size() - 40)));
    EXPECT_NE(std::string::npos, verify(dir.file("cut.pdf")).find("File non conforme"));
    EXPECT_NE(std::string::npos, verify(p("classic.pdf")).find("nessuna PDF Signature"));
}

TEST_F(PdfTest, EveryPrefixEndsCleanly) {
    const Bytes good = readFile<Bytes>(sign(p("streams.pdf"), "prefix.pdf", "alice"));
    // Lengths are sampled in steps of 211: 200, 411, 622 and so on, stopping short of the full
    // file. None of the cuts may give an OK, and a crash or an endless walk would show up here
    // too.
    for (size_t n = 200; n < good.size(); n += 211) {
        writeFile(dir.file("prefix-cut.pdf"), Bytes(good.begin(), good.begin() + long(n)));
        EXPECT_EQ(0, count(verify(dir.file("prefix-cut.pdf")), "<status>OK</status>")) << n;
    }
}

}  // namespace

// adbe.x509.rsa_sha1: a bare PKCS#1 signature over the SHA-1 of the spans, the certificate in
// /Cert; judged by `openssl dgst -sha1 -verify` over the same spans. Never CAdES-compliant: KO
// under the strong rules of 30 June 2011, OK with them off, also above an older CAdES signature.
TEST_F(PdfTest, X509RsaSha1Signature) {
    // Bob's signature is the older one and alice's is added in field "1", so her update comes last
    // in the file.
    const std::string cades = sign(p("classic.pdf"), "cades.pdf", "bob");
    const std::string file = sign(cades, "rsa.pdf", "alice", "1", "adbe.x509.rsa_sha1");
    const std::string bytes = readFile<std::string>(file);
    // Searching from the end finds the range of the newest signature, which is alice's.
    const size_t at = bytes.rfind("/ByteRange [");
    ASSERT_NE(std::string::npos, at);
    unsigned long r[4] = {0, 0, 0, 0};
    ASSERT_EQ(
        4, sscanf(bytes.c_str() + at, "/ByteRange [%lu %lu %lu %lu]", &r[0], &r[1], &r[2], &r[3]));
    // These are the signed bytes as openssl needs them: the first span from the start of the file,
    // then the second, with the /Contents string between them left out.
    writeFile(dir.file("spans.bin"), bytes.substr(0, r[1]) + bytes.substr(r[2], r[3]));
    std::string value;
    // The gap between the spans includes the angle brackets, hence the 1 and the 2. With spans
    // meeting the gap at 1000 and 1600, the 598 digits start at 1001.
    const std::string hex = bytes.substr(r[1] + 1, r[2] - r[1] - 2);
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        value += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    // 04 is the DER tag of an OCTET STRING. For the 256 bytes of an RSA-2048 signature the header
    // takes 4 bytes, so substr(4, 256) is the bare signature and drops any padding after it.
    ASSERT_EQ('\x04', value[0]);
    writeFile(dir.file("value.bin"), value.substr(4, 256));
    runOk({"openssl", "x509", "-in", p("alice.pem"), "-pubkey", "-noout", "-out",
           dir.file("alice.pub")});
    // The files are read when judge is called, so rewriting spans.bin below makes it judge the
    // changed bytes. run is used because a failure is expected there.
    const auto judge = [&] {
        return run({"openssl", "dgst", "-sha1", "-verify", dir.file("alice.pub"), "-signature",
                    dir.file("value.bin"), dir.file("spans.bin")})
                   .status == 0;
    };
    ASSERT_TRUE(judge());
    const std::string strong = verify(file);
    EXPECT_EQ(0, count(strong, "<status>OK</status>")) << strong;
    EXPECT_NE(std::string::npos, strong.find("apposta dopo il 30 giugno 2011"));
    const std::string off = verify(file, nullptr, 0);
    // Both signers must be OK here: alice's bare RSA signature and bob's CAdES one beneath it.
    EXPECT_EQ(2, count(off, "<status>OK</status>")) << off;
    EXPECT_EQ(0, count(off, "<status>KO</status>"));
    EXPECT_NE(std::string::npos, off.find("cadesCompliant=\"false\""));
    // This object identifier is SHA-1.
    EXPECT_NE(std::string::npos, off.find("<digestAlgorithm>1.3.14.3.2.26</digestAlgorithm>"));
    EXPECT_NE(std::string::npos, off.find("<signingTime>20260101120000Z</signingTime>"));
    EXPECT_LT(off.find("<CN>alice</CN>"), off.find("<CN>bob</CN>")) << off;
    // One byte changed inside the signed spans: openssl and the engine both refuse it.
    std::string changed = bytes;
    // The byte lies in the second span, after alice's /Contents and so within her update. Bob's
    // older revision ends before it.
    changed[r[2] + 2] ^= 1;
    writeFile(dir.file("changed.pdf"), changed);
    writeFile(dir.file("spans.bin"), changed.substr(0, r[1]) + changed.substr(r[2], r[3]));
    EXPECT_FALSE(judge());
    const std::string refused = verify(dir.file("changed.pdf"), nullptr, 0);
    // Signers are reported newest first, so the text before bob's name holds alice's verdict. The
    // count stops there because bob's signature does not cover the changed byte.
    EXPECT_EQ(0, count(refused.substr(0, refused.find("<CN>bob</CN>")), "<status>OK</status>"))
        << refused;
    EXPECT_NE(std::string::npos, refused.find("Firma non verificata")) << refused;
}
