// The time-stamp service client against the stand-in of testing/tsa on 127.0.0.1, driven through
// signing_tool as a user would (PIN and account on standard input) and through CssmLayer; the
// envelopes judged by openssl cms -verify, openssl ts -verify and asn1crypto, the requests by the
// stand-in's log of the exact bodies.
#include "CssmLayer.h"
#include "SigningTestSupport.h"
#include "cvCrypto.h"
#include "testing/peerkit/launcher.h"
#include "tsaSettings.h"

#include <gtest/gtest.h>

namespace {

// The account goes into a credentials file and onto standard input as two lines, so neither value
// may hold a line break.
constexpr const char* tsaUser = "utente prova";
// Every byte that would change a form sent raw.
constexpr const char* tsaPassword = "p&w=d%+ x";
// Written out by hand so that the expected form does not come from the encoder under test. A space
// must become %20 and not a plus sign, and the hex digits are upper case, as in %3D for the equals
// sign.
constexpr const char* encodedAccount = "fUSER=utente%20prova&fPSW=p%26w%3Dd%25%2B%20x";

class TimeStampServiceTest : public testing::Test {
protected:
    void SetUp() override {
        // The CKA_ID is hex, one byte here; a test that signs through the library passes the same
        // ID as bytes.
        signer = token.addSigner("51");
        peerkit::writeFile(tsa.folder() + "/credentials",
                           std::string(tsaUser) + "\n" + tsaPassword + "\n");
    }

    std::string file(const std::string& name) const { return token.file(name); }

    std::string url() const {
        return "http://127.0.0.1:" + std::to_string(server.port()) + "/cdie/DtsService";
    }

    // Tests call this between requests to the running server, so a new mode takes effect without a
    // restart.
    void setMode(const std::string& mode) const {
        peerkit::writeFile(tsa.folder() + "/mode", mode);
    }

    // One line per request body in order of arrival, which lets tests pick a body by its index.
    std::vector<std::string> requests() const {
        return linesOf(peerkit::readFile<std::string>(tsa.folder() + "/requests.log"));
    }

    // signing_tool with the lines on standard input; its exit status and last line.
    std::pair<int, std::string> tool(const std::vector<std::string>& arguments,
                                     const std::string& input) const {
        // The port is known only once the server runs, so the address is handed to each run of the
        // tool through its environment.
        return signingTool(arguments, input, {"NEXA_TSA_URL=" + url()});
    }

    std::string account() const { return std::string(tsaUser) + "\n" + tsaPassword + "\n"; }

    // The one signer's tokens verify for its signature value; their count.
    int verifiedStamps(const std::string& envelope) const {
        // The script writes the tokens to files that start with the given prefix and prints one
        // line per signer. The fourth word of the line is the token count and the third the digest
        // that the tokens must cover.
        const std::vector<std::string> lines =
            linesOf(peerScript({"timestamps", envelope, file("stamp")}));
        EXPECT_EQ(lines.size(), 1u);
        // The size check above does not stop the function. With no line the stream is empty, the
        // reads fail and the count stays 0, so the caller's comparison fails too.
        std::istringstream words(lines.empty() ? "" : lines[0]);
        std::string word, digest;
        int n = 0, tokens = 0;
        words >> word >> n >> digest >> tokens;
        for (int i = 0; i < tokens; ++i)
            EXPECT_TRUE(tsa.tokenVerifies(file("stamp-0-" + std::to_string(i) + ".der"), digest));
        return tokens;
    }

    // The extra options go at the end of the command. The content openssl recovers lands in the
    // file "verified", which a caller can compare with the document after a successful run.
    bool verifies(const std::string& envelope, const std::vector<std::string>& options = {}) const {
        std::vector<std::string> argv = {
            "openssl", "cms",           "-verify", "-binary", "-inform",
            "DER",     "-in",           envelope,  "-CAfile", token.caCertificate(),
            "-out",    file("verified")};
        argv.insert(argv.end(), options.begin(), options.end());
        return peerkit::run(argv).status == 0;
    }

    SigningToken token;
    SignerFiles signer;
    TsaStandIn tsa{token.file("tsa")};
    peerkit::Peer server{
        {"/usr/bin/python3", TsaStandIn::script(), "serve", "{port}", tsa.folder()}};
};

}  // namespace

