// The token's certificates and signature on softhsm2 seeded by pkcs11-tool: certificate choice in
// PyKCS11's object order, signatures judged by openssl dgst -verify, certificates read back against
// the files written, validity at chosen times, conversions against openssl x509.
#include "SigningTestSupport.h"
#include "cvCrypto.h"

#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <filesystem>
#include <map>
#include <sstream>

namespace {

using Bytes = std::vector<unsigned char>;

// The hex form is compared directly with the lower-case IDs written in the tests.
std::string idOf(const unsigned char* bytes, size_t n) {
    return peerkit::hex(std::string(reinterpret_cast<const char*>(bytes), n));
}

// Commas around both strings make only whole names match: "encipherment" is not found in
// ",key_encipherment,".
bool hasUsage(const std::string& usages, const std::string& name) {
    return ("," + usages + ",").find("," + name + ",") != std::string::npos;
}

// The CKA_IDs the module gave in the spy's log, call after call.
std::vector<std::string> idsRead(const std::vector<SpyCall>& calls) {
    std::vector<std::string> ids;
    for (const SpyCall& call : calls) {
        // One entry is added for each call of this name, even when it holds no ID, so positions in
        // the result match positions in the walk.
        if (call.name != "C_GetAttributeValue")
            continue;
        std::string hex;
        // The log shows the template before and after the call. Values count only once the "[out]"
        // line has been seen, and hex rows only while the latest attribute line was the ID.
        bool out = false, inId = false;
        for (const std::string& line : call.lines) {
            out = out || line.rfind("[out]", 0) == 0;
            if (out && line.rfind("    CKA_", 0) == 0) {
                // The blank after the name keeps out attributes whose names merely begin with
                // CKA_ID. Any other attribute line ends the collection of rows.
                inId = line.rfind("    CKA_ID ", 0) == 0;
            } else if (inId && line.rfind("    0000", 0) == 0) {
                // "    00000000  0A 00 FF      ..." : the bytes between the offset and the text.
                std::istringstream row(line.substr(14, 48));
                // Four blanks, eight offset digits and two blanks make 14 columns before the
                // bytes. Sixteen bytes of three columns each fill the 48 that are read, so the
                // text at the right is left out.
                for (std::string byte; row >> byte;)
                    hex += byte;
            }
        }
        // Going through bytes and back turns the log's upper-case digits into the form of the IDs
        // in the tests, which are used as map keys.
        ids.push_back(peerkit::hex(peerkit::fromHex<std::string>(hex)));
    }
    return ids;
}

// Midnight UTC of the first of January of the year.
int64_t newYear(int year) {
    // The year counts from 1900 and the zeroed month is January, but days start at 1 and must be
    // set. timegm ignores the local time zone: 2024 becomes 124 and gives 1704067200.
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mday = 1;
    return int64_t(timegm(&t));
}

}  // namespace

// softhsm2 lists objects in the order of their addresses in memory, which another process (PyKCS11)
// may not share: the order is taken from the spy's log of this process's own walks.
TEST(TokenCertificatesTest, ChoosesTheLastCertificateWithTheUsageInTokenOrder) {
    SigningToken token;
    // One key serves all the certificates, since only their IDs and usages matter here.
    const std::string key = token.key(2048);
    // No keyUsage at all: not a signing certificate, whatever came before it.
    const std::map<std::string, std::string> usages = {
        {"a1", "digital_signature"},
        {"b1", "content_commitment"},
        {"c1", "key_encipherment,data_encipherment"},
        {"b2", "digital_signature,content_commitment"},
        {"d1", "data_encipherment"},
        {"e1", "-"},
    };
    for (const auto& [id, usage] : usages)
        token.addSigner(id, CertificateProfile{usage}, 2048, key);
    // The spy reads its settings once, when it is loaded, so they must be in place before
    // keepSpyLoaded and before the session.
    spyOn(softhsmModule, token.file("spy.log"));
    keepSpyLoaded();
    unsigned char signing[64], encryption[64];
    size_t signingLength = sizeof signing, encryptionLength = sizeof encryption;
    {
        OpenSession session(true, spyModule);
        ASSERT_EQ(FindCKAID(signing, &signingLength), 0);
        ASSERT_EQ(FindEncryptionCKAID(encryption, &encryptionLength), 0);
    }
    const std::vector<std::string> seen = idsRead(readSpyLog(token.file("spy.log")));
    // Each search reads all six certificates once, so there are 12 entries: the first six belong
    // to FindCKAID and the last six to FindEncryptionCKAID. The indexing below depends on this.
    ASSERT_EQ(seen.size(), 2 * usages.size());
    std::string lastSigning, lastEncryption;
    for (size_t i = 0; i < usages.size(); ++i) {
        // A later match overwrites an earlier one. Both b1 and b2 qualify, so the expected ID is
        // whichever the token listed last; for encryption only c1 qualifies. An ID not in the map
        // makes at() throw.
        if (hasUsage(usages.at(seen[i]), "content_commitment"))
            lastSigning = seen[i];
        const std::string& second = seen[usages.size() + i];
        if (hasUsage(usages.at(second), "key_encipherment"))
            lastEncryption = second;
    }
    EXPECT_EQ(idOf(signing, signingLength), lastSigning);
    EXPECT_EQ(idOf(encryption, encryptionLength), lastEncryption);
}

