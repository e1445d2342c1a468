// OCSP requests and responses against openssl ocsp (requests made with -reqout, responses with
// -index ... -respout, no server) and asn1crypto: every form round-trips byte for byte, the fields
// read are those openssl prints, signatures made by openssl verify over the body as received and
// fail after any change, and what we sign passes openssl.
#include "AlgorithmIdentifier.h"
#include "Asn1TestSupport.h"
#include "BasicOCSPResponse.h"
#include "CertID.h"
#include "CertStatus.h"
#include "Certificate.h"
#include "CrlID.h"
#include "DeviceTestSupport.h"
#include "DigestInfo.h"
#include "Extensions.h"
#include "Name.h"
#include "OCSPRequest.h"
#include "OCSPResponse.h"
#include "Request.h"
#include "RequestList.h"
#include "ResponderID.h"
#include "ResponseBytes.h"
#include "ResponseData.h"
#include "RevokedInfo.h"
#include "SecureBuffer.h"
#include "Signature.h"
#include "SingleResponse.h"
#include "SingleResponseList.h"
#include "SubjectPublicKeyInfo.h"
#include "TBSCertificate.h"
#include "TBSRequest.h"
#include "Time.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace peerkit;

namespace {

// Runs the openssl and python command lines in a temporary directory, reads the DER they write,
// and passes it through the library's decode, encode, sign and verify calls. OcspFixture supplies
// the CA and two certificates, and its request() output is what response() answers. Small helpers
// then peel an answer layer by layer: basicOf takes the inner DER out of the OCSPResponse,
// decodeBasic parses it, and firstAnswer reaches the first SingleResponse. Verification tests use
// a BuiltInDevice, and signing tests use a SoftHsmSigner that holds a key. Output files have
// constant names and are overwritten by later calls, so the helpers return bytes, not paths.
const char* const sha1Oid = "1.3.14.3.2.26";
const char* const sha256WithRsa = "1.2.840.113549.1.1.11";
const char* const ocspBasic = "1.3.6.1.5.5.7.48.1.1";

// The output name is the same on each call, so a second call overwrites the first. That does no
// harm because the bytes are read back before returning.
Bytes pemToDer(const TempDir& dir, const std::string& pem) {
    const std::string out = dir.file("pem-to-der.der");
    runOk({"openssl", "x509", "-in", pem, "-outform", "DER", "-out", out});
    return readFile(out);
}

// Uses EXPECT, not ASSERT, because ASSERT needs a function returning void. A failed decode is
// recorded and the partly filled object is still returned.
std::unique_ptr<Certificate> certificateOf(const Bytes& der) {
    auto certificate = std::make_unique<Certificate>();
    EXPECT_EQ(decodeAll(*certificate, der), 1);
    return certificate;
}

// The get form hands over an object the caller owns, unlike the peek form used to reach it.
// Several tests pass a temporary certificate here and go on using the key after that certificate
// is gone.
std::unique_ptr<SubjectPublicKeyInfo> keyOf(const Certificate& certificate) {
    return std::unique_ptr<SubjectPublicKeyInfo>(
        certificate.peekTbsCertificate()->getSubjectPublicKeyInfo());
}

// A CA with two end-entity certificates (serials 1001, 1002), and the files openssl ocsp needs.
struct OcspFixture {
    // The serials are hexadecimal text: "1001" is 0x1001 (4097 decimal), which is why tests set
    // 0x1001 and read serials back in base 16. Here index is only a path; openssl reads the file
    // later through -index.
    OcspFixture() : ca(dir, "/CN=OCSP Root") {
        first = ca.signWithCa("first", "/CN=First", "1001", "260101000000Z", "351231235959Z",
                              "[ee]\nbasicConstraints=CA:FALSE\n", "ee");
        second = ca.signWithCa("second", "/CN=Second", "1002", "260101000000Z", "351231235959Z",
                               "[ee]\nbasicConstraints=CA:FALSE\n", "ee");
        index = dir.file("index.txt");
    }
    // openssl ocsp -reqout with the extra arguments (the first certificate unless others given).
    Bytes request(std::vector<std::string> extra) const {
        // The order matters to openssl ocsp: -issuer must come before any -cert or -serial,
        // because each certificate ID is computed from the issuer given so far. The caller's
        // arguments are therefore appended after it. Unless -no_nonce is among them, openssl adds
        // a random nonce and two calls give different bytes.
        std::vector<std::string> args{"openssl", "ocsp", "-issuer", ca.certificate()};
        args.insert(args.end(), extra.begin(), extra.end());
        const std::string out = dir.file("request.der");
        args.insert(args.end(), {"-reqout", out});
        runOk(args);
        return readFile(out);
    }
    // openssl ocsp answering the request from the CA's database, signed by the CA.
    Bytes response(const Bytes& requestDer, std::vector<std::string> extra) const {
        // The request goes through a file because -reqin takes a path. With -index and -reqin
        // together openssl answers once and exits. A revocation must be made before this call to
        // show up in the answer.
        writeFile(dir / "in.der", requestDer);
        std::vector<std::string> args{"openssl",  "ocsp",
                                      "-index",   index,
                                      "-rsigner", ca.certificate(),
                                      "-rkey",    ca.key(),
                                      "-CA",      ca.certificate(),
                                      "-reqin",   dir.file("in.der"),
                                      "-respout", dir.file("response.der")};
        args.insert(args.end(), extra.begin(), extra.end());
        runOk(args);
        return readFile(dir.file("response.der"));
    }
    // Members are initialised in declaration order and ca is built from dir, so dir must stay
    // declared before it. Destruction runs in reverse, so the directory also outlives the CA.
    TempDir dir;
    TestCa ca;
    std::string first, second, index;
};

// Checks the clone as well as the original, so a form detail that decoding keeps but clone()
// drops, such as an explicitly written default, shows up as a difference. The ASSERT leaves only
// this helper; the calling test carries on after a failed decode.
template <class T>
void expectRoundTrip(const Bytes& der) {
    T value;
    ASSERT_EQ(decodeAll(value, der), 1);
    EXPECT_EQ(toHex(encodeAll(value)), toHex(der));
    std::unique_ptr<T> copy(value.clone());
    EXPECT_EQ(toHex(encodeAll(*copy)), toHex(der));
}

// The BasicOCSPResponse inside an OCSPResponse.
Bytes basicOf(const Bytes& responseDer) {
    // Gives empty Bytes when there are no response bytes or they have another type. No failure is
    // recorded here for that case, so it is left to the caller's decode of the result.
    OCSPResponse response;
    EXPECT_EQ(decodeAll(response, responseDer), 1);
    EXPECT_EQ(response.getResponseStatus(), 0);
    const ResponseBytes* bytes = response.peekResponseBytes();
    if (!bytes || !bytes->hasResponseType(ocspBasic))
        return {};
    // Copies the bytes out, because the peeked pointer belongs to the local response and dies with
    // it.
    return Bytes(bytes->peekResponse(), bytes->peekResponse() + bytes->getResponseLength());
}

std::unique_ptr<BasicOCSPResponse> decodeBasic(const Bytes& der) {
    auto basic = std::make_unique<BasicOCSPResponse>();
    EXPECT_EQ(decodeAll(*basic, der), 1);
    return basic;
}

// The pointer is borrowed from basic, which must stay alive while the answer is in use.
const SingleResponse* firstAnswer(const BasicOCSPResponse& basic) {
    return basic.peekTbsResponseData()->peekResponses()->peekAt(0);
}

// Takes over an array the caller would otherwise have to delete[], and turns null into an empty
// string. The std::string is built before owned frees the array, so the text is copied in time.
std::string textOf(char* text) {
    std::unique_ptr<char[]> owned(text);
    return owned ? owned.get() : "";
}

// asn1crypto's SHA-1 of a certificate's subject and of its public key's bits.
std::vector<Bytes> issuerHashes(const std::string& pem) {
    // The script prints two lines of hex: the name hash, then the key hash. The first newline
    // splits them, and the second slice runs to the end of the output, including the line break
    // that print adds.
    const std::string out =
        runOk({"/usr/bin/python3", "-c",
               "import sys\nfrom asn1crypto import pem, x509\n"
               "c = x509.Certificate.load(pem.unarmor(open(sys.argv[1], 'rb').read())[2])\n"
               "print(c.subject.sha1.hex()); print(c.public_key.sha1.hex())",
               pem});
    const size_t newline = out.find('\n');
    return {fromHex(out.substr(0, newline)), fromHex(out.substr(newline + 1))};
}

}  // namespace

