// CAdES envelopes signed by softhsm2's keys, judged by openssl cms -verify (and cmp for the
// content), openssl asn1parse, asn1crypto for the layout and openssl pkeyutl for a
// counter-signature.
#include "SigningTestSupport.h"
#include "cvCrypto.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <set>

namespace {

using Bytes = std::vector<unsigned char>;

// These are compared as text with what the peer script prints, so they must stay in dotted form.
constexpr const char* data = "1.2.840.113549.1.7.1";
constexpr const char* contentType = "1.2.840.113549.1.9.3";
constexpr const char* signingTime = "1.2.840.113549.1.9.5";
constexpr const char* messageDigest = "1.2.840.113549.1.9.4";
constexpr const char* signingCertificateV2 = "1.2.840.113549.1.9.16.2.47";

// googletest builds a new fixture for each test, so each starts with its own SigningToken and with
// signer 51 already added. A test signs through an OpenSession that it opens itself, then hands
// the written envelope to openssl or to the peer script, so the library never judges its own
// output.
class CadesTest : public testing::Test {
protected:
    void SetUp() override { signer = token.addSigner("51"); }

    std::string file(const std::string& name) const { return token.file(name); }

    std::string document(const std::string& name, const std::string& bytes) const {
        return token.document(name, bytes);
    }

    // openssl cms -verify of a DER envelope against the test CA, with the further options;
    // the verified content goes to the file named out.
    peerkit::ProgramResult verify(const std::string& envelope, const std::string& out,
                                  const std::vector<std::string>& options = {}) const {
        // -binary stops openssl from translating line ends; without it the byte-for-byte
        // comparison of the CRLF document would not be meaningful.
        std::vector<std::string> argv = {
            "openssl", "cms", "-verify", "-binary", "-inform",
            "DER",     "-in", envelope,  "-CAfile", token.caCertificate(),
            "-out",    out};
        argv.insert(argv.end(), options.begin(), options.end());
        return peerkit::run(argv);
    }

    // The signers' certificates openssl writes once it has verified every signer.
    size_t verifiedSigners(const std::string& envelope,
                           const std::vector<std::string>& options = {}) const {
        // openssl writes the signers' certificates to the file given with -signer. That file is
        // read only after a status of 0, because one from an earlier call in the same test may
        // still be there. A failed verification counts as 0 signers.
        std::vector<std::string> withSigners = options;
        withSigners.insert(withSigners.end(), {"-signer", file("signers.pem")});
        if (verify(envelope, file("verified"), withSigners).status != 0)
            return 0;
        const std::string certificates = peerkit::readFile<std::string>(file("signers.pem"));
        size_t count = 0;
        // The step of one moves past the match just found, otherwise the search would find it
        // again for ever.
        for (size_t at = 0; (at = certificates.find("BEGIN CERTIFICATE", at)) != std::string::npos;
             ++at)
            ++count;
        return count;
    }

    // Each line of the script is a name, a space and a value; the split is at the first space, so
    // a value may hold further spaces. The certificate facts are always judged against signer 51,
    // whichever id signed the envelope.
    std::map<std::string, std::string> layout(const std::string& envelope,
                                              const std::string& documentPath) const {
        std::map<std::string, std::string> facts;
        for (const std::string& line :
             linesOf(peerScript({"layout", envelope, signer.certificate, documentPath}))) {
            const size_t space = line.find(' ');
            facts[line.substr(0, space)] = line.substr(space + 1);
        }
        return facts;
    }

    // Gives back the library's result, 0 for success. The id is written in hexadecimal and passed
    // as bytes with a length: "51" becomes the single byte 0x51.
    int sign(const std::string& documentPath, const std::string& envelope,
             const std::string& idHex = "51") const {
        const Bytes id = hexBytes(idHex);
        return cvSignFile(id.data(), id.size(), documentPath.c_str(), envelope.c_str());
    }

    // Compared before and after a refused or failed call, the set shows both a new target and a
    // temporary file left behind in the token's folder.
    std::set<std::string> folderNames() const {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(token.dir().path()))
            names.insert(entry.path().filename().string());
        return names;
    }