TEST(TokenCertificatesTest, AnIdThatDoesNotFitIsNotWritten) {
    SigningToken token;
    token.addSigner("b1b1");
    OpenSession session;
    unsigned char id[2] = {0x77, 0x77};
    // The ID has two bytes and the stated room is one. The call must fail and leave both the
    // buffer and the length as they were, so a caller cannot take the needed size from the length.
    size_t n = 1;
    EXPECT_EQ(FindCKAID(id, &n), -1);
    EXPECT_EQ(cvGetLastError(), 0x9000003Du);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(id[0], 0x77);
    // Room for exactly the ID is enough.
    n = 2;
    EXPECT_EQ(FindCKAID(id, &n), 0);
    EXPECT_EQ(idOf(id, n), "b1b1");
}

TEST(TokenCertificatesTest, WithoutASigningCertificateTheIdIsLeftAlone) {
    SigningToken token;
    unsigned char id[64] = {0x77};
    size_t n = sizeof id;
    // No session exists yet, so this failure is about the missing module session and not about the
    // empty token.
    EXPECT_EQ(FindCKAID(id, &n), -1);
    EXPECT_EQ(cvGetLastError(), 0x90000036u);
    token.addSigner("a1", CertificateProfile{"digital_signature"});
    OpenSession session;
    // A search that finds nothing still returns 0 and leaves the length at 64. A caller who looks
    // only at the return value would take its own buffer contents for an ID.
    EXPECT_EQ(FindCKAID(id, &n), 0);
    EXPECT_EQ(n, sizeof id);
    EXPECT_EQ(id[0], 0x77);
    EXPECT_EQ(FindEncryptionCKAID(id, &n), 0);
    EXPECT_EQ(id[0], 0x77);
}