TEST(OcspRequest, BuiltAsTheEngineBuildsItEqualsOpenssl) {
    OcspFixture f;
    const std::vector<Bytes> hashes = issuerHashes(f.ca.certificate());
    CertID id;
    // The request is assembled from the inside out, CertID, Request, RequestList, TBSRequest,
    // OCSPRequest, with each object complete before it is handed to the next.
    id.setHashAlgorithmByOid(sha1Oid);
    id.setIssuerNameHash(hashes[0].data(), uint32_t(hashes[0].size()));
    id.setIssuerKeyHash(hashes[1].data(), uint32_t(hashes[1].size()));
    id.setSerialNumber(0x1001);
    Request request;
    request.setReqCert(&id);
    RequestList list(&request);
    TBSRequest body;
    body.setRequestList(&list);
    OCSPRequest whole;
    whole.setTbsRequest(&body);
    // Equality byte for byte is possible only with -no_nonce, since a random nonce would differ on
    // each run. The 20 below is the length of a SHA-1 hash, the digest openssl uses for
    // certificate IDs unless told otherwise.
    EXPECT_EQ(toHex(encodeAll(whole)), toHex(f.request({"-cert", f.first, "-no_nonce"})));
    EXPECT_EQ(id.getHashLength(), 20u);
    EXPECT_EQ(textOf(id.getSerialNumberText(16)), "1001");
}

TEST(OcspRequest, OpensslFormsRoundTrip) {
    OcspFixture f;
    // The cases cover a nonce, SHA-256 certificate IDs, two requests in one list, and a signature
    // with and without certificates. The -sha256 stands before -cert because openssl applies a
    // digest option to the IDs that follow it.
    const std::vector<std::vector<std::string>> cases{
        {"-cert", f.first},
        {"-sha256", "-cert", f.first, "-no_nonce"},
        {"-cert", f.first, "-cert", f.second, "-no_nonce"},
        {"-cert", f.first, "-signer", f.ca.certificate(), "-signkey", f.ca.key()},
        {"-cert", f.first, "-signer", f.ca.certificate(), "-signkey", f.ca.key(), "-no_certs"},
    };
    for (const auto& extra : cases) {
        SCOPED_TRACE(extra.back());
        const Bytes der = f.request(extra);
        expectRoundTrip<OCSPRequest>(der);
        OCSPRequest request;
        ASSERT_EQ(decodeAll(request, der), 1);
        // The first certificate leads in each case, the one with two certificates included, so the
        // entry at index 0 has serial 1001 throughout.
        const Request* first = request.peekTbsRequest()->peekRequestList()->peekAt(0);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(textOf(first->peekReqCert()->getSerialNumberText(16)), "1001");
    }
}