    SigningToken token;
    SignerFiles signer;
};

// Joins the identifiers with commas in the order given, so comparing the result with signedAttrs
// checks the order of the attributes as well as their presence.
std::string attributes(std::initializer_list<const char*> types) {
    std::string list;
    for (const char* type : types)
        list += (list.empty() ? "" : ",") + std::string(type);
    return list;
}

}  // namespace

// The three documents cover a content that is present but has length 0, line ends that must not be
// translated, and arbitrary bytes. The 100000 random bytes are 0x186A0, so their DER length takes
// three octets.
TEST_F(CadesTest, AttachedEnvelopesVerifyAndCarryTheDocumentByteForByte) {
    std::mt19937_64 rng = peerkit::seededGenerator();
    const std::pair<std::string, std::string> documents[] = {
        {"empty", ""},
        {"crlf", "riga uno\r\nriga due\r\n\r\n"},
        {"random", peerkit::randomBytes<std::string>(rng, 100000)},
    };
    OpenSession session;
    for (const auto& [name, bytes] : documents) {
        SCOPED_TRACE(name);
        const std::string path = document(name, bytes);
        const std::string envelope = path + ".p7m";
        ASSERT_EQ(sign(path, envelope), 0) << cvGetErrorText();
        const peerkit::ProgramResult verified = verify(envelope, file("content"));
        EXPECT_EQ(verified.status, 0);
        EXPECT_EQ(peerkit::run({"cmp", path, file("content")}).status, 0);
        std::map<std::string, std::string> facts = layout(envelope, path);
        // 0500 is the DER encoding of NULL: the signer's algorithms are expected with it, the
        // entry in digestAlgorithms with nothing after the slash. A signature of 256 octets is
        // that of a 2048-bit RSA key.
        const std::map<std::string, std::string> expected = {
            {"contentType", "1.2.840.113549.1.7.2"},
            {"version", "v1"},
            {"digestAlgorithms", "2.16.840.1.101.3.4.2.1/"},
            {"eContentType", data},
            {"eContentLength", std::to_string(bytes.size())},
            {"eContentPrimitive", "True"},
            {"certificates", "1"},
            {"certificateIsSigner", "True"},
            {"crls", "False"},
            {"signers", "1"},
            {"signerVersion", "v1"},
            {"sid", "issuer_and_serial_number"},
            {"sidMatches", "True"},
            {"digestAlgorithm", "2.16.840.1.101.3.4.2.1/0500"},
            {"signatureAlgorithm", "1.2.840.113549.1.1.1/0500"},
            {"signatureLength", "256"},
            {"unsignedAttrs", "False"},
            {"signedAttrs",
             attributes({contentType, signingTime, messageDigest, signingCertificateV2})},
            {"contentTypeValue", data},
            {"essCertIds", "1"},
            {"hashAlgorithmOmitted", "True"},
            {"certHashMatches", "True"},
            {"issuerSerialMatches", "True"},
        };
        // Indexing the map gives an empty string for a name the script did not print, so a missing
        // fact shows up as a mismatch under its name.
        for (const auto& [name, value] : expected)
            EXPECT_EQ(facts[name], value) << name;
        // Tag and length of the first three attributes, which DER sorts by their encoding. Each
        // starts with an 11-octet identifier: the content type adds 13 (24 = 0x18), the
        // 13-character time adds 17 (28 = 0x1c) and the 32-octet digest adds 36 (47 = 0x2f).
        EXPECT_EQ(facts["attributeHeads"].substr(0, 14), "3018,301c,302f");
        EXPECT_EQ(facts["messageDigest"], facts["documentDigest"]);
        // asn1parse prints l=inf for an indefinite length, which BER allows and DER does not.
        const std::string parsed =
            peer({"openssl", "asn1parse", "-i", "-inform", "DER", "-in", envelope});
        EXPECT_EQ(parsed.find("l=inf"), std::string::npos) << "every length is definite";
    }
}

