// Signature time-stamps on envelopes signed by softhsm2's keys and by openssl, with replies of the
// time-stamp stand-in (openssl ts -reply); judged by openssl cms -verify, openssl ts -verify and
// asn1crypto, which finds the tokens.
#include "SigningTestSupport.h"
#include "cvCrypto.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cstdlib>

namespace {

using Bytes = std::vector<unsigned char>;

// What the script prints for one signer: the hash of its signature value in hexadecimal, which a
// token has to cover, and the number of tokens it carries.
struct SignerStamps {
    std::string signatureDigest;
    int tokens = 0;
};

class CadesTimeStampTest : public testing::Test {
protected:
    void SetUp() override { signer = token.addSigner("51"); }

    std::string file(const std::string& name) const { return token.file(name); }

    std::string document(const std::string& name, const std::string& bytes) const {
        return token.document(name, bytes);
    }

    // The content is passed only for a detached envelope. For an attached one, the document
    // openssl extracts is left in the file "verified", which the tests compare with the original.
    bool verifies(const std::string& envelope, const std::string& content = {}) const {
        std::vector<std::string> argv = {
            "openssl", "cms",           "-verify", "-binary", "-inform",
            "DER",     "-in",           envelope,  "-CAfile", token.caCertificate(),
            "-out",    file("verified")};
        if (!content.empty())
            argv.insert(argv.end(), {"-content", content});
        return peerkit::run(argv).status == 0;
    }

    // Per signer, as asn1crypto reads the envelope; the tokens go to stamp-N-I.der.
    std::vector<SignerStamps> stamps(const std::string& envelope) const {
        std::vector<SignerStamps> found;
        for (const std::string& line :
             linesOf(peerScript({"timestamps", envelope, file("stamp")}))) {
            std::istringstream words(line);
            std::string word;
            int n = 0;
            SignerStamps s;
            // A line has four fields; the leading word and the signer's index are read only to
            // reach the digest and the count.
            words >> word >> n >> s.signatureDigest >> s.tokens;
            found.push_back(s);
        }
        return found;
    }

    // Every token of the first signer passes openssl ts -verify for its signature value.
    void expectStampsVerify(const std::string& envelope, int count) const {
        // ASSERT leaves just this helper, not the calling test; it protects the access to the
        // first element below.
        const std::vector<SignerStamps> found = stamps(envelope);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].tokens, count);
        // The loop runs over the tokens found, not those expected, so a wrong count is reported
        // once and no token file that was not exported is opened.
        for (int i = 0; i < found[0].tokens; ++i)
            EXPECT_TRUE(tsa.tokenVerifies(file("stamp-0-" + std::to_string(i) + ".der"),
                                          found[0].signatureDigest))
                << "token " << i;
    }

    // The path is where the marked envelope is written; the envelope itself is the one kept by the
    // preceding preparing call.
    int mark(const std::string& envelope, const std::string& reply) const {
        return cvMakeMarkT(envelope.c_str(), reply.data(), reply.size());
    }

    SigningToken token;
    SignerFiles signer;
    TsaStandIn tsa{token.file("tsa")};
};

}  // namespace

TEST_F(CadesTimeStampTest, SignedEnvelopesCarryAVerifiedSignatureTimeStamp) {
    std::mt19937_64 rng = peerkit::seededGenerator();
    const std::string path =
        document("document.bin", peerkit::randomBytes<std::string>(rng, 100001));
    OpenSession session;
    const Bytes id = hexBytes("51");
    for (const bool detached : {false, true}) {
        SCOPED_TRACE(detached ? "detached" : "attached");
        const std::string envelope = path + (detached ? ".p7s" : ".p7m");
        // 64 hexadecimal digits of a SHA-256 hash and the terminating zero.
        char hex[65];
        char pem[4096];
        // Goes in as the size of the buffer and comes back as the length of the PEM text.
        size_t pemLength = sizeof pem;
        ASSERT_EQ(cvSignFileForCadesT(id.data(), id.size(), path.c_str(), envelope.c_str(), hex,
                                      pem, &pemLength, detached),
                  0)
            << cvGetErrorText();
        EXPECT_EQ(std::string(pem, pemLength),
                  peerkit::readFile<std::string>(signer.certificatePem));
        // Taken before marking: asn1crypto's own hash of the signature value must equal the one
        // the library returned, and no token may be there yet.
        const std::vector<SignerStamps> before = stamps(envelope);
        ASSERT_EQ(before.size(), 1u);
        EXPECT_EQ(std::string(hex), before[0].signatureDigest)
            << "the hash of the signature value's octets";
        EXPECT_EQ(before[0].tokens, 0);
        ASSERT_EQ(mark(envelope, tsa.reply(hex)), 0) << cvGetErrorText();
        // The token is an unsigned attribute, so adding it must leave the signature valid, and for
        // a detached envelope also the link to the document.
        EXPECT_TRUE(verifies(envelope, detached ? path : std::string()));
        if (!detached) {
            EXPECT_EQ(peerkit::run({"cmp", path, file("verified")}).status, 0);
        }
        expectStampsVerify(envelope, 1);
        const std::string parsed =
            peer({"openssl", "asn1parse", "-inform", "DER", "-in", envelope});
        EXPECT_EQ(parsed.find("l=inf"), std::string::npos) << "every length is definite";
    }
}