TEST(OcspRequest, DigestOfTheReceivedBodyEqualsOpenssl) {
    OcspFixture f;
    const Bytes der = f.request({"-cert", f.first, "-signer", f.ca.certificate(), "-signkey",
                                 f.ca.key(), "-sign_other", f.second});
    writeFile(f.dir / "signed.der", der);
    const std::vector<Asn1Line> lines = asn1parse(f.dir.file("signed.der"));
    ASSERT_GT(lines.size(), 2u);
    writeFile(f.dir / "tbs.der", elementBytes(der, lines[1]));
    const std::string expected =
        firstWord(runOk({"openssl", "dgst", "-sha256", "-r", f.dir.file("tbs.der")}));

    BuiltInDevice builtIn;
    // Decoding with a device makes the body's digest available straight after the decode, before
    // any verification. The hash printed by openssl dgst -r is followed by the file name, hence
    // firstWord above, and 32 bytes is the SHA-256 length.
    auto request = decodeWithDigest<OCSPRequest>(&builtIn.device, der);
    ASSERT_NE(request->peekTbsDigest(), nullptr);
    const DigestInfo* digest = request->peekTbsDigest();
    EXPECT_EQ(hex(digest->peekDigest(), 32), expected);
    std::unique_ptr<Signature> signature(request->getOptionalSignature());
    ASSERT_NE(signature, nullptr);
    EXPECT_EQ(textOf(signature->peekSignatureAlgorithm()->getAlgorithmText()), sha256WithRsa);
}

TEST(OcspRequest, SignedHerePassesOpenssl) {
    OcspFixture f;
    SoftHsmSigner signer;
    OCSPRequest request;
    ASSERT_EQ(decodeAll(request, f.request({"-cert", f.first, "-no_nonce"})), 1);
    AlgorithmIdentifier algorithm(sha256WithRsa, 1);
    // Setting an algorithm on an unsigned request is what makes signAndEncode produce a signature;
    // without one it returns 0 and writes nothing, as the next test shows.
    request.setSignatureAlgorithm(&algorithm);
    SecureBuffer out(&*signer.device, 10);
    // Success is 255 for the signing and verifying calls, while decodeAll reports it as 1, so the
    // two must not be compared with the same constant.
    ASSERT_EQ(request.signAndEncode(&out), 255);
    const Bytes der(out.getData(), out.getData() + out.getLength());
    writeFile(f.dir / "ours.der", der);
    const std::string text =
        runOk({"openssl", "ocsp", "-reqin", f.dir.file("ours.der"), "-req_text"});
    EXPECT_NE(text.find("Signature Algorithm: sha256WithRSAEncryption"), std::string::npos);
    EXPECT_NE(text.find("Serial Number: 1001"), std::string::npos);

    // The -req_text run above only parses and prints, so the signature gets its own check: the
    // signature bits, the encoded body and the token's public key are written out separately and
    // given to openssl dgst -verify. The key is converted to PEM first, the form -verify reads by
    // default.
    std::unique_ptr<Signature> signature(request.getOptionalSignature());
    writeFile(f.dir / "sig.bin", signature->peekBytes(), signature->getLength());
    Buffer tbs;
    request.peekTbsRequest()->encode(&tbs);
    writeFile(f.dir / "tbs.der", tbs.getData(), tbs.getLength());
    writeFile(f.dir / "pub.der", derOf(*signer.key));
    runOk({"openssl", "pkey", "-pubin", "-inform", "DER", "-in", f.dir.file("pub.der"), "-out",
           f.dir.file("pub.pem")});
    EXPECT_EQ(runOk({"openssl", "dgst", "-sha256", "-verify", f.dir.file("pub.pem"), "-signature",
                     f.dir.file("sig.bin"), f.dir.file("tbs.der")}),
              "Verified OK\n");

    // Bytes already held are written unchanged without asking a device.
    SecureBuffer again(nullptr, 10);
    ASSERT_EQ(request.signAndEncode(&again), 255);
    EXPECT_EQ(toHex(Bytes(again.getData(), again.getData() + again.getLength())), toHex(der));
}

TEST(OcspRequest, SigningWithoutSignatureOrKeyWritesNothing) {
    OcspFixture f;
    OCSPRequest request;
    ASSERT_EQ(decodeAll(request, f.request({"-cert", f.first, "-no_nonce"})), 1);
    BuiltInDevice builtIn;
    SecureBuffer out(&builtIn.device, 10);
    // With no algorithm set there is nothing to sign with. The buffer staying empty matters twice,
    // because the same buffer is used again for the second attempt below.
    EXPECT_EQ(request.signAndEncode(&out), 0);
    EXPECT_EQ(out.getLength(), 0u);
    // An algorithm but no key on the device: no signature, nothing written.
    AlgorithmIdentifier algorithm(sha256WithRsa, 1);
    request.setSignatureAlgorithm(&algorithm);
    EXPECT_EQ(request.signAndEncode(&out), 0);
    EXPECT_EQ(out.getLength(), 0u);
}