TEST(TokenCertificatesTest, SignaturesAreMadeByTheKeyWithExactlyTheId) {
    SigningToken token;
    // Eight more keys, of one material, so that whatever the token's order at least seven keys
    // come after eight others.
    const std::string decoy = token.key(2048, 100);
    struct Case {
        std::string id;
        int bits;
        std::vector<std::string> algorithms;
    };
    const std::vector<std::string> all = {"SHA1", "SHA256", "RIPEMD160"};
    // 01 and 0102: a key whose ID is only the start of the one asked for must not sign.
    std::vector<Case> cases = {
        {"0102", 2048, all},
        {"01", 2048, all},
        {"00", 2048, all},
        {"0a00ff", 2048, all},
        {std::string(80, 'c'), 2048, all},
        {"40960001", 4096, all},
    };
    std::map<std::string, std::string> publicKeys;
    // A separate index gives each case its own key, so a signature by a neighbour's key cannot
    // verify. The public half is kept under the ID for that check.
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string key = token.key(cases[i].bits, int(i) + 1);
        token.writeKey(cases[i].id, key);
        publicKeys[cases[i].id] = token.publicKey(key);
    }
    // These eight IDs share one key pair, which saves making more keys; they are there to lengthen
    // the token's object list.
    for (int i = 0; i < 8; ++i) {
        const std::string id = "d" + std::to_string(i);
        token.writeKey(id, decoy);
        publicKeys[id] = token.publicKey(decoy);
        cases.push_back({id, 2048, {"SHA256"}});
    }
    const std::string data = token.file("data");
    peerkit::writeFile(data, "il documento da firmare\r\n");
    OpenSession session;
    for (const Case& c : cases) {
        for (const std::string& algorithm : c.algorithms) {
            SCOPED_TRACE(c.id + " " + algorithm);
            const std::string option = algorithm == "SHA1"     ? "-sha1"
                                       : algorithm == "SHA256" ? "-sha256"
                                                               : "-ripemd160";
            // openssl computes the raw digest, since cvSignHash takes a finished hash. It is given
            // no length for it, only the algorithm's name, so the two must agree.
            const std::string hash = peer({"openssl", "dgst", option, "-binary", data});
            const Bytes id = hexBytes(c.id);
            // 512 bytes is the size of a signature by the largest key here, 4096 / 8.
            unsigned char signature[512];
            const int n = cvSignHash(id.data(), id.size(),
                                     reinterpret_cast<const unsigned char*>(hash.data()), signature,
                                     sizeof signature, algorithm.c_str());
            // An RSA signature is as long as the modulus: 256 bytes for 2048 bits and 512 for
            // 4096.
            ASSERT_EQ(n, c.bits / 8) << cvGetErrorText();
            const std::string signatureFile = token.file("signature");
            peerkit::writeFile(signatureFile,
                               std::string(reinterpret_cast<const char*>(signature), size_t(n)));
            // The check uses the public key stored for this very ID. If 01 had signed for 0102,
            // the length would still be right and only this step would fail.
            EXPECT_EQ(peer({"openssl", "dgst", option, "-verify", publicKeys[c.id], "-signature",
                            signatureFile, data}),
                      "Verified OK\n");
        }
    }
    const unsigned char hash[32] = {};
    unsigned char signature[512];
    // Not on the token, though 01 is its beginning and 0102 differs only in the last digit, so a
    // loose comparison would find a key.
    const Bytes unknown = hexBytes("0103");
    EXPECT_EQ(
        cvSignHash(unknown.data(), unknown.size(), hash, signature, sizeof signature, "SHA256"),
        -1);
    EXPECT_EQ(cvGetLastError(), 1000u);
    const Bytes known = hexBytes("01");
    EXPECT_EQ(cvSignHash(known.data(), known.size(), hash, signature, 255, "SHA256"), -1);
    EXPECT_EQ(cvGetLastError(), 0x9000003Du) << "a 256-byte signature in 255 bytes";
    // Logging out comes last because the calls above need the login. The same ID and a large
    // enough buffer now fail for the lack of it alone.
    EXPECT_EQ(cvLogout(), 0);
    EXPECT_EQ(cvSignHash(known.data(), known.size(), hash, signature, sizeof signature, "SHA256"),
              -1);
    EXPECT_STREQ(cvGetErrorText(), "L'utente non ha eseguito la login");
}

TEST(TokenCertificatesTest, ReadsTheCertificateOfTheIdAsDerOrPem) {
    SigningToken token;
    const SignerFiles signer = token.addSigner("c0ffee");
    const Bytes id = hexBytes("c0ffee");
    Bytes out(16384);
    // Called before the session is opened, so the module is missing even though the certificate is
    // on the token.
    EXPECT_EQ(cvReadCertByCKAID("DER", id.data(), id.size(), out.data(), out.size()), -1);
    EXPECT_EQ(cvGetLastError(), 1080u) << "no module";
    OpenSession session;
    const Bytes der = fileBytes(signer.certificate);
    // The return value is the number of bytes written, and -1 stands for failure.
    long n = cvReadCertByCKAID("DER", id.data(), id.size(), out.data(), out.size());
    ASSERT_EQ(n, long(der.size()));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + n), der);
    const std::string pem = peerkit::readFile<std::string>(signer.certificatePem);
    n = cvReadCertByCKAID("PEM", id.data(), id.size(), out.data(), out.size());
    ASSERT_EQ(n, long(pem.size()));
    EXPECT_EQ(std::string(out.begin(), out.begin() + n), pem);
    EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
    // The room is one byte less than the text, which must be refused rather than cut short.
    EXPECT_EQ(cvReadCertByCKAID("PEM", id.data(), id.size(), out.data(), pem.size() - 1), -1);
    EXPECT_EQ(cvGetLastError(), 0x9000003Du);
    // Two of the three bytes of the real ID: a match on the beginning must not count.
    const Bytes other = hexBytes("c0ff");
    EXPECT_EQ(cvReadCertByCKAID("DER", other.data(), other.size(), out.data(), out.size()), -1);
    EXPECT_STREQ(cvGetErrorText(), "Errore, 'CKAID' non trovato");
}