TEST_F(CadesTimeStampTest, ExistingEnvelopesAreTimeStampedAgainAndAgain) {
    const std::string path = document("document.txt", "documento da marcare\r\n");
    // The envelopes come from openssl, so the marking cannot depend on the library having signed
    // them. -cades adds the signing-certificate attribute.
    const std::vector<std::string> cades = {
        "openssl", "cms",     "-sign", "-cades", "-binary", "-nodetach",
        "-md",     "sha256",  "-in",   path,     "-signer", signer.certificatePem,
        "-inkey",  signer.key};
    struct Case {
        std::string name;
        std::vector<std::string> options;
        bool base64;
    };
    // The same envelope in three encodings; -stream makes openssl write indefinite lengths, which
    // the library has to read although its own output uses definite ones.
    const Case cases[] = {
        {"DER", {"-outform", "DER"}, false},
        {"Base64", {"-outform", "DER"}, true},
        {"BER of indefinite lengths", {"-outform", "DER", "-stream"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string envelope = file("theirs.p7m");
        std::vector<std::string> argv = cades;
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.insert(argv.end(), {"-out", envelope});
        peer(argv);
        if (c.base64) {
            peer({"openssl", "base64", "-e", "-in", envelope, "-out", file("theirs.b64")});
            // The Base64 text takes over the envelope's name, so the rest of the loop is the same
            // for all cases.
            std::filesystem::rename(file("theirs.b64"), envelope);
        }
        // The second round starts from the file the first one wrote and must add a token beside
        // the existing one, hence the expected count equals the round.
        for (int round = 1; round <= 2; ++round) {
            char hex[65];
            ASSERT_EQ(cvMakeCadesT(envelope.c_str(), nullptr, nullptr, hex), 0) << cvGetErrorText();
            ASSERT_EQ(cvMakeMarkTForFile(envelope.c_str(), "", 0), -1) << "an empty reply";
            ASSERT_EQ(cvMakeCadesT(envelope.c_str(), nullptr, nullptr, hex), 0);
            const std::string reply = tsa.reply(hex, round == 1 ? "normal" : "nonce");
            ASSERT_EQ(cvMakeMarkTForFile(envelope.c_str(), reply.data(), reply.size()), 0)
                << cvGetErrorText();
            // The verification reads DER, so the Base64 envelope must have been rewritten as DER
            // by the first mark.
            EXPECT_TRUE(verifies(envelope));
            EXPECT_EQ(peerkit::run({"cmp", path, file("verified")}).status, 0);
            expectStampsVerify(envelope, round);
        }
    }
}

TEST_F(CadesTimeStampTest, EnvelopesOfTwoSignersAreRefused) {
    token.addSigner("52");
    const std::string path = document("document.txt", "firmato da due\n");
    OpenSession session;
    const Bytes first = hexBytes("51"), second = hexBytes("52");
    const std::string envelope = path + ".p7m";
    ASSERT_EQ(cvSignFile(first.data(), first.size(), path.c_str(), envelope.c_str()), 0);
    ASSERT_EQ(cvAddSigner(second.data(), second.size(), envelope.c_str()), 0);
    char hex[65];
    // This call has no parameter naming a signer, so an envelope with two of them is refused, with
    // an error text of its own.
    EXPECT_EQ(cvMakeCadesT(envelope.c_str(), nullptr, nullptr, hex), -1);
    EXPECT_STREQ(cvGetErrorText(), "Errore nella lettura del firmatario");
    EXPECT_EQ(cvMakeCadesT(file("missing.p7m").c_str(), nullptr, nullptr, hex), -1);
    EXPECT_EQ(cvGetLastError(), 0x90000006u);
    // Signing for a time-stamp picks the signer of the token's certificate among several.
    char pem[4096];
    size_t pemLength = sizeof pem;
    // The document is signed anew into the same path, which replaces the envelope of two signers;
    // the helper below requires that exactly one signer is left.
    ASSERT_EQ(cvSignFileForCadesT(second.data(), second.size(), path.c_str(), envelope.c_str(), hex,
                                  pem, &pemLength, 0),
              0);
    ASSERT_EQ(mark(envelope, tsa.reply(hex)), 0) << cvGetErrorText();
    expectStampsVerify(envelope, 1);
}

TEST_F(CadesTimeStampTest, RefusedRepliesLeaveTheEnvelopeAsSigned) {
    const std::string path = document("document.txt", "documento\n");
    const std::string envelope = path + ".p7m";
    OpenSession session;
    const Bytes id = hexBytes("51");
    char hex[65];
    char pem[4096];
    size_t pemLength = sizeof pem;
    ASSERT_EQ(cvSignFileForCadesT(id.data(), id.size(), path.c_str(), envelope.c_str(), hex, pem,
                                  &pemLength, 0),
              0);
    // Each refused reply is checked against these bytes, so even a rewrite with equivalent content
    // would be noticed.
    const std::string signedOnce = peerkit::readFile<std::string>(envelope);
    // A token whose signature is broken: the last byte of the TSA's signature flipped.
    const std::string good = tsa.reply(hex);
    peerkit::writeFile(file("good.tsr"), good);
    const std::string decoded = peer({"openssl", "base64", "-d", "-in", file("good.tsr")});
    std::string forged = decoded;
    // Flipping one bit keeps the size and every DER length, so the reply still parses and its
    // structure gives no reason to refuse it.
    forged.back() ^= 1;
    peerkit::writeFile(file("forged.der"), forged);
    const std::string forgedText = peer({"openssl", "base64", "-e", "-in", file("forged.der")});
    struct Case {
        std::string name;
        std::string reply;
        uint64_t code;
    };
    // Each reply answers the hash obtained at signing, which stays valid because the refusals
    // leave the envelope unchanged. The last case is refused as well, but with the error code at
    // 0.
    const Case cases[] = {
        {"a token for another hash", tsa.reply(hex, "otherdigest"), 0x9000006B},
        {"a rejection", tsa.reply(hex, "rejection"), 0x9000006B},
        {"granted without a token", tsa.reply(hex, "grantednotoken"), 0x9000006B},
        {"70 KiB", tsa.reply(hex, "big"), 0x9000006B},
        {"a forged token", forgedText, 0x9000006B},
        {"a reply and more", good + "AAAA\n", 0x9000006B},
        {"no Base64", tsa.reply(hex, "garbage"), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case is prepared again, so that its refusal comes from the reply itself and not
        // from the absence of a kept envelope.
        ASSERT_EQ(cvMakeCadesT(envelope.c_str(), nullptr, nullptr, hex), 0);
        EXPECT_EQ(mark(envelope, c.reply), -1);
        EXPECT_EQ(cvGetLastError(), c.code);
        EXPECT_EQ(peerkit::readFile<std::string>(envelope), signedOnce);
    }
    // The comma operator sets the code first and then asks for its text.
    EXPECT_STREQ((cvSetLastError(0x9000006B), cvGetErrorText()),
                 "Errore nella lettura del TimeStamping Response");
    // A policy other than the one required.
    setenv("NEXA_TSA_POLICY", "1.3.6.1.4.1.99999.7.2", 1);
    ASSERT_EQ(cvMakeCadesT(envelope.c_str(), nullptr, nullptr, hex), 0);
    EXPECT_EQ(mark(envelope, good), -1);
    EXPECT_EQ(cvGetLastError(), 0x9000006Bu);
    // The same reply is refused under one required policy and accepted under the other, so the
    // policy alone decides.
    setenv("NEXA_TSA_POLICY", "1.3.6.1.4.1.99999.7.1", 1);
    ASSERT_EQ(cvMakeCadesT(envelope.c_str(), nullptr, nullptr, hex), 0);
    EXPECT_EQ(mark(envelope, good), 0) << cvGetErrorText();
    // The environment belongs to the whole process, and the setting would otherwise reach the
    // tests that run later.
    unsetenv("NEXA_TSA_POLICY");
    // The kept envelope went with the mark: a second one has nothing to mark.
    EXPECT_EQ(mark(envelope, good), -1);
    // Exactly one token: neither the refused replies nor the second mark left one.
    expectStampsVerify(envelope, 1);
}

TEST_F(CadesTimeStampTest, AFailedWriteKeepsTheEnvelope) {
    std::mt19937_64 rng = peerkit::seededGenerator();
    const std::string path =
        document("document.bin", peerkit::randomBytes<std::string>(rng, 1 << 20));
    const std::string envelope = path + ".p7m";
    OpenSession session;
    const Bytes id = hexBytes("51");
    ASSERT_EQ(cvSignFile(id.data(), id.size(), path.c_str(), envelope.c_str()), 0);
    const std::string signedOnce = peerkit::readFile<std::string>(envelope);
    char hex[65];
    // The soft limit is 1 << 16 = 65536 octets, well below the envelope of the 1 MiB document; the
    // hard limit stays open so that the old value can be restored.
    struct rlimit limit, small = {1 << 16, RLIM_INFINITY};
    getrlimit(RLIMIT_FSIZE, &limit);
    for (const bool forFile : {false, true}) {
        ASSERT_EQ(cvMakeCadesT(envelope.c_str(), nullptr, nullptr, hex), 0);
        // The reply is fetched before the limit is lowered, because programs started by the test
        // inherit the limit and could fail for that reason.
        const std::string reply = tsa.reply(hex);
        auto previous = signal(SIGXFSZ, SIG_IGN);
        setrlimit(RLIMIT_FSIZE, &small);
        const int result = forFile
                               ? cvMakeMarkTForFile(envelope.c_str(), reply.data(), reply.size())
                               : mark(envelope, reply);
        // Saved before any other library call, and checked only once limit and signal handling are
        // back to normal.
        const uint64_t code = cvGetLastError();
        setrlimit(RLIMIT_FSIZE, &limit);
        signal(SIGXFSZ, previous);
        EXPECT_EQ(result, -1);
        // The two marking calls report a failed write with different codes.
        EXPECT_EQ(code, forFile ? 0x90000009u : 0x90000007u);
        EXPECT_EQ(peerkit::readFile<std::string>(envelope), signedOnce);
    }
    ASSERT_EQ(cvMakeCadesT(envelope.c_str(), nullptr, nullptr, hex), 0);
    const std::string reply = tsa.reply(hex);
    // The envelope was prepared from its real path, and only the destination lies in a folder that
    // does not exist, so the error comes from writing.
    EXPECT_EQ(mark(file("missing/document.p7m"), reply), -1);
    EXPECT_EQ(cvGetLastError(), 0x90000007u);
}

TEST_F(CadesTimeStampTest, FilesAreHashedForAStampOfTheirOwn) {
    std::mt19937_64 rng = peerkit::seededGenerator();
    // An empty file, a single byte, and one byte more than 64 KiB.
    for (const size_t n : {size_t(0), size_t(1), size_t(65537)}) {
        const std::string path = document("file.bin", peerkit::randomBytes<std::string>(rng, n));
        char hex[65];
        // Filled without a zero anywhere, so the string comparison below succeeds only if the call
        // writes the terminator after the 64 digits.
        std::memset(hex, 'x', sizeof hex);
        ASSERT_EQ(cvPrepareForMakeCades_T(path.c_str(), hex), 0);
        // sha256sum prints the hash followed by the path; only the hash is compared.
        EXPECT_EQ(std::string(hex), peerkit::firstWord(peer({"sha256sum", path})));
    }
    char hex[65];
    EXPECT_EQ(cvPrepareForMakeCades_T(file("missing").c_str(), hex), -1);
}

TEST_F(CadesTimeStampTest, EnclosingLengthsGrowPastTheirHeaderSize) {
    // Envelopes just below 64 KiB: the token pushes the lengths around the signer past 0xFFFF, so
    // their headers take one more octet.
    std::mt19937_64 rng = peerkit::seededGenerator();
    OpenSession session;
    const Bytes id = hexBytes("51");
    bool crossed = false;
    // The sizes 61600, 62000 and so on up to 63600 are tried because the size of a token is not
    // fixed in advance; one of them is enough to cross the boundary.
    for (size_t n = 61600; n <= 63600; n += 400) {
        SCOPED_TRACE(n);
        const std::string path =
            document("document.bin", peerkit::randomBytes<std::string>(rng, n));
        const std::string envelope = path + ".p7m";
        char hex[65];
        char pem[4096];
        size_t pemLength = sizeof pem;
        ASSERT_EQ(cvSignFileForCadesT(id.data(), id.size(), path.c_str(), envelope.c_str(), hex,
                                      pem, &pemLength, 0),
                  0);
        const auto before = std::filesystem::file_size(envelope);
        ASSERT_EQ(mark(envelope, tsa.reply(hex)), 0) << cvGetErrorText();
        const auto after = std::filesystem::file_size(envelope);
        // A length up to 0xFFFF has a header of 4 octets here (tag, 0x82, two octets), a larger
        // one 5. A file growing from 65000 to 70000 octets goes from 64996, still within 65535, to
        // 69995, beyond it, and so counts as crossed.
        crossed = crossed || (before - 4 <= 0xFFFF && after - 5 > 0xFFFF);
        // If an enclosing length did not allow for the extra header octet, openssl could not parse
        // the envelope, so every size is verified and not just the one that crosses.
        EXPECT_TRUE(verifies(envelope));
        EXPECT_EQ(peerkit::run({"cmp", path, file("verified")}).status, 0);
        expectStampsVerify(envelope, 1);
    }
    // Without this check the test could pass without ever reaching the case it is for, for example
    // after a change in the size of the certificates.
    EXPECT_TRUE(crossed) << "one envelope's outer length crossed 0xFFFF";
}