TEST(OcspRequest, ElementsOutOfPlaceFail) {
    struct Case {
        const char* name;
        const char* der;
    };
    const Case cases[] = {
        // A Request whose SEQUENCE goes on with [1] instead of [0].
        {"request extension tag",
         "30 21 30 1F 30 1D 30 0D 30 09 06 05 2B 0E 03 02 1A 05 00 04 00 04 00 02 01 05 A1 00 A1 "
         "00 A1 00"},
        // A CertID under a SET tag.
        {"CertID tag", "30 0D 30 0B 30 09 31 07 30 00 04 00 04 00 02 01 01"},
        // Hashes of different lengths.
        {"hash lengths", "30 17 30 15 30 13 30 11 30 00 04 02 AA BB 04 03 AA BB CC 02 01 01"},
        // A length beyond the data.
        {"length", "30 7F 30 0B 30 09 30 07 30 00 04 00"},
    };
    // Each row gets a fresh request, so nothing left from a failed decode can influence the next.
    // The trace names the row, since all rows fail on the same source line.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OCSPRequest request;
        EXPECT_EQ(decodeAll(request, fromHex(c.der)), 0);
    }
}

TEST(OcspRequest, VersionAndHashLengthRules) {
    TBSRequest body;
    RequestList list;
    body.setRequestList(&list);
    // The outer length 2 covers just the empty list 30 00: a version that was never set is left
    // out, as DER requires for a default value.
    EXPECT_EQ(toHex(encodeAll(body)), "30 02 30 00");
    // A0 03 02 01 00 is version 0 written out, five bytes, plus two for the empty list, which
    // gives the length 7. Decoding has to remember that it was present, or the encoding would
    // shrink to the four-byte form above and no longer match what a signature covers.
    const Bytes explicitZero = fromHex("30 07 A0 03 02 01 00 30 00");
    TBSRequest decoded;
    ASSERT_EQ(decodeAll(decoded, explicitZero), 1);
    EXPECT_EQ(toHex(encodeAll(decoded)), toHex(explicitZero));

    CertID id;
    const unsigned char twenty[20] = {};
    id.setIssuerNameHash(twenty, 20);
    id.setIssuerKeyHash(twenty, 20);
    EXPECT_EQ(id.getHashLength(), 20u);
    // A null pointer with length 0 removes the key hash. The hash length then drops from 20 to 0,
    // because it stands for a length that both hashes share, although the name hash is still
    // there.
    id.setIssuerKeyHash(nullptr, 0);
    EXPECT_EQ(id.getHashLength(), 0u);
    EXPECT_EQ(id.getIssuerKeyHash(), nullptr);
    // The name hash keeps its own 20 bytes; the absent key hash is written as NULL.
    std::unique_ptr<unsigned char[]> name(id.getIssuerNameHash());
    EXPECT_NE(name, nullptr);
    EXPECT_EQ(id.getIssuerNameHashLength(), 20u);
    // In the first search 04 is the OCTET STRING tag, 14 the length (0x14 = 20) and 00 the first
    // byte of the zeroed array.
    const std::string encoded = toHex(encodeAll(id));
    EXPECT_NE(encoded.find("04 14 00"), std::string::npos);
    EXPECT_NE(encoded.find("05 00"), std::string::npos);
}

