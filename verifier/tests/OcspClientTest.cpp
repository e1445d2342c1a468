// The OCSP client against `openssl ocsp` as a responder on 127.0.0.1 (a delegated responder, or the
// CA itself without certificates): good, revoked with reason and dates as -resp_text prints them,
// unknown, the CertID of `openssl ocsp -reqout`, and the responders whose answers must be refused.
#include "BigInteger.h"
#include "CertID.h"
#include "Certificate.h"
#include "CryptoDevice.h"
#include "CryptokiLibrary.h"
#include "OCSPRequest.h"
#include "OcspClient.h"
#include "Request.h"
#include "RequestList.h"
#include "SecureBuffer.h"
#include "TBSRequest.h"
#include "TestPki.h"
#include "Time.h"
#include "testing/peerkit/launcher.h"
#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

using namespace peerkit;

namespace {

// The library, the device and its session are function-local statics, set up on the first call and
// shared by later tests in the process. The device is declared after the library it points to, so
// it is destroyed first. openSession reports success as 255. The outcome is kept, so a failed
// opening fails the expectation again on later calls and the session is not opened twice.
CryptoDevice& builtInDevice() {
    static CryptokiLibrary library;
    static CryptoDevice device(&library);
    static const bool opened = device.openSession(0, nullptr, 0) == 255;
    EXPECT_TRUE(opened);
    return device;
}

// Swaps the last four characters for ".key", so "leaf.pem" becomes "leaf.key". It relies on a
// four-character extension and on the key lying beside its certificate.
std::string keyOf(const std::string& pem) {
    return pem.substr(0, pem.size() - 4) + ".key";
}

// The certificate is decoded from DER, so openssl converts the PEM file first. The check is an
// EXPECT because googletest's ASSERT macros cannot be used in a function that returns a value.
// After a failed decode the caller still gets an object, not null.
std::unique_ptr<Certificate> certificateOf(const std::string& pem) {
    const Bytes der = bytesOf(runOk({"openssl", "x509", "-in", pem, "-outform", "DER"}));
    SecureBuffer b(&builtInDevice(), 10);
    b.assign(der.data(), uint32_t(der.size()));
    auto certificate = std::make_unique<Certificate>();
    EXPECT_EQ(certificate->decodeWithTbsDigest(&b), 1);
    return certificate;
}

// The certificate is a temporary that lives until the end of the return statement, long enough for
// its serial to be returned by value.
BigInteger serialOf(const std::string& pem) {
    return certificateOf(pem)->peekTbsCertificate()->getSerialNumber();
}

// `openssl ocsp` answering for the CA, signing with the given certificate and key.
std::unique_ptr<Peer> responder(const TestCa& ca, const std::string& signer, const std::string& key,
                                const std::vector<std::string>& options = {}) {
    // Peer is handed a "{port}" placeholder, and the port in use is read back through peer.port().
    // The index is the CA's database, where openssl looks up the status of a serial. With
    // -ignore_err the responder keeps running after a malformed request.
    std::vector<std::string> argv = {"openssl", "ocsp",           "-index",     ca.index(), "-port",
                                     "{port}",  "-rsigner",       signer,       "-rkey",    key,
                                     "-CA",     ca.certificate(), "-ignore_err"};
    argv.insert(argv.end(), options.begin(), options.end());
    return std::make_unique<Peer>(argv, listeningOnIpv6Any);
}

std::string urlOf(const Peer& peer) {
    return "http://127.0.0.1:" + std::to_string(peer.port()) + "/";
}

// timegm reads the fields as UTC, where mktime would apply the local time zone. The struct starts
// zeroed because strptime fills just the fields its format names. For example, "Jan  2 00:00:00
// 1970 GMT" gives 86400.
time_t opensslDate(const std::string& text) {
    struct tm parts {};
    EXPECT_NE(strptime(text.c_str(), "%b %d %H:%M:%S %Y GMT", &parts), nullptr) << text;
    return timegm(&parts);
}

// Returns what follows the first occurrence of the label, up to the end of its line. A missing
// label gives an empty string, which opensslDate then reports as a failed expectation.
std::string fieldAfter(const std::string& text, const std::string& label) {
    size_t at = text.find(label);
    if (at == std::string::npos)
        return {};
    at += label.size();
    // Without a closing newline, npos minus at is still larger than what is left, so substr runs
    // to the end of the text.
    return text.substr(at, text.find('\n', at) - at);
}

// googletest builds a new fixture for each test, so directory, CA and client start fresh while the
// device is shared. The member order matters: ca is built in dir, so dir must come first and is
// destroyed after it.
class OcspTest : public testing::Test {
protected:
    TempDir dir;
    TestCa ca{dir, "one", "http://127.0.0.1:1"};
    OcspClient client{&builtInDevice()};
};

TEST_F(OcspTest, AnswersOfADelegatedResponderAndOfTheCa) {
    const std::string signer = ca.issue("responder", "ocsp_ext");
    // An empty revoke list leaves the leaf good, expected as result 0 with status -1; a revoked
    // leaf gives 255, also with -1. The reason is the CRL reason code: 1 for keyCompromise, and 6,
    // certificateHold, for the hold.
    struct Leaf {
        std::vector<std::string> revoke;
        unsigned char result;
        int status;
        int reason;
        std::string pem;
    } leaves[] = {
        {{}, 0, -1, 0, ""},
        {{"-crl_reason", "keyCompromise"}, 255, -1, 1, ""},
        {{"-crl_hold", "holdInstructionReject"}, 255, -1, 6, ""},
    };
    // The loop takes references because it stores the path of each issued leaf for the queries
    // below. Issuing and revoking come before a responder starts, so its index already holds the
    // final states.
    for (Leaf& leaf : leaves) {
        leaf.pem = ca.issue("leaf");
        if (!leaf.revoke.empty())
            ca.revoke(leaf.pem, leaf.revoke);
    }
    std::unique_ptr<Certificate> issuer = certificateOf(ca.certificate());
    // The first pass is signed by the delegated certificate. The second is signed by the CA key
    // and carries no certificates, so the client has to verify it with the issuer it was given.
    for (int delegated = 1; delegated >= 0; --delegated) {
        auto peer = delegated ? responder(ca, signer, keyOf(signer))
                              : responder(ca, ca.certificate(), ca.key(), {"-resp_no_certs"});
        for (const Leaf& leaf : leaves) {
            // One client serves both passes, so on the second the good leaf, with expected reason
            // 0, is queried after revoked ones.
            client.reset();
            EXPECT_EQ(
                client.checkCertificate(urlOf(*peer).c_str(), issuer.get(), serialOf(leaf.pem)),
                leaf.result)
                << leaf.pem << " delegated " << delegated;
            EXPECT_EQ(client.getStatusCode(), leaf.status);
            EXPECT_EQ(client.getRevocationReason(), leaf.reason);
            if (leaf.revoke.empty())
                continue;
            // openssl asks the same responder again and its printed text serves as the oracle for
            // the date. -noverify is enough, as just the text is used.
            const std::string text =
                runOk({"openssl", "ocsp", "-issuer", ca.certificate(), "-cert", leaf.pem, "-url",
                       urlOf(*peer), "-resp_text", "-noverify"});
            std::unique_ptr<Time> revoked(client.getRevocationTime());
            ASSERT_TRUE(revoked);
            EXPECT_EQ(revoked->getSeconds(), opensslDate(fieldAfter(text, "Revocation Time: ")));
            std::unique_ptr<Time> thisUpdate(client.getThisUpdate());
            ASSERT_TRUE(thisUpdate);
            // The answer may be produced within the current second, so equality is allowed.
            EXPECT_LE(thisUpdate->getSeconds(), Time::currentSeconds());
        }
        // A serial the responder does not know.
        client.reset();
        // Result 0 is also what a good certificate gives. The status tells them apart: -1 there,
        // 5214 here.
        EXPECT_EQ(
            client.checkCertificate(urlOf(*peer).c_str(), issuer.get(), BigInteger(0x7777777)), 0);
        EXPECT_EQ(client.getStatusCode(), 5214);
    }
}

TEST_F(OcspTest, CertIdEqualsOpensslsRequest) {
    const std::string leaf = ca.issue("leaf");
    // With -reqout and no -url, openssl writes the request to the file, so this test needs no
    // responder.
    runOk({"openssl", "ocsp", "-issuer", ca.certificate(), "-cert", leaf, "-reqout",
           dir.file("req.der"), "-no_nonce"});
    const Bytes der = readFile(dir / "req.der");
    Buffer in;
    in.assign(der.data(), uint32_t(der.size()));
    OCSPRequest request;
    ASSERT_EQ(request.decode(&in), 1);
    // theirs points into request, which must stay alive until the encoding below. ours is a new
    // object owned by the test.
    const CertID* theirs = request.peekTbsRequest()->peekRequestList()->peekAt(0)->peekReqCert();
    std::unique_ptr<CertID> ours =
        client.makeCertId(certificateOf(ca.certificate()).get(), serialOf(leaf));
    ASSERT_TRUE(ours);
    Buffer a, b;
    theirs->encode(&a);
    ours->encode(&b);
    // Comparing the encodings covers the whole CertID at once, and hexadecimal keeps a mismatch
    // readable.
    EXPECT_EQ(toHex(b.getData(), b.getLength()), toHex(a.getData(), a.getLength()));
}

// The responders use the index of the leaf's own CA, where the leaf is good, so the refusal has to
// come from the signer: no OCSP key usage, a validity that ended in 2020, or another issuer.
TEST_F(OcspTest, RespondersThatMustBeRefused) {
    const std::string leaf = ca.issue("leaf");
    TestCa other(dir, "other", "http://127.0.0.1:1");
    const std::string noEku = ca.issue("noeku", "ocsp_noeku");
    const std::string expired = ca.issue(
        "expired", "ocsp_ext", {"-startdate", "20200101000000Z", "-enddate", "20200201000000Z"});
    const std::string foreign = other.issue("foreign", "ocsp_ext");
    std::unique_ptr<Certificate> issuer = certificateOf(ca.certificate());
    for (const std::string& signer : {noEku, expired, foreign}) {
        auto peer = responder(ca, signer, keyOf(signer));
        client.reset();
        EXPECT_EQ(client.checkCertificate(urlOf(*peer).c_str(), issuer.get(), serialOf(leaf)), 0);
        EXPECT_EQ(client.getStatusCode(), 5214) << signer;
    }
    // Another CA signing for itself without certificates.
    auto peer = responder(ca, other.certificate(), other.key(), {"-resp_no_certs"});
    EXPECT_EQ(client.checkCertificate(urlOf(*peer).c_str(), issuer.get(), serialOf(leaf)), 0);
    EXPECT_EQ(client.getStatusCode(), 5214);
    // No TLS under the HTTPS client; nothing listens at an unused port.
    EXPECT_EQ(client.checkCertificate("https://127.0.0.1:1/", issuer.get(), serialOf(leaf)), 0);
    EXPECT_EQ(client.getStatusCode(), 5214);
    EXPECT_EQ(
        client.checkCertificate(("http://127.0.0.1:" + std::to_string(freePort()) + "/").c_str(),
                                issuer.get(), serialOf(leaf)),
        0);
    EXPECT_EQ(client.getStatusCode(), 5214);
}

}  // namespace