TEST(TokenCertificatesTest, ACertificateLargerThanTheValueAreaIsPassedOver) {
    SigningToken token;
    token.addSigner("0a");
    CertificateProfile large;
    large.padding = 20000;
    const SignerFiles big = token.addSigner("0b16", large);
    // Makes sure the padding really ended up in the certificate, otherwise the refusals below
    // would prove nothing.
    ASSERT_GT(std::filesystem::file_size(big.certificate), 20000u);
    OpenSession session;
    const Bytes id = hexBytes("0b16");
    // Far more room than the certificate needs, so the failure cannot come from the caller's
    // buffer.
    Bytes out(65536);
    EXPECT_EQ(cvReadCertByCKAID("DER", id.data(), id.size(), out.data(), out.size()), -1);
    EXPECT_EQ(cvGetLastError(), 0x9000004Cu);
    unsigned char found[64];
    size_t n = sizeof found;
    // Both certificates have the default signing usage. The large one is skipped without failing
    // the search, so the small one is found in whatever order the token lists them.
    ASSERT_EQ(FindCKAID(found, &n), 0);
    EXPECT_EQ(idOf(found, n), "0a");
    const std::string document = token.file("document");
    const std::string envelope = token.file("document.p7m");
    peerkit::writeFile(document, "documento");
    // Asking for the large certificate by its ID does fail, and no output file may be left behind.
    EXPECT_NE(cvSignFile(id.data(), id.size(), document.c_str(), envelope.c_str()), 0);
    EXPECT_EQ(cvGetLastError(), 0x90000037u);
    EXPECT_FALSE(std::filesystem::exists(envelope));
}

TEST(TokenCertificatesTest, ValidityIncludesBothBoundsInEitherTimeForm) {
    SigningToken token;
    const std::string key = token.key(2048);
    const int64_t now = time(nullptr);
    const int64_t start = newYear(2024);
    // The last second of 2048. X.509 writes dates through 2049 as UTCTime and later ones as
    // GeneralizedTime, so this bound takes the first form and those from 2050 on the second.
    const int64_t end = newYear(2049) - 1;
    const int64_t y2050 = newYear(2050);
    const int64_t y2051 = newYear(2051);
    struct Case {
        int64_t notBefore;
        int64_t notAfter;
        int64_t clock;
        int result;
        const char* what;
    };
    // Both bounds belong to the validity period: the second named by notBefore or notAfter passes,
    // and one second outside gives -1. Each bound is tried in both time forms.
    const Case cases[] = {
        {start, end, end, 0, "at notAfter"},
        {start, end, end + 1, -1, "a second after notAfter"},
        {start, end, start, 0, "at notBefore"},
        {start, end, start - 1, -1, "a second before notBefore"},
        {start, y2051, now, 0, "notAfter in 2051, a GeneralizedTime"},
        {start, y2051, y2051, 0, "at a GeneralizedTime notAfter"},
        {start, y2051, y2051 + 1, -1, "after a GeneralizedTime notAfter"},
        {y2050 + 60, y2051, y2050, -1, "before a GeneralizedTime notBefore"},
        {y2050, y2051, y2050 + 60, 0, "between GeneralizedTime bounds"},
    };
    cvSetClock(testClock);
    for (const Case& c : cases) {
        CertificateProfile profile;
        // A zero would be replaced by the profile's default date, so the cases use only real,
        // nonzero times.
        profile.notBefore = c.notBefore;
        profile.notAfter = c.notAfter;
        const std::string pem =
            peerkit::readFile<std::string>(token.certify(key, profile).certificatePem);
        // The library asks testClock for the time, so the value has to be set before the check.
        testClockValue = time_t(c.clock);
        EXPECT_EQ(cvCheckCertValidity(pem.c_str()), c.result) << c.what;
    }
    // The clock is a setting of the whole process; left in place it would give later tests a
    // frozen time.
    cvSetClock(nullptr);
    EXPECT_EQ(cvCheckCertValidity("no certificate"), -1);
    EXPECT_EQ(cvGetLastError(), 0x90000037u);
}