TEST(OcspResponse, OpensslAnswersRoundTripWithTheirFields) {
    OcspFixture f;
    f.ca.revoke(f.second, {"-crl_reason", "keyCompromise"});
    // The name is more than a label: the checks below compare it to decide which optional parts
    // must be present, so renaming a row changes what is expected of it.
    struct Case {
        std::string name;
        std::vector<std::string> request;
        std::vector<std::string> response;
        unsigned char status;
        unsigned char reason;
    };
    // The reason is compared only for the revoked row, where keyCompromise is CRLReason 1; the 255
    // in the others is not looked at. Serial 0x4242 was never issued by this CA, which is why its
    // status comes back as unknown.
    const std::vector<Case> cases{
        {"good", {"-cert", f.first, "-no_nonce"}, {}, CertStatus::good, 255},
        {"good with nonce", {"-cert", f.first}, {}, CertStatus::good, 255},
        {"revoked", {"-cert", f.second, "-no_nonce"}, {"-ndays", "7"}, CertStatus::revoked, 1},
        {"by key", {"-cert", f.first, "-no_nonce"}, {"-resp_key_id"}, CertStatus::good, 255},
        {"no certs", {"-cert", f.first, "-no_nonce"}, {"-resp_no_certs"}, CertStatus::good, 255},
        {"unknown", {"-serial", "0x4242", "-no_nonce"}, {}, CertStatus::unknown, 255},
    };
    const auto caCertificate = certificateOf(pemToDer(f.dir, f.ca.certificate()));
    const auto caKey = keyOf(*caCertificate);
    BuiltInDevice builtIn;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes der = f.response(f.request(c.request), c.response);
        // The outer round trip proves nothing about the inner structure, which the OCSPResponse
        // carries as an OCTET STRING of plain bytes. The BasicOCSPResponse is therefore extracted
        // and put through its own round trip.
        expectRoundTrip<OCSPResponse>(der);
        const Bytes basicDer = basicOf(der);
        expectRoundTrip<BasicOCSPResponse>(basicDer);
        auto basic = decodeBasic(basicDer);
        const ResponseData* data = basic->peekTbsResponseData();
        // openssl identifies the responder by subject name unless -resp_key_id asks for the key
        // hash, which is SHA-1 and so 20 bytes long. By default it also includes the signer's
        // certificate and copies a nonce from the request into the response extensions.
        EXPECT_EQ(data->peekResponderID()->peekByName() == nullptr, c.name == "by key");
        if (c.name == "by key")
            EXPECT_EQ(data->peekResponderID()->getByKeyLength(), 20u);
        EXPECT_EQ(basic->peekCerts() == nullptr, c.name == "no certs");
        EXPECT_EQ(data->peekResponseExtensions() != nullptr, c.name == "good with nonce");
        const SingleResponse* answer = firstAnswer(*basic);
        ASSERT_NE(answer, nullptr);
        EXPECT_EQ(answer->peekCertStatus()->getChoice(), c.status);
        EXPECT_EQ(answer->peekThisUpdate()->getTag(), Time::tagGeneralizedTime);
        // openssl writes nextUpdate only when given a validity period, and the revoked row is the
        // one that passes -ndays.
        EXPECT_EQ(answer->peekNextUpdate() != nullptr, c.name == "revoked");
        if (c.status == CertStatus::revoked) {
            const RevokedInfo* info = answer->peekCertStatus()->peekRevokedInfo();
            ASSERT_NE(info, nullptr);
            EXPECT_EQ(info->getRevocationReason(), c.reason);
        }
        // openssl's own reading of the same answer.
        writeFile(f.dir / "basic-of.der", der);
        // -noverify limits openssl to printing; otherwise it would also try to build trust in the
        // signer. Its serials are printed in hexadecimal, so ours is rendered in base 16 before
        // searching.
        const std::string text = runOk(
            {"openssl", "ocsp", "-respin", f.dir.file("basic-of.der"), "-resp_text", "-noverify"});
        const std::string serial = textOf(answer->peekCertID()->getSerialNumberText(16));
        EXPECT_NE(text.find("Serial Number: " + serial), std::string::npos) << text;
        // The object was decoded without a device, so no digest was taken on the way in and the
        // verification has to hash the body itself. Both entry points must accept the CA's key,
        // since the CA signed the answer directly.
        EXPECT_EQ(basic->verifySignature(&builtIn.device, caKey.get()), 255);
        EXPECT_EQ(basic->verifyDataSignature(&builtIn.device, caKey.get()), 255);
    }
}

TEST(OcspResponse, HoldAndCompromiseReasonsAndTimes) {
    OcspFixture f;
    f.ca.revoke(f.first, {"-crl_hold", "holdInstructionReject"});
    f.ca.revoke(f.second, {"-crl_compromise", "20260301120000Z"});
    struct Case {
        std::string certificate;
        unsigned char reason;
        bool invalidity;
    };
    // A hold gives reason 6 (certificateHold), and a compromise time gives reason 1
    // (keyCompromise).
    for (const Case& c : {Case{f.first, 6, false}, Case{f.second, 1, true}}) {
        SCOPED_TRACE(c.certificate);
        const Bytes der = f.response(f.request({"-cert", c.certificate, "-no_nonce"}), {});
        const Bytes basicDer = basicOf(der);
        expectRoundTrip<BasicOCSPResponse>(basicDer);
        auto basic = decodeBasic(basicDer);
        const SingleResponse* answer = firstAnswer(*basic);
        ASSERT_EQ(answer->peekCertStatus()->getChoice(), CertStatus::revoked);
        EXPECT_EQ(answer->peekCertStatus()->peekRevokedInfo()->getRevocationReason(), c.reason);
        EXPECT_EQ(answer->peekSingleExtensions() != nullptr, true);
        const Extensions* extensions = answer->peekSingleExtensions();
        const char* expectedOid = c.invalidity ? "2.5.29.24" : "2.5.29.23";
        EXPECT_EQ(extensions->hasExtnIdAt(0, expectedOid), 255);
    }
}

TEST(OcspResponse, SignatureFailsAfterAnyChangeOrWithAnotherKey) {
    OcspFixture f;
    // Leaving the certificates out makes the signature the last element, so the final byte of
    // basicDer belongs to the signature. The flip at basicDer.size() - 1 below depends on this.
    const Bytes basicDer = basicOf(f.response(f.request({"-cert", f.first}), {"-resp_no_certs"}));
    const auto caKey = keyOf(*certificateOf(pemToDer(f.dir, f.ca.certificate())));
    const auto otherKey = keyOf(*certificateOf(pemToDer(f.dir, f.first)));
    BuiltInDevice builtIn;
    // Two routes are covered: here the digest is taken during decoding, while decodeBasic below
    // has no device and leaves hashing to the verification.
    EXPECT_EQ(decodeWithDigest<BasicOCSPResponse>(&builtIn.device, basicDer)
                  ->verifySignature(&builtIn.device, caKey.get()),
              255);
    EXPECT_EQ(decodeBasic(basicDer)->verifySignature(&builtIn.device, otherKey.get()), 0);
    // A flipped bit in the body (the nonce's last byte) or in the signature.
    const size_t bodyByte = 60;
    for (size_t at : {bodyByte, basicDer.size() - 1}) {
        Bytes flipped = basicDer;
        flipped[at] ^= 0x01;
        auto basic = std::make_unique<BasicOCSPResponse>();
        // A flip may also break the structure, and a failed decode counts as a rejection. Whatever
        // still decodes must fail the signature check.
        if (decodeAll(*basic, flipped) == 1) {
            EXPECT_EQ(basic->verifySignature(&builtIn.device, caKey.get()), 0) << at;
        }
    }
}