TEST_F(CadesTest, SignerIdsAreBytesOfAnyLength) {
    // A lone zero byte, a zero in the middle, 40 bytes, and 32 bytes that start with zero. An id
    // handled as a C string would be cut at the zero, so the length has to travel with it.
    const std::string ids[] = {"00", "0a00ff", std::string(80, 'c'), "00" + std::string(62, 'e')};
    const std::string path = document("document.txt", "documento\n");
    for (const std::string& id : ids)
        token.addSigner(id, {}, 2048, token.key(2048, 50));
    OpenSession session;
    for (const std::string& id : ids) {
        SCOPED_TRACE(id);
        ASSERT_EQ(sign(path, path + ".p7m", id), 0) << cvGetErrorText();
        size_t n = 0;
        // The id the library holds after signing is compared in hexadecimal and with its own
        // length, since it may contain zero bytes.
        const unsigned char* kept = cvGetSignerCKAID(&n);
        EXPECT_EQ(peerkit::hex(std::string(reinterpret_cast<const char*>(kept), n)), id);
        EXPECT_EQ(verify(path + ".p7m", file("content")).status, 0);
    }
}

TEST_F(CadesTest, DetachedEnvelopesHoldTheDigestWithoutSigningTime) {
    const std::string path = document("document.pdf", "%PDF-1.4\n% byte per byte\r\n");
    const std::string envelope = path + ".p7s";
    OpenSession session;
    const Bytes id = hexBytes("51");
    ASSERT_EQ(cvSignFileDetached(id.data(), id.size(), path.c_str(), envelope.c_str()), 0)
        << cvGetErrorText();
    // The envelope does not contain the document, so openssl has to be given it with -content to
    // check the digest.
    EXPECT_EQ(verifiedSigners(envelope, {"-content", path}), 1u);
    std::map<std::string, std::string> facts = layout(envelope, path);
    EXPECT_EQ(facts["eContentPresent"], "False");
    // Signing time is the one attribute that differs from an attached envelope; the other three
    // keep their order.
    EXPECT_EQ(facts["signedAttrs"], attributes({contentType, messageDigest, signingCertificateV2}));
    EXPECT_EQ(facts["messageDigest"], facts["documentDigest"]);
    // The next attached signature has its signing time again.
    ASSERT_EQ(sign(path, envelope + ".p7m"), 0);
    EXPECT_EQ(layout(envelope + ".p7m", path)["signedAttrs"],
              attributes({contentType, signingTime, messageDigest, signingCertificateV2}));
}

TEST_F(CadesTest, AQuarterGigabyteDocumentIsCarriedWhole) {
    const std::string path = file("large.bin");
    // 256 blocks of 1 MiB are 268435456 octets, 0x10000000, so the content's length needs four
    // octets. dd and cmp work on the files, which keeps the document out of the test's own memory.
    peer({"dd", "if=/dev/urandom", "of=" + path, "bs=1M", "count=256", "status=none"});
    const std::string envelope = path + ".p7m";
    OpenSession session;
    ASSERT_EQ(sign(path, envelope), 0) << cvGetErrorText();
    EXPECT_EQ(verify(envelope, file("content")).status, 0);
    EXPECT_EQ(peerkit::run({"cmp", path, file("content")}).status, 0);
}

TEST_F(CadesTest, AStoredSigningTimeMakesRunsByteIdentical) {
    const std::string path = document("document.txt", "sempre lo stesso documento\n");
    OpenSession session;
    // The stored time has no effect on the comparison until the switch on the next line selects
    // it. With the time fixed, nothing in the signed attributes changes between the runs, and an
    // RSA signature with PKCS #1 v1.5 padding is the same for the same input.
    ASSERT_EQ(cvSetSigningTime("250102030405Z"), 0);
    cvSetUseSigningTime(1);
    ASSERT_EQ(sign(path, file("first.p7m")), 0);
    ASSERT_EQ(sign(path, file("second.p7m")), 0);
    // Switched off again so that later signatures do not use the stored time.
    cvSetUseSigningTime(0);
    EXPECT_EQ(peerkit::readFile<std::string>(file("first.p7m")),
              peerkit::readFile<std::string>(file("second.p7m")));
    EXPECT_EQ(layout(file("first.p7m"), path)["signingTime"], "250102030405Z");
    EXPECT_EQ(verify(file("first.p7m"), file("content")).status, 0);
    // The accepted form is two digits each for year, month, day, hour, minute and second, then Z.
    // The refused texts lack the seconds, lack the Z, have a four-digit year, have a letter in
    // place of a digit, and go on after the Z.
    for (const char* text :
         {"2501020304Z", "250102030405", "20250102030405Z", "25010203040aZ", "250102030405Z0"})
        EXPECT_EQ(cvSetSigningTime(text), -1) << text;
}