TEST(TokenCertificatesTest, ConversionsAgreeWithOpensslAndKnowTheirSize) {
    SigningToken token;
    const std::string key = token.key(2048);
    struct Case {
        std::string usages;
        int usage;
    };
    // Without keyUsage the caller's value stays.
    const Case cases[] = {{"digital_signature,content_commitment", 0xC0},
                          {"content_commitment", 0x40},
                          {"key_encipherment,data_encipherment", 0x30},
                          {"-", 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.usages);
        const SignerFiles files = token.certify(key, CertificateProfile{c.usages});
        const Bytes der = fileBytes(files.certificate);
        const std::string pem = peerkit::readFile<std::string>(files.certificatePem);
        char text[8192];
        // The length goes in as the room in the buffer and comes back as the length of the text
        // without its NUL, so it must be set again before another call.
        size_t n = sizeof text;
        // The value 7 equals none of the usages expected from a certificate, so finding it
        // afterwards shows the variable was not touched. The other values are sums of key-usage
        // bits: 0x80 and 0x40 give 0xC0, 0x20 and 0x10 give 0x30.
        int usage = 7;
        ASSERT_EQ(SCDERtoPEM(der.data(), der.size(), text, &n, &usage), 0);
        EXPECT_EQ(std::string(text, n), pem);
        EXPECT_EQ(text[n], '\0');
        EXPECT_EQ(usage, c.usage);
        // Exactly the text's length is one byte short, because the terminating NUL needs room as
        // well.
        n = pem.size();
        EXPECT_EQ(SCDERtoPEM(der.data(), der.size(), text, &n, &usage), -1) << "no room for NUL";
        EXPECT_EQ(cvGetLastError(), 0x9000003Du);
    }
    const SignerFiles files = token.certify(key);
    const Bytes der = fileBytes(files.certificate);
    const std::string pem = peerkit::readFile<std::string>(files.certificatePem);
    Bytes out(8192);
    size_t n = out.size();
    // Format names are accepted in any mix of upper and lower case.
    ASSERT_EQ(cvConvertCertBuffer(der.data(), der.size(), out.data(), &n, "der", "Pem"), 0);
    EXPECT_EQ(std::string(out.begin(), out.begin() + n), pem);
    n = out.size();
    ASSERT_EQ(cvConvertCertBuffer(reinterpret_cast<const unsigned char*>(pem.data()), pem.size(),
                                  out.data(), &n, "PEM", "DER"),
              0);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + n), der);
    // Even with the same format on both sides the room is checked, here one byte too small.
    n = der.size() - 1;
    EXPECT_EQ(cvConvertCertBuffer(der.data(), der.size(), out.data(), &n, "DER", "DER"), -1);
    EXPECT_EQ(cvGetLastError(), 0x9000003Du);
    n = out.size();
    EXPECT_EQ(cvConvertCertBuffer(der.data(), der.size(), out.data(), &n, "DER", "TXT"), -1);
    EXPECT_EQ(cvGetLastError(), 0x90000021u);
    // ConvertFormat writes its result over its input. PEM is longer than DER, so the buffer is
    // first enlarged to hold the text and a NUL, while n still gives the length of the DER.
    Bytes inPlace(der);
    inPlace.resize(pem.size() + 1);
    n = der.size();
    ASSERT_EQ(ConvertFormat(inPlace.data(), &n, inPlace.size(), "DER", "PEM"), 0);
    EXPECT_EQ(std::string(inPlace.begin(), inPlace.begin() + n), pem);
    // Uses the length left by the first conversion, so the round trip must return the original
    // bytes.
    ASSERT_EQ(ConvertFormat(inPlace.data(), &n, inPlace.size(), "PEM", "DER"), 0);
    EXPECT_EQ(Bytes(inPlace.begin(), inPlace.begin() + n), der);
    // The caller owns the loaded certificate and frees it; X509_free accepts null, so the check
    // before it need not be fatal.
    X509* loaded = cvLoadX509(files.certificatePem.c_str(), cvFormatFromName("PEM"));
    EXPECT_NE(loaded, nullptr);
    X509_free(loaded);
}

TEST(TokenCertificatesTest, DigestInfosArePkcs1s) {
    struct Case {
        const char* algorithm;
        size_t hashLength;
        const char* prefix;
    };
    const Case cases[] = {
        {"SHA1", 20, "3021300906052b0e03021a05000414"},
        {"SHA256", 32, "3031300d060960864801650304020105000420"},
        {"RIPEMD160", 20, "3021300906052b2403020105000414"},
    };
    for (const Case& c : cases) {
        // The length must fit the algorithm: 20 bytes for SHA1 and RIPEMD160, 32 for SHA256.
        const Bytes hash(c.hashLength, 0xAB);
        unsigned char out[128];
        size_t n = sizeof out;
        ASSERT_EQ(cvBuildDigestInfo(hash.data(), hash.size(), out, &n, c.algorithm), 0);
        const std::string info = idOf(out, n);
        // The result is the fixed prefix followed directly by the hash. For SHA1 that is 15 + 20 =
        // 35 bytes, for SHA256 19 + 32 = 51.
        EXPECT_EQ(info, c.prefix + idOf(hash.data(), hash.size())) << c.algorithm;
        // openssl reads it as one SEQUENCE and nothing after it.
        peerkit::TempDir dir;
        peerkit::writeFile(dir / "info.der", std::string(reinterpret_cast<char*>(out), n));
        // peer already fails the test when openssl cannot parse the file; the comparison adds that
        // something was printed.
        EXPECT_NE(
            peer({"openssl", "asn1parse", "-inform", "DER", "-in", (dir / "info.der").string()}),
            "");
    }
}