namespace {

// Answers crafted by python3-cryptography and served by the recording HTTP stand-in: only the
// baseline cases may say good or revoked; none of the others may ever give 0 with status -1.
TEST_F(OcspTest, CraftedAnswersFailClosed) {
    const std::string leaf = ca.issue("leaf");
    const std::string other = ca.issue("other");
    std::filesystem::create_directories(dir / "answers");
    runOk({"/usr/bin/python3", std::string(NEXA_SOURCE_DIR) + "/verifier/tests/ocsp_answers.py",
           ca.certificate(), ca.key(), leaf, other, dir.file("answers")});
    // The name serves as file name, URL path and failure label. A stale revoked answer still gives
    // 255, while a stale good one is told from a valid one by its status 5219.
    struct Case {
        const char* name;
        unsigned char result;
        int status;
    } cases[] = {
        {"good", 0, -1},
        {"revoked", 255, -1},
        {"nextUpdatePast", 0, 5219},
        {"revokedNextUpdatePast", 255, 5219},
        {"oldWithoutNonceOrNext", 0, 5219},
        {"tryLater", 0, 5214},
        {"status4", 0, 5214},
        {"status7", 0, 5214},
        {"noBytes", 0, 5214},
        {"otherType", 0, 5214},
        {"unknownStatusTag", 0, 5214},
        {"otherCertificate", 0, 5214},
        {"otherNonce", 0, 5214},
        {"badSignature", 0, 5214},
        {"thisUpdateAhead", 0, 5214},
        {"prefix", 0, 5214},
        {"html", 0, 5214},
    };
    // The JSON table is built by hand, one entry per path. The size is 1 while the table holds
    // just the brace, so the first entry gets no comma. The body is in hexadecimal, but
    // Content-Length counts the DER bytes.
    std::string table = "{";
    for (const Case& c : cases) {
        const Bytes der = readFile(dir / "answers" / c.name);
        ASSERT_FALSE(der.empty()) << c.name;
        table += std::string(table.size() > 1 ? "," : "") + "\"/" + c.name +
                 "\": {\"status\": \"HTTP/1.0 200 OK\", \"headers\": [\"Content-Type: "
                 "application/ocsp-response\", \"Content-Length: " +
                 std::to_string(der.size()) + "\"], \"body\": \"" + hex(der) + "\"}";
    }
    writeFile(dir / "table.json", table + "}");
    Peer peer({"/usr/bin/python3", standIn("http_peer.py"), "{port}", dir.file("record"),
               dir.file("table.json")});
    std::unique_ptr<Certificate> issuer = certificateOf(ca.certificate());
    for (const Case& c : cases) {
        client.reset();
        const std::string url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/" + c.name;
        EXPECT_EQ(client.checkCertificate(url.c_str(), issuer.get(), serialOf(leaf)), c.result)
            << c.name;
        EXPECT_EQ(client.getStatusCode(), c.status) << c.name;
    }
    // Every request was a POST of application/ocsp-request carrying a nonce extension.
    const std::string record = readFile<std::string>(dir / "record");
    // The record holds the traffic in hexadecimal, so the text searched for is converted the same
    // way.
    EXPECT_NE(record.find(hex("POST /good HTTP/1.0\r\n")), std::string::npos);
    EXPECT_NE(record.find(hex("application/ocsp-request")), std::string::npos);
    EXPECT_NE(record.find("06092b0601050507300102"), std::string::npos);
}

}  // namespace

namespace {

// The certificate is issued with the same extension section as the delegated responder accepted
// above. The P-256 key is what sets it apart, and it must lead to a refusal.
TEST_F(OcspTest, AnEcResponderIsNeverBelieved) {
    const std::string leaf = ca.issue("leaf");
    const std::string ec =
        ca.issue("ec", "ocsp_ext", {}, {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"});
    auto peer = responder(ca, ec, keyOf(ec));
    std::unique_ptr<Certificate> issuer = certificateOf(ca.certificate());
    EXPECT_EQ(client.checkCertificate(urlOf(*peer).c_str(), issuer.get(), serialOf(leaf)), 0);
    EXPECT_EQ(client.getStatusCode(), 5214);
}

}  // namespace