// Adds signer 52 to envelopes made by the library and by openssl, attached and detached, in DER
// and in Base64, and then asks openssl to verify both signers of each.
TEST_F(CadesTest, FurtherSignersVerifyBesideTheFirst) {
    token.addSigner("52");
    const std::string path = document("document.txt", "firmato da due\r\n");
    const Bytes second = hexBytes("52");
    OpenSession session;
    struct Case {
        std::string name;
        std::string envelope;
        bool detached;
    };
    std::vector<Case> cases;
    ASSERT_EQ(sign(path, file("ours.p7m")), 0);
    cases.push_back({"attached by us", file("ours.p7m"), false});
    // The copy is taken while ours.p7m still has one signer; the loop below adds the second one to
    // that file in place.
    peer({"openssl", "base64", "-e", "-in", file("ours.p7m"), "-out", file("ours.b64")});
    cases.push_back({"attached in Base64", file("ours.b64"), false});
    const Bytes first = hexBytes("51");
    ASSERT_EQ(
        cvSignFileDetached(first.data(), first.size(), path.c_str(), file("ours.p7s").c_str()), 0);
    cases.push_back({"detached by us", file("ours.p7s"), true});
    peer({"openssl", "cms", "-sign", "-binary", "-nodetach", "-md", "sha256", "-in", path,
          "-signer", signer.certificatePem, "-inkey", signer.key, "-outform", "DER", "-out",
          file("theirs.p7m")});
    cases.push_back({"attached by openssl", file("theirs.p7m"), false});
    peer({"openssl", "cms", "-sign", "-binary", "-md", "sha256", "-in", path, "-signer",
          signer.certificatePem, "-inkey", signer.key, "-outform", "PEM", "-out",
          file("theirs.pem")});
    // The PEM armour taken off leaves the Base64 lines.
    const std::string pem = peerkit::readFile<std::string>(file("theirs.pem"));
    // Keeps what lies between the first line end and the closing line: "-----BEGIN CMS-----",
    // "MII...", "-----END CMS-----" on three lines leaves "MII..." and its line end.
    const size_t begin = pem.find('\n') + 1;
    peerkit::writeFile(file("theirs.b64"), pem.substr(begin, pem.find("-----END") - begin));
    cases.push_back({"detached by openssl in Base64", file("theirs.b64"), true});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // For a detached envelope the document's path is passed as well, because the new signer's
        // digest cannot be computed from the envelope alone.
        const int result = c.detached
                               ? cvAddSignerDetached(second.data(), second.size(),
                                                     c.envelope.c_str(), path.c_str())
                               : cvAddSigner(second.data(), second.size(), c.envelope.c_str());
        ASSERT_EQ(result, 0) << cvGetErrorText();
        const std::vector<std::string> options =
            c.detached ? std::vector<std::string>{"-content", path} : std::vector<std::string>{};
        // The verification reads DER, so the envelopes that came in as Base64 must have been
        // written back as DER.
        EXPECT_EQ(verifiedSigners(c.envelope, options), 2u);
    }
}