TEST(OcspResponse, SignatureCoversTheReceivedBody) {
    // A body with an explicit critical FALSE, which a re-encoding drops, signed by openssl dgst.
    OcspFixture f;
    // The BOOLEAN FALSE is the three bytes 01 01 00, which DER omits because FALSE is the default.
    // The extension value begins with 0410 because the nonce is itself an OCTET STRING of 16 bytes
    // inside the extension's OCTET STRING.
    const Bytes body = opensslGenconf(f.dir, R"(asn1=SEQUENCE:data
[data]
responder=EXPLICIT:2,FORMAT:HEX,OCTETSTRING:00112233445566778899AABBCCDDEEFF00112233
produced=GENTIME:20260101000000Z
responses=SEQUENCE:responses
extensions=EXPLICIT:1,SEQUENCE:extensions
[responses]
answer=SEQUENCE:answer
[answer]
id=SEQUENCE:certid
status=IMPLICIT:0,NULL
this=GENTIME:20260101000000Z
[certid]
algorithm=SEQUENCE:sha1
name=FORMAT:HEX,OCTETSTRING:0000000000000000000000000000000000000000
key=FORMAT:HEX,OCTETSTRING:1111111111111111111111111111111111111111
serial=INTEGER:0x1001
[sha1]
oid=OID:sha1
parameters=NULL
[extensions]
nonce=SEQUENCE:nonce
[nonce]
oid=OID:1.3.6.1.5.5.7.48.1.2
critical=BOOLEAN:FALSE
value=FORMAT:HEX,OCTETSTRING:0410A1A2A3A4A5A6A7A8A9AAABACADAEAFB0
)");
    writeFile(f.dir / "body.der", body);
    runOk({"openssl", "dgst", "-sha256", "-sign", f.ca.key(), "-out", f.dir.file("sig.bin"),
           f.dir.file("body.der")});
    const Bytes signature = readFile(f.dir.file("sig.bin"));
    Buffer whole;
    AlgorithmIdentifier algorithm(sha256WithRsa, 1);
    // A SEQUENCE header carries its length up front, so the content is summed before anything is
    // written. The three terms must match the three writes below: body, algorithm, signature. The
    // final 0 passed to writeBitString is the count of unused bits, none here because a signature
    // is whole bytes.
    const uint32_t content = uint32_t(body.size()) + algorithm.encodedLength(&whole) +
                             whole.bitStringEncodedLength(uint32_t(signature.size()));
    whole.writeSequenceHeader(content);
    whole.appendBytes(body.data(), uint32_t(body.size()));
    algorithm.encode(&whole);
    whole.writeBitString(signature.data(), uint32_t(signature.size()), 0);
    const Bytes der(whole.getData(), whole.getData() + whole.getLength());

    const auto caKey = keyOf(*certificateOf(pemToDer(f.dir, f.ca.certificate())));
    BuiltInDevice builtIn;
    auto basic = decodeBasic(der);
    // The re-encoding differs from what was signed, yet the signature holds over what was received.
    Buffer reencoded;
    basic->peekTbsResponseData()->encode(&reencoded);
    // Confirms that the setup works: were the lengths equal, the checks that follow could pass
    // even if verification hashed a re-encoding.
    EXPECT_NE(reencoded.getLength(), body.size());
    EXPECT_EQ(basic->verifySignature(&builtIn.device, caKey.get()), 255);
    // Decodes afresh, so the result cannot depend on anything the previous verification left in
    // basic.
    EXPECT_EQ(decodeBasic(der)->verifyDataSignature(&builtIn.device, caKey.get()), 255);
    EXPECT_EQ(decodeWithDigest<BasicOCSPResponse>(&builtIn.device, der)
                  ->verifySignature(&builtIn.device, caKey.get()),
              255);
    // A body replaced by the caller is checked as encoded: no longer what was signed.
    std::unique_ptr<ResponseData> data(basic->getTbsResponseData());
    // Setting a body, even one obtained from the same object, ends the use of the received bytes.
    // The body is then hashed in its re-encoded form, without the explicit FALSE, and the old
    // signature no longer fits.
    basic->setTbsResponseData(data.get());
    EXPECT_EQ(basic->verifySignature(&builtIn.device, caKey.get()), 0);
}