TEST_F(TimeStampServiceTest, SignedEnvelopesAreStampedThroughTheService) {
    std::mt19937_64 rng = peerkit::seededGenerator();
    const std::string path =
        token.document("document.bin", peerkit::randomBytes<std::string>(rng, 70000));
    // The tool reads the PIN first and then the two account lines, so the order of the lines is
    // fixed.
    const std::string input = std::string(userPin) + "\n" + account();
    for (const bool detached : {false, true}) {
        SCOPED_TRACE(detached ? "detached" : "attached");
        const std::string envelope = path + (detached ? ".p7s" : ".p7m");
        std::vector<std::string> arguments = {"cadest", softhsmModule, path, envelope};
        if (detached)
            arguments.push_back("--detached");
        EXPECT_EQ(tool(arguments, input), std::make_pair(0, std::string("OK")));
        // A detached envelope does not carry the document, so openssl has to be given it; an
        // attached one is verified by itself and its content compared below.
        EXPECT_TRUE(verifies(envelope, detached ? std::vector<std::string>{"-content", path}
                                                : std::vector<std::string>{}));
        if (!detached) {
            EXPECT_EQ(peerkit::run({"cmp", path, file("verified")}).status, 0);
        }
        EXPECT_EQ(verifiedStamps(envelope), 1);
    }
    const std::vector<std::string> bodies = requests();
    // Two runs of the tool must give exactly two requests, one stamp each. The check is fatal
    // because the loop below takes the bodies apart.
    ASSERT_EQ(bodies.size(), 2u);
    for (const std::string& body : bodies) {
        const std::string head = std::string("fTIPO=HASH-MARCA&") + encodedAccount + "&fHASH=";
        EXPECT_EQ(body.substr(0, head.size()), head);
        // Between the head and this tail lie the 64 hex digits of a SHA-256 value. Only their
        // length is checked here; that the stamp covers the right digest is shown by
        // verifiedStamps.
        EXPECT_EQ(body.substr(head.size() + 64), "&fSERIAL_NUMBER=0");
    }
}

TEST_F(TimeStampServiceTest, OpensslEnvelopesAreStampedAgain) {
    const std::string path = token.document("document.txt", "documento\n");
    const std::string envelope = file("theirs.p7m");
    // The envelope is made by openssl alone, so stamping is shown to work on a structure this
    // library did not write.
    peer({"openssl", "cms", "-sign", "-cades", "-binary", "-nodetach", "-md", "sha256", "-in", path,
          "-signer", signer.certificatePem, "-inkey", signer.key, "-outform", "DER", "-out",
          envelope});
    // Both runs work on the same file, so the second stamp has to be added beside the first; the
    // count of 2 below would be 1 if it replaced it.
    for (const char* mode : {"normal", "nonce"}) {
        setMode(mode);
        EXPECT_EQ(tool({"mark", softhsmModule, envelope}, account()).first, 0);
    }
    EXPECT_TRUE(verifies(envelope));
    EXPECT_EQ(verifiedStamps(envelope), 2);
    // A second signer: no single signer to stamp.
    const SignerFiles second = token.addSigner("52");
    peer({"openssl", "cms", "-resign", "-binary", "-inform", "DER", "-in", envelope, "-signer",
          second.certificatePem, "-inkey", second.key, "-outform", "DER", "-out", file("two.p7m")});
    EXPECT_EQ(tool({"mark", softhsmModule, file("two.p7m")}, account()),
              std::make_pair(1, std::string("Errore nella lettura del firmatario")));
}