TEST_F(CadesTest, ACounterSignatureSignsTheSignersSignature) {
    const SignerFiles countersigner = token.addSigner("53");
    const std::string path = document("document.txt", "controfirmato\n");
    const std::string envelope = path + ".p7m";
    OpenSession session;
    ASSERT_EQ(sign(path, envelope), 0);
    const Bytes own = fileBytes(countersigner.certificate);
    // The signer to be countersigned is named by its certificate, here as PEM text; the last call
    // of the test names it by the DER bytes.
    const std::string target = peerkit::readFile<std::string>(signer.certificatePem);
    const Bytes id = hexBytes("53");
    ASSERT_EQ(
        cvAddCounterSignLite(own.data(), own.size(), id.data(), id.size(), envelope.c_str(),
                             reinterpret_cast<const unsigned char*>(target.data()), target.size()),
        0)
        << cvGetErrorText();
    // The script also writes the countersigner's signed attributes and signature value to the two
    // files named here, for the check with pkeyutl below.
    std::map<std::string, std::string> facts;
    for (const std::string& line : linesOf(peerScript(
             {"countersignature", envelope, file("attributes.der"), file("signature.bin")})))
        facts[line.substr(0, line.find(' '))] = line.substr(line.find(' ') + 1);
    // A counter-signature covers the octets of the other signer's signature value, not the
    // document.
    EXPECT_EQ(facts["messageDigest"], facts["targetSignatureDigest"]);
    // CMS forbids the content-type attribute in a counter-signature, so the list starts with the
    // signing time.
    EXPECT_EQ(facts["counterAttrs"],
              attributes({signingTime, messageDigest, signingCertificateV2}));
    // 0x31 is the tag of a SET. CMS signs the attributes under this tag, although inside the
    // envelope they carry a context tag instead, so the exported file must begin with it for the
    // signature to match.
    EXPECT_EQ(peerkit::readFile<std::string>(file("attributes.der")).substr(0, 1), "\x31");
    // pkeyutl checks a signature against a digest that is already computed, so the attributes are
    // hashed in a step of their own.
    peer({"openssl", "dgst", "-sha256", "-binary", "-out", file("attributes.sha256"),
          file("attributes.der")});
    EXPECT_EQ(peer({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", countersigner.publicKey,
                    "-in", file("attributes.sha256"), "-sigfile", file("signature.bin"), "-pkeyopt",
                    "digest:sha256"}),
              "Signature Verified Successfully\n");
    // The counter-signature is attached to the first signer and is not a signer itself, so the
    // count stays at 1.
    EXPECT_EQ(verifiedSigners(envelope), 1u) << "the signer still verifies";
    const Bytes targetDer = fileBytes(signer.certificate);
    // The countersigner's certificate is a valid one, but its owner is not among the envelope's
    // signers.
    const Bytes stranger = fileBytes(countersigner.certificate);
    EXPECT_EQ(cvAddCounterSignLite(own.data(), own.size(), id.data(), id.size(), envelope.c_str(),
                                   stranger.data(), stranger.size()),
              -1)
        << "no signer has that certificate";
    EXPECT_EQ(cvGetLastError(), 0x90000037u);
    EXPECT_EQ(cvAddCounterSignLite(own.data(), own.size(), id.data(), id.size(), envelope.c_str(),
                                   targetDer.data(), targetDer.size()),
              0);
}