TEST(OcspResponse, SignedHereGetsResponseVerifyOkFromOpenssl) {
    OcspFixture f;
    SoftHsmSigner signer;
    // A responder certificate for the token's key, issued by the CA.
    writeFile(f.dir / "token-pub.der", derOf(*signer.key));
    runOk({"openssl", "pkey", "-pubin", "-inform", "DER", "-in", f.dir.file("token-pub.der"),
           "-out", f.dir.file("token-pub.pem")});
    // The certificate request is signed by a throwaway key and serves to carry the subject. When
    // the CA issues the certificate, -force_pubkey replaces that key with the token's public key,
    // so the token's private key is never needed here.
    runOk({"openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout",
           f.dir.file("throwaway.key"), "-subj", "/CN=Token Responder", "-out",
           f.dir.file("responder.csr")});
    runOk({"openssl", "x509", "-req", "-in", f.dir.file("responder.csr"), "-force_pubkey",
           f.dir.file("token-pub.pem"), "-CA", f.ca.certificate(), "-CAkey", f.ca.key(),
           "-set_serial", "77", "-days", "30", "-out", f.dir.file("responder.pem")});
    const auto responder = certificateOf(pemToDer(f.dir, f.dir.file("responder.pem")));

    // The nonce is kept, and this same request is later given to openssl with the response, so the
    // nonce and certificate ID of both have to agree.
    const Bytes requestDer = f.request({"-cert", f.first});
    auto basic = decodeBasic(basicOf(f.response(requestDer, {})));
    std::unique_ptr<ResponseData> data(basic->getTbsResponseData());
    ResponderID byName;
    byName.setByName(responder->peekTbsCertificate()->peekSubject());
    // The body came from an answer by the CA, so its responder must be changed to the subject of
    // the token's certificate. Otherwise openssl would look for a signer under the CA's name.
    data->setResponderID(&byName);
    BasicOCSPResponse ours;
    ours.setTbsResponseData(data.get());
    ours.setSignatureAlgorithm(sha256WithRsa);
    SecureBuffer signedBasic(&*signer.device, 10);
    ASSERT_EQ(ours.signAndEncode(&signedBasic), 255);

    // The signed structure is wrapped as typed bytes. No certificates are included in it, so
    // openssl takes the signer from -VAfile, which also makes that certificate explicitly trusted.
    ResponseBytes bytes;
    bytes.setResponseType(ocspBasic);
    bytes.setResponse(signedBasic.getData(), signedBasic.getLength());
    OCSPResponse response;
    response.setResponseBytes(&bytes);
    writeFile(f.dir / "ours.der", encodeAll(response));
    writeFile(f.dir / "request.der", requestDer);
    // openssl prints the verification verdict on standard error, so that stream is merged into the
    // output. Using run instead of runOk lets a failure show the whole text.
    const ProgramResult result =
        run({"openssl", "ocsp", "-respin", f.dir.file("ours.der"), "-reqin",
             f.dir.file("request.der"), "-VAfile", f.dir.file("responder.pem")},
            {}, {}, StandardError::InOutput);
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("Response verify OK"), std::string::npos) << result.output;

    // The signature now held is written unchanged, without a device.
    SecureBuffer again(nullptr, 10);
    ASSERT_EQ(ours.signAndEncode(&again), 255);
    EXPECT_EQ(toHex(Bytes(again.getData(), again.getData() + again.getLength())),
              toHex(Bytes(signedBasic.getData(), signedBasic.getData() + signedBasic.getLength())));
}