TEST_F(TimeStampServiceTest, BadRepliesLeaveTheEnvelopeAsSigned) {
    const std::string path = token.document("document.txt", "documento\n");
    const std::string envelope = path + ".p7m";
    const std::vector<unsigned char> id = hexBytes("51");
    {
        // The block closes the session before the tool, a process of its own, opens the token.
        OpenSession session;
        ASSERT_EQ(cvSignFile(id.data(), id.size(), path.c_str(), envelope.c_str()), 0);
    }
    // The exact bytes before any stamping attempt, against which each failure is compared.
    const std::string signedOnce = peerkit::readFile<std::string>(envelope);
    const std::string refused = "Errore nella lettura del TimeStamping Response";
    const std::string failed = "Errore marca temporale!";
    const std::pair<std::string, std::string> cases[] = {
        {"errno", failed},           {"http500", failed},      {"delay", failed},
        {"garbage", failed},         {"otherdigest", refused}, {"rejection", refused},
        {"grantednotoken", refused}, {"big", refused},         {"redirect", failed},
    };
    for (const auto& [mode, text] : cases) {
        SCOPED_TRACE(mode);
        setMode(mode);
        // "delay" answers a valid stamp after 7 s: only the 5-second limit makes it fail.
        EXPECT_EQ(tool({"mark", softhsmModule, envelope}, account()), std::make_pair(1, text));
        // All modes run on one file, so a change left by any of them would show here and in the
        // cases after it.
        EXPECT_EQ(peerkit::readFile<std::string>(envelope), signedOnce);
    }
    // Wrong account: the service's refusal.
    setMode("normal");
    // The mode is normal again, so the wrong password is the only thing that can make this run
    // fail.
    EXPECT_EQ(tool({"mark", softhsmModule, envelope}, std::string(tsaUser) + "\naltra\n"),
              std::make_pair(1, failed));
    EXPECT_EQ(peerkit::readFile<std::string>(envelope), signedOnce);
}

TEST_F(TimeStampServiceTest, ServiceRequestsAndTheirReplies) {
    const std::string path = token.document("document.txt", "file da marcare\n");
    CssmLayer layer;
    ASSERT_EQ(layer.digest(path.c_str()), 0);
    const std::string sha1 = peerkit::firstWord(peer({"sha1sum", path}));
    EXPECT_EQ(layer.digest(), sha1);
    // The failed digest leaves the earlier one in place: the requests made below still carry the
    // SHA-1 of the first file.
    EXPECT_EQ(layer.digest(file("missing").c_str()), 5);
    EXPECT_EQ(layer.error(), "Err5");

    EXPECT_EQ(layer.verifyTemporalMark(url(), tsaUser, tsaPassword), "150");
    EXPECT_EQ(layer.writeTemporalMark(url(), tsaUser, tsaPassword), 0);
    peerkit::writeFile(file("reply.b64"), layer.temporalMark());
    peer({"openssl", "base64", "-d", "-in", file("reply.b64"), "-out", file("reply.tsr")});
    EXPECT_NE(peer({"openssl", "ts", "-reply", "-in", file("reply.tsr"), "-text"})
                  .find("Status: Granted."),
              std::string::npos);
    // Copied now because the next request with a reply overwrites the stored mark, while the
    // expected body of the verification request needs this one.
    const std::string mark = layer.temporalMark();
    // Sends the stored digest together with the stored mark, so it must follow both the digest and
    // a successful writeTemporalMark.
    EXPECT_EQ(layer.verificaHash(url()), 0);
    EXPECT_EQ(layer.markDate(), CssmLayer::utc2Date("20261217103045"));
    EXPECT_EQ(layer.markSerialNumber(), "0A1B2C3D");
    setMode("errno");
    // Failure is reported by the return value only: an error text sent with a normal reply still
    // takes the place of the mark, while an HTTP failure below leaves it as it was.
    EXPECT_EQ(layer.writeTemporalMark(url(), tsaUser, tsaPassword), 24);
    EXPECT_NE(layer.temporalMark().find("ERRNO"), std::string::npos) << "still replaced";
    setMode("http500");
    EXPECT_EQ(layer.writeTemporalMark(url(), tsaUser, tsaPassword), 24);
    EXPECT_NE(layer.temporalMark().find("ERRNO"), std::string::npos) << "no reply, kept";
    const std::string deadUrl = "http://127.0.0.1:" + std::to_string(peerkit::freePort()) + "/";
    EXPECT_EQ(layer.verificaHash(deadUrl), 2);
    EXPECT_EQ(layer.verifyTemporalMark(deadUrl, tsaUser, tsaPassword),
              "Impossibile recuperare le informazioni relative alla marcatura temporale!");
    EXPECT_EQ(layer.writeTemporalMark("", tsaUser, tsaPassword), 24) << "no service configured";
    EXPECT_EQ(layer.writeTemporalMark("file:///etc/passwd", tsaUser, tsaPassword), 24);

    const std::vector<std::string> bodies = requests();
    ASSERT_EQ(bodies.size(), 5u);
    EXPECT_EQ(bodies[0], std::string("fTIPO=CONTA-MARCA&") + encodedAccount);
    EXPECT_EQ(bodies[1], std::string("fTIPO=HASH-MARCA&") + encodedAccount + "&fHASH=" + sha1 +
                             "&fSERIAL_NUMBER=0");
    std::string encodedMark;
    // Letters and digits stay and each other byte becomes a percent sign with two hex digits,
    // which matters for the plus, slash and equals signs of Base64. The cast keeps isalnum defined
    // for bytes above 127.
    for (const char c : mark)
        encodedMark += std::isalnum((unsigned char)c)
                           ? std::string(1, c)
                           : "%" + peerkit::toHex((const unsigned char*)&c, 1);
    EXPECT_EQ(bodies[2], "fTIPO=VERIFICAHASH-ESITO&fUSER=PRQVELD&fHASH=" + sha1 +
                             "&fSERIAL_NUMBER=0&fMARCA=" + encodedMark);
}