TEST_F(CadesTest, RefusalsWriteNothingAndKeepTheTarget) {
    const int64_t now = time(nullptr);
    CertificateProfile expired, notYet, until2051;
    // The validity periods stay a whole day away from the present, so neither the test's running
    // time nor a small clock difference changes the outcome.
    expired.notBefore = now - 3 * 86400;
    expired.notAfter = now - 86400;
    notYet.notBefore = now + 86400;
    notYet.notAfter = now + 3 * 86400;
    // X.509 writes dates up to 2049 as UTCTime and later ones as GeneralizedTime, so this end date
    // takes the other form. It is the one certificate of the three that must be accepted.
    until2051.notAfter = 2556144000;  // 2051-01-01, a GeneralizedTime
    token.addSigner("e0", expired);
    token.addSigner("e1", notYet);
    token.addSigner("e2", until2051);
    // c0 is a certificate without a private key, and a0 below is a key without a certificate; each
    // leads to its own error.
    token.writeCertificate("c0", token.certify(token.key(2048, 1)).certificate);
    token.writeKey("a0", token.key(2048, 1));
    token.addSigner("f0");
    // f0 has both certificate and key, but the token refuses to sign with it. The token's PKCS #11
    // code is then expected unchanged, not one of the library's 0x90000000 codes.
    peerScript({"forbid-sign", softhsmModule, userPin, "f0"});
    const std::string path = document("document.txt", "documento\n");
    struct Case {
        std::string id;
        std::string document;
        bool login;
        uint64_t code;
        const char* text;
    };
    // The certificate is judged before the document is read: the document is not there.
    const Case cases[] = {
        {"e0", file("missing"), true, 0x9000003B, "Certificato scaduto"},
        {"e1", file("missing"), true, 0x9000003B, "Certificato scaduto"},
        {"c0", path, true, 0x90000062, "Chiave privata non trovata"},
        {"a0", path, true, 0x90000037,
         "Errore nella lettura del certificato dal dispositivo di firma"},
        {"f0", path, true, CKR_KEY_FUNCTION_NOT_PERMITTED, "CKR_KEY_FUNCTION_NOT_PERMITTED"},
        {"51", path, false, 0x90000034, "L'utente non ha eseguito la login"},
    };
    // The target exists beforehand with known text, so that overwriting, truncating and deleting
    // it would all be noticed.
    const std::string envelope = document("document.txt.p7m", "vecchio contenuto");
    const std::set<std::string> before = folderNames();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        // The session is opened anew for each case because the last one must run without a login.
        OpenSession session(c.login);
        EXPECT_NE(sign(c.document, envelope, c.id), 0);
        EXPECT_EQ(cvGetLastError(), c.code);
        EXPECT_STREQ(cvGetErrorText(), c.text);
        EXPECT_EQ(peerkit::readFile<std::string>(envelope), "vecchio contenuto");
        EXPECT_EQ(folderNames(), before);
    }
    OpenSession session;
    // The same target can still be replaced by a successful signature, so the refusals above did
    // not block it.
    EXPECT_EQ(sign(path, envelope, "e2"), 0) << cvGetErrorText();
    EXPECT_EQ(verify(envelope, file("content")).status, 0);
}

TEST_F(CadesTest, AFailedWriteKeepsTheTarget) {
    std::mt19937_64 rng = peerkit::seededGenerator();
    // One MiB of content makes the envelope far larger than the 64 KiB limit set below, so the
    // write has to fail part of the way.
    const std::string path =
        document("document.bin", peerkit::randomBytes<std::string>(rng, 1 << 20));
    const std::string envelope = file("document.bin.p7m");
    OpenSession session;
    ASSERT_EQ(sign(path, envelope), 0);
    const std::string signedOnce = peerkit::readFile<std::string>(envelope);
    const std::set<std::string> before = folderNames();
    // Files may grow to 64 KiB only; a write past that fails instead of raising SIGXFSZ.
    struct rlimit limit, small = {1 << 16, RLIM_INFINITY};
    getrlimit(RLIMIT_FSIZE, &limit);
    // By default SIGXFSZ ends the process; ignored, the write returns an error that the library
    // can report.
    auto previous = signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered: an unprivileged process could not raise a lowered hard limit
    // again.
    setrlimit(RLIMIT_FSIZE, &small);
    const int signResult = sign(path, envelope);
    // Read at once, before the next library call can replace it.
    const uint64_t signError = cvGetLastError();
    const Bytes id = hexBytes("51");
    const int addResult = cvAddSigner(id.data(), id.size(), envelope.c_str());
    // Limit and signal handling are restored before the first check, so that a failing check can
    // still write its report and later tests are unaffected.
    setrlimit(RLIMIT_FSIZE, &limit);
    signal(SIGXFSZ, previous);
    EXPECT_NE(signResult, 0);
    EXPECT_EQ(signError, 0x9000006Du);
    EXPECT_EQ(addResult, -1);
    EXPECT_EQ(peerkit::readFile<std::string>(envelope), signedOnce);
    EXPECT_EQ(folderNames(), before);
    // A folder that does not exist gives the same error code as a write that fails half way.
    EXPECT_NE(sign(path, file("missing/document.p7m")), 0);
    EXPECT_EQ(cvGetLastError(), 0x9000006Du);
}