TEST(OcspResponse, SmallFormsAndErrorReplies) {
    struct Case {
        const char* name;
        const char* der;
        int result;
    };
    // An error reply is complete with its status alone: 0A 01 06 is the ENUMERATED value 6 with no
    // response bytes after it. In the third row the outer header announces 9 content bytes and
    // only 8 follow.
    const Case cases[] = {
        {"unauthorized", "30 03 0A 01 06", 1},
        {"bytes not a SEQUENCE", "30 07 0A 01 00 A0 02 31 00", 0},
        {"length beyond the data", "30 09 0A 01 00 A0 04 30 02 06", 0},
        {"other tag after the status", "30 07 0A 01 00 A1 02 30 00", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OCSPResponse response;
        EXPECT_EQ(decodeAll(response, fromHex(c.der)), c.result);
    }
    OCSPResponse unauthorized;
    ASSERT_EQ(decodeAll(unauthorized, fromHex("30 03 0A 01 06")), 1);
    EXPECT_EQ(unauthorized.getResponseStatus(), 6);
    EXPECT_EQ(unauthorized.peekResponseBytes(), nullptr);

    // The choice is the raw tag byte: 80 good, A1 revoked (constructed, as it holds a time and a
    // reason), 82 unknown. In the revoked row 0x16 = 22 is 17 bytes of time plus 5 of reason. For
    // the rejected 83 the tag is still reported by getChoice, although decoding fails.
    const struct {
        const char* der;
        int result;
        unsigned char choice;
    } statuses[] = {
        {"80 00", 1, 0x80},
        {"82 00", 1, 0x82},
        {"A1 16 18 0F 32 30 32 36 30 31 30 31 30 30 30 30 30 30 5A A0 03 0A 01 01", 1, 0xA1},
        {"83 00", 0, 0x83}};
    for (const auto& s : statuses) {
        CertStatus status;
        EXPECT_EQ(decodeAll(status, fromHex(s.der)), s.result) << s.der;
        EXPECT_EQ(status.getChoice(), s.choice);
        if (s.result)
            EXPECT_EQ(toHex(encodeAll(status)), toHex(fromHex(s.der)));
    }

    ResponderID byKey;
    ASSERT_EQ(decodeAll(byKey, fromHex("A2 16 04 14 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F "
                                       "10 11 12 13 14")),
              1);
    EXPECT_EQ(byKey.getByKeyLength(), 20u);

    Time utc;
    // 1767225600 is 2026-01-01 00:00:00 UTC. OCSP times must be GeneralizedTime, so the setter
    // does not accept a UTCTime and thisUpdate stays null.
    utc.setUtcTime(1767225600);
    SingleResponse single;
    single.setThisUpdate(&utc);
    EXPECT_EQ(single.peekThisUpdate(), nullptr);

    // ResponseData: an explicit version 0 is written back, an absent one stays absent.
    const Bytes withVersion = fromHex(
        "30 1C A0 03 02 01 00 A2 02 04 00 18 0F 32 30 32 36 30 31 30 31 30 30 30 30 30 30 5A 30 "
        "00");
    expectRoundTrip<ResponseData>(withVersion);
    // The same body without the five bytes A0 03 02 01 00, so the length falls from 0x1C (28) to
    // 0x17 (23).
    const Bytes withoutVersion =
        fromHex("30 17 A2 02 04 00 18 0F 32 30 32 36 30 31 30 31 30 30 30 30 30 30 5A 30 00");
    expectRoundTrip<ResponseData>(withoutVersion);
}

TEST(OcspResponse, CrlReferencesFromAsn1cryptoAndHere) {
    const std::string out =
        runOk({"/usr/bin/python3", "-c",
               "from asn1crypto import ocsp\nimport datetime\n"
               "t = datetime.datetime(2026, 3, 1, 12, 0, tzinfo=datetime.timezone.utc)\n"
               "for v in (ocsp.CrlId({'crl_url': 'http://127.0.0.1/ca.crl', 'crl_num': 42, "
               "'crl_time': t}), ocsp.CrlId({'crl_num': 7})):\n"
               "    print(v.dump().hex())"});
    std::vector<Bytes> forms;
    size_t start = 0;
    // Takes one form per line and relies on each line ending in a newline, which print supplies.
    // The count is asserted afterwards, before forms[0] is used.
    for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
        forms.push_back(fromHex(out.substr(start, end - start)));
    ASSERT_EQ(forms.size(), 2u);
    for (const Bytes& der : forms)
        expectRoundTrip<CrlID>(der);
    CrlID full;
    ASSERT_EQ(decodeAll(full, forms[0]), 1);
    EXPECT_EQ(textOf(full.getCrlUrl()), "http://127.0.0.1/ca.crl");
    EXPECT_EQ(textOf(full.getCrlNumText(10)), "42");
    std::unique_ptr<Time> time(full.getCrlTime());
    ASSERT_NE(time, nullptr);
    // 1772366400 is 2026-03-01 12:00:00 UTC, the time given to the script. The tag 0x16 is
    // IA5String; it is kept with the URL so that encoding writes back the type that was received.
    EXPECT_EQ(time->getSeconds(), 1772366400);
    EXPECT_EQ(full.getCrlUrlTag(), 0x16);

    // The form of this system: the URL as an OCTET STRING; crlNum 0 is not written.
    CrlID here;
    here.setCrlUrl("http://x/");
    EXPECT_EQ(toHex(encodeAll(here)), "30 0D A0 0B 04 09 68 74 74 70 3A 2F 2F 78 2F");
    CrlID empty;
    // All fields of a CrlID are optional, so an empty SEQUENCE decodes and leaves the URL null. In
    // the next case an INTEGER stands where the URL string belongs, and that is refused.
    ASSERT_EQ(decodeAll(empty, fromHex("30 00")), 1);
    EXPECT_EQ(empty.peekCrlUrl(), nullptr);
    CrlID wrongUrl;
    EXPECT_EQ(decodeAll(wrongUrl, fromHex("30 05 A0 03 02 01 05")), 0);
}

TEST(OcspResponse, PrefixesAndByteFlipsFailCleanly) {
    OcspFixture f;
    f.ca.revoke(f.second, {"-crl_reason", "keyCompromise"});
    // The order counts: the loops below treat indexes 0 and 1 as responses and index 2 as a
    // request, so a new fixture has to be reflected in the tests on k.
    const std::vector<Bytes> fixtures{
        f.response(f.request({"-cert", f.first}), {}),
        f.response(f.request({"-cert", f.second, "-no_nonce"}), {"-resp_key_id"}),
        f.request({"-cert", f.first, "-signer", f.ca.certificate(), "-signkey", f.ca.key()}),
    };
    for (size_t k = 0; k < fixtures.size(); ++k) {
        const Bytes& der = fixtures[k];
        // Cuts run from the empty input up to one byte short of the whole, so the outer length
        // always promises more than is there and decoding must return 0.
        for (size_t cut = 0; cut < der.size(); ++cut) {
            Bytes prefix(der.begin(), der.begin() + long(cut));
            OCSPResponse response;
            OCSPRequest request;
            EXPECT_EQ(k < 2 ? decodeAll(response, prefix) : decodeAll(request, prefix), 0) << cut;
        }
        for (size_t at = 0; at < der.size(); ++at) {
            Bytes flipped = der;
            // Inverts all eight bits of one byte at a time. No result is expected, because some
            // changes, for instance inside a signature, still leave valid DER. What is tested is
            // that decoding damaged input returns at all, without crashing.
            flipped[at] ^= 0xFF;
            Buffer in;
            in.assign(flipped.data(), uint32_t(flipped.size()));
            if (k == 2) {
                OCSPRequest request;
                request.decode(&in);
                continue;
            }
            OCSPResponse response;
            if (!response.decode(&in) || !response.peekResponseBytes())
                continue;
            // Goes on into the inner structure whatever the response type now says, so damage
            // there reaches the BasicOCSPResponse decoder too. The response is declared before
            // inner and so outlives it, keeping the peeked bytes valid.
            const ResponseBytes* bytes = response.peekResponseBytes();
            Buffer inner;
            inner.assign(bytes->peekResponse(), bytes->getResponseLength());
            BasicOCSPResponse basic;
            basic.decode(&inner);
        }
    }
}