TEST(TimeStampSettings, DatesReadAsUtc) {
    // Exactly 14 digits are accepted. The third case is the last second of 29 February 2000, one
    // before 951868800, so the leap day must count. Thirteen digits, a letter or a non-ASCII byte
    // in the last place give -1.
    const std::pair<const char*, time_t> cases[] = {
        {"20261217103045", 1797503445}, {"19700101000000", 0},  {"20000229235959", 951868799},
        {"2026121710304", -1},          {"2026121710304Z", -1}, {"", -1},
        {"2026121710304\xC3", -1},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(CssmLayer::utc2Date(text), expected) << text;
}

TEST(TimeStampSettings, AddressAndAccountComeFromTheEnvironment) {
    // Cleared first so that the defaults are seen whatever environment the test program was
    // started with.
    unsetenv("NEXA_TSA_URL");
    unsetenv("NEXA_TSA_VERIFY_USER");
    EXPECT_EQ(tsaServiceUrl(), "") << "no service without a host";
    EXPECT_EQ(tsaVerifyUser(), "PRQVELD");
    // Set after the functions have already been called once, so they have to read the environment
    // at each call and not keep the first answer.
    setenv("NEXA_TSA_URL", "https://marche.example/cdie/DtsService", 1);
    setenv("NEXA_TSA_VERIFY_USER", "ALTRO", 1);
    EXPECT_EQ(tsaServiceUrl(), "https://marche.example/cdie/DtsService");
    EXPECT_EQ(tsaVerifyUser(), "ALTRO");
    // The environment belongs to the whole process and would otherwise reach the tests that run
    // after this one.
    unsetenv("NEXA_TSA_URL");
    unsetenv("NEXA_TSA_VERIFY_USER");
}

TEST_F(TimeStampServiceTest, AServiceOverTlsMustProveItself) {
    // The stand-in's certificate is trusted by nobody: the request fails before anything is sent.
    const peerkit::Peer tls{
        {"/usr/bin/python3", TsaStandIn::script(), "serve", "{port}", tsa.folder(), "tls"}};
    CssmLayer layer;
    const std::string address =
        "https://127.0.0.1:" + std::to_string(tls.port()) + "/cdie/DtsService";
    // The hash has the 64 digits of a real SHA-256, so its length gives no reason to refuse the
    // call.
    EXPECT_EQ(layer.writeTemporalMarkForCadesT(address, std::string(64, 'a'), tsaUser, tsaPassword),
              24);
    EXPECT_EQ(layer.verifyTemporalMark(address, tsaUser, tsaPassword),
              "Impossibile recuperare le informazioni relative alla marcatura temporale!");
    // The TLS server shares the fixture's folder, so a body that got through would appear in the
    // same log.
    EXPECT_TRUE(requests().empty()) << "no body reached the server";
}
