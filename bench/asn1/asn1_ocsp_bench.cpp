// OCSP response decoding and signature checking beside libcrypto in the same program (libcrypto is
// linked here only as the peer):
//   asn1_ocsp_bench <response.der> <responder.pem>
// Both first decode the response and must agree on its status and first serial number; then
// rounds alternate between ours and the peer, and the median and range of the rounds are printed:
// - decoding: OCSPResponse::decode and BasicOCSPResponse::decode of its octets, against
//   d2i_OCSP_RESPONSE and OCSP_response_get1_basic;
// - decoding and checking the signature (the built-in token, slot 0): the same decode, then
//   BasicOCSPResponse::verifySignature with the responder's key, against the same peer decode and
//   OCSP_basic_verify with the signer given (OCSP_NOVERIFY: the signature alone).
#include "BasicOCSPResponse.h"
#include "Buffer.h"
#include "CertID.h"
#include "Certificate.h"
#include "CryptoDevice.h"
#include "CryptokiLibrary.h"
#include "OCSPResponse.h"
#include "ResponseBytes.h"
#include "ResponseData.h"
#include "SingleResponse.h"
#include "SingleResponseList.h"
#include "SubjectPublicKeyInfo.h"
#include "TBSCertificate.h"

#include <openssl/ocsp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

// Odd, so index 9 / 2 = 4 of the sorted rates is the true median, with four rounds on either side.
// An even count would give the upper of the two middle values.
constexpr int rounds = 9;

// An unreadable file gives an empty vector and no message. The peer then cannot decode it, so main
// stops at its comparison of the two decoders.
Bytes load(const char* path) {
    Buffer in;
    if (!in.loadFile(path))
        return {};
    return Bytes(in.getData(), in.getData() + in.getLength());
}

// The status and first serial of our decoding; empty when it fails.
std::string ours(const Bytes& der, std::unique_ptr<BasicOCSPResponse>* kept = nullptr) {
    Buffer in;
    in.attach(der.data(), uint32_t(der.size()));
    OCSPResponse response;
    if (!response.decode(&in) || !response.peekResponseBytes())
        return {};
    const ResponseBytes* bytes = response.peekResponseBytes();
    Buffer inner;
    inner.attach(bytes->peekResponse(), bytes->getResponseLength());
    auto basic = std::make_unique<BasicOCSPResponse>();
    if (!basic->decode(&inner))
        return {};
    const SingleResponse* first = basic->peekTbsResponseData()->peekResponses()->peekAt(0);
    std::unique_ptr<char[]> serial(first ? first->peekCertID()->getSerialNumberText(16) : nullptr);
    // Main compares this text with the peer's character by character, so both must build it alike:
    // the status in decimal, a space, then the serial or "none". Status 0 and serial 0x0A1B give
    // "0 0A1B".
    std::string result =
        std::to_string(response.getResponseStatus()) + " " + (serial ? serial.get() : "none");
    // Set only on success. After a failed decode the caller's pointer keeps what it had, so
    // callers that test it must pass a fresh one.
    if (kept)
        *kept = std::move(basic);
    return result;
}

struct PeerBasic {
    void operator()(OCSP_BASICRESP* b) const { OCSP_BASICRESP_free(b); }
};

std::string peer(const Bytes& der, std::unique_ptr<OCSP_BASICRESP, PeerBasic>* kept = nullptr) {
    // d2i moves the pointer it is given past what it read, so it gets a copy.
    const unsigned char* p = der.data();
    OCSP_RESPONSE* response = d2i_OCSP_RESPONSE(nullptr, &p, long(der.size()));
    if (!response)
        return {};
    // The get1 call returns an object of its own, which stays valid after the outer response is
    // freed. It is null when the response carries no basic response, as with an error status.
    std::unique_ptr<OCSP_BASICRESP, PeerBasic> basic(OCSP_response_get1_basic(response));
    const int status = OCSP_response_status(response);
    OCSP_RESPONSE_free(response);
    if (!basic)
        return {};
    std::string result = std::to_string(status) + " ";
    OCSP_SINGLERESP* single = OCSP_resp_get0(basic.get(), 0);
    // Points into basic once filled in, so it must not be freed here.
    const ASN1_INTEGER* serial = nullptr;
    if (single)
        OCSP_id_get0_info(nullptr, nullptr, nullptr, const_cast<ASN1_INTEGER**>(&serial),
                          const_cast<OCSP_CERTID*>(OCSP_SINGLERESP_get0_id(single)));
    BIGNUM* number = serial ? ASN1_INTEGER_to_BN(serial, nullptr) : nullptr;
    char* hex = number ? BN_bn2hex(number) : nullptr;
    result += hex ? hex : "none";
    // Both free functions accept null, so a missing serial needs no branch.
    OPENSSL_free(hex);
    BN_free(number);
    if (kept)
        *kept = std::move(basic);
    return result;
}

// Operations a second, per round, alternating the two; returns the two lists.
void race(const char* name, const std::function<bool()>& a, const std::function<bool()>& b,
          int perRound) {
    std::vector<double> oursRates, peerRates;
    for (int r = 0; r < rounds; ++r) {
        for (int side = 0; side < 2; ++side) {
            const auto& f = side == 0 ? a : b;
            auto start = Clock::now();
            // One failure ends the program, so a quick refusal can never count as a fast
            // operation.
            for (int i = 0; i < perRound; ++i)
                if (!f()) {
                    std::fprintf(stderr, "%s failed\n", name);
                    std::exit(1);
                }
            double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            (side == 0 ? oursRates : peerRates).push_back(perRound / seconds);
        }
    }
    // Sorts the caller's list in place; the front is then the slowest round and the back the
    // fastest.
    auto report = [](std::vector<double>& v) {
        std::sort(v.begin(), v.end());
        char text[96];
        std::snprintf(text, sizeof text, "median %.0f/s (range %.0f-%.0f)", v[v.size() / 2],
                      v.front(), v.back());
        return std::string(text);
    };
    // Sorts copies, as the lists are still in round order here. Medians of 60000/s for ours and
    // 40000/s for the peer give 1.50x, so above 1 means ours is faster.
    const double ratio = [&] {
        std::vector<double> o = oursRates, p = peerRates;
        std::sort(o.begin(), o.end());
        std::sort(p.begin(), p.end());
        return o[o.size() / 2] / p[p.size() / 2];
    }();
    std::string o = report(oursRates), p = report(peerRates);
    std::printf("%s: ours %s, peer %s, ratio %.2fx\n", name, o.c_str(), p.c_str(), ratio);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s response.der responder.pem\n", argv[0]);
        return 2;
    }
    const Bytes der = load(argv[1]);
    const std::string mine = ours(der), theirs = peer(der);
    std::printf("response %zu bytes: ours \"%s\", peer \"%s\"\n", der.size(), mine.c_str(),
                theirs.c_str());
    // The test for empty is needed because two failed decodes would compare equal.
    if (mine.empty() || mine != theirs) {
        std::fprintf(stderr, "the decoders disagree\n");
        return 1;
    }

    // The responder's key, for both.
    FILE* pem = std::fopen(argv[2], "r");
    X509* signer = pem ? PEM_read_X509(pem, nullptr, nullptr, nullptr) : nullptr;
    if (pem)
        std::fclose(pem);
    unsigned char* certDer = nullptr;
    // Given a null pointer, i2d_X509 allocates the output itself. Our key is thus read from the
    // same certificate that the peer uses, without a second file.
    const int certLength = signer ? i2d_X509(signer, &certDer) : 0;
    Buffer certIn;
    // A negative length from a failed encoding becomes 0 here instead of a huge unsigned number.
    certIn.assign(certDer, uint32_t(std::max(certLength, 0)));
    OPENSSL_free(certDer);
    Certificate certificate;
    if (!signer || !certificate.decode(&certIn)) {
        std::fprintf(stderr, "cannot read %s\n", argv[2]);
        return 1;
    }
    std::unique_ptr<SubjectPublicKeyInfo> key(
        certificate.peekTbsCertificate()->getSubjectPublicKeyInfo());
    STACK_OF(X509)* signers = sk_X509_new_null();
    // The push adds no reference: the stack now holds the only one, and freeing its elements at
    // the end frees signer.
    sk_X509_push(signers, signer);
    // Stays empty: OCSP_NOVERIFY skips building the certificate chain.
    X509_STORE* store = X509_STORE_new();

    CryptokiLibrary library;
    CryptoDevice device(&library);
    if (!device.openSession(0, nullptr, 0)) {
        std::fprintf(stderr, "no built-in token\n");
        return 1;
    }
    {
        // One untimed check of each side first, so an invalid signature is reported by side and
        // not as a failed race.
        std::unique_ptr<BasicOCSPResponse> basic;
        std::unique_ptr<OCSP_BASICRESP, PeerBasic> peerBasic;
        ours(der, &basic);
        peer(der, &peerBasic);
        // Only 255 counts as verified; another nonzero result does not.
        const bool a = basic->verifySignature(&device, key.get()) == 255;
        const bool b = OCSP_basic_verify(peerBasic.get(), signers, store, OCSP_NOVERIFY) == 1;
        std::printf("signature: ours %s, peer %s\n", a ? "valid" : "invalid",
                    b ? "valid" : "invalid");
        if (!a || !b)
            return 1;
    }

    // Both sides also build the status and serial text in each pass, so that work is part of the
    // rate.
    race(
        "decode", [&] { return !ours(der).empty(); }, [&] { return !peer(der).empty(); }, 20000);
    race(
        "decode + signature",
        [&] {
            // A new object for each pass, so every check runs on a freshly decoded response and
            // its release is timed too.
            std::unique_ptr<BasicOCSPResponse> basic;
            ours(der, &basic);
            return basic && basic->verifySignature(&device, key.get()) == 255;
        },
        [&] {
            std::unique_ptr<OCSP_BASICRESP, PeerBasic> basic;
            peer(der, &basic);
            return basic && OCSP_basic_verify(basic.get(), signers, store, OCSP_NOVERIFY) == 1;
        },
        2000);
    // Freed only after the races, whose functions use the store and the signers by reference.
    X509_STORE_free(store);
    sk_X509_pop_free(signers, X509_free);
    return 0;
}
