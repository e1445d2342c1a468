// Decoding speed of extension values, ESS values and time-stamp replies beside libcrypto's d2i
// functions on the same bytes in the same program (libcrypto is linked here only as the peer):
//   asn1_values_bench <reply.tsr> <aki.der> <crldp.der> <policies.der> <signing-cert-v2.der>
// Each value is first decoded by both and written back by both, and both writings must equal the
// file; then rounds of 100,000 decodes alternate between ours and the peer, and the best round
// of each is printed.
#include "AuthorityKeyIdentifier.h"
#include "Buffer.h"
#include "CMSSignedData.h"
#include "CRLDistributionPoints.h"
#include "CertificatePolicies.h"
#include "ContentInfo.h"
#include "EncapsulatedContentInfo.h"
#include "SigningCertificateV2.h"
#include "TSTInfo.h"
#include "TimeStampResp.h"

#include <openssl/ess.h>
#include <openssl/ts.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

constexpr int decodesPerRound = 100000;
constexpr int rounds = 5;

Bytes load(const char* path) {
    Buffer in;
    if (!in.loadFile(path)) {
        std::fprintf(stderr, "cannot read %s\n", path);
        std::exit(1);
    }
    return Bytes(in.getData(), in.getData() + in.getLength());
}

// Ours: decodes the bytes into a fresh object and, when asked, writes them back.
template <class T>
bool ourDecode(const Bytes& der, Bytes* written) {
    Buffer in;
    in.attach(der.data(), uint32_t(der.size()));
    T value;
    if (value.decode(&in) != 1 || in.getPosition() != der.size())
        return false;
    if (written) {
        Buffer out;
        value.encode(&out);
        written->assign(out.getData(), out.getData() + out.getLength());
    }
    return true;
}

// A reply and the TSTInfo its token carries, as the verification engine reads them.
bool ourReply(const Bytes& der, Bytes* written) {
    Buffer in;
    in.attach(der.data(), uint32_t(der.size()));
    TimeStampResp reply;
    if (reply.decode(&in) != 1 || !reply.peekTimeStampToken())
        return false;
    auto* signedData =
        dynamic_cast<const CMSSignedData*>(reply.peekTimeStampToken()->peekContent());
    if (!signedData)
        return false;
    const EncapsulatedContentInfo* content = signedData->peekEncapContentInfo();
    Buffer tst;
    tst.attach(content->peekEContent(), content->getEContentLength());
    TSTInfo info;
    if (info.decode(&tst) != 1)
        return false;
    if (written) {
        Buffer out;
        reply.encode(&out);
        written->assign(out.getData(), out.getData() + out.getLength());
    }
    return true;
}

// The peer: d2i, and i2d when asked.
template <class T>
bool peerDecode(const Bytes& der, Bytes* written, T* (*d2i)(T**, const unsigned char**, long),
                int (*i2d)(const T*, unsigned char**), void (*release)(T*)) {
    const unsigned char* p = der.data();
    T* value = d2i(nullptr, &p, long(der.size()));
    if (!value)
        return false;
    if (written) {
        unsigned char* out = nullptr;
        int n = i2d(value, &out);
        written->assign(out, out + std::max(n, 0));
        OPENSSL_free(out);
    }
    release(value);
    return p == der.data() + der.size();
}

// Milliseconds for one round of decodes.
double timeRound(const std::function<bool()>& decode) {
    auto start = Clock::now();
    for (int i = 0; i < decodesPerRound; ++i)
        if (!decode())
            std::exit(1);
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Kind {
    const char* name;
    const char* peerName;
    std::function<bool(const Bytes&, Bytes*)> ours;
    std::function<bool(const Bytes&, Bytes*)> peer;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr,
                     "usage: %s <reply.tsr> <aki.der> <crldp.der> <policies.der> "
                     "<signing-cert-v2.der>\n",
                     argv[0]);
        return 2;
    }
    const Kind kinds[] = {
        {"TimeStampResp + TSTInfo", "d2i_TS_RESP", ourReply,
         [](const Bytes& d, Bytes* w) {
             return peerDecode<TS_RESP>(d, w, d2i_TS_RESP, i2d_TS_RESP, TS_RESP_free);
         }},
        {"AuthorityKeyIdentifier", "d2i_AUTHORITY_KEYID", ourDecode<AuthorityKeyIdentifier>,
         [](const Bytes& d, Bytes* w) {
             return peerDecode<AUTHORITY_KEYID>(d, w, d2i_AUTHORITY_KEYID, i2d_AUTHORITY_KEYID,
                                                AUTHORITY_KEYID_free);
         }},
        {"CRLDistributionPoints", "d2i_CRL_DIST_POINTS", ourDecode<CRLDistributionPoints>,
         [](const Bytes& d, Bytes* w) {
             return peerDecode<CRL_DIST_POINTS>(d, w, d2i_CRL_DIST_POINTS, i2d_CRL_DIST_POINTS,
                                                CRL_DIST_POINTS_free);
         }},
        {"CertificatePolicies", "d2i_CERTIFICATEPOLICIES", ourDecode<CertificatePolicies>,
         [](const Bytes& d, Bytes* w) {
             return peerDecode<CERTIFICATEPOLICIES>(
                 d, w, d2i_CERTIFICATEPOLICIES, i2d_CERTIFICATEPOLICIES, CERTIFICATEPOLICIES_free);
         }},
        {"SigningCertificateV2", "d2i_ESS_SIGNING_CERT_V2", ourDecode<SigningCertificateV2>,
         [](const Bytes& d, Bytes* w) {
             return peerDecode<ESS_SIGNING_CERT_V2>(
                 d, w, d2i_ESS_SIGNING_CERT_V2, i2d_ESS_SIGNING_CERT_V2, ESS_SIGNING_CERT_V2_free);
         }},
    };
    int status = 0;
    for (int k = 0; k < 5; ++k) {
        const Kind& kind = kinds[k];
        const Bytes der = load(argv[k + 1]);
        Bytes ours, peer;
        if (!kind.ours(der, &ours) || !kind.peer(der, &peer)) {
            std::fprintf(stderr, "%s: a decoder refused %s\n", kind.name, argv[k + 1]);
            return 1;
        }
        const bool same = ours == der && peer == der;
        status |= same ? 0 : 1;
        // Alternate: one round of ours, one of the peer's, so both meet the same machine state.
        double oursBest = 1e300, peerBest = 1e300;
        for (int round = 0; round < rounds; ++round) {
            oursBest = std::min(oursBest, timeRound([&] { return kind.ours(der, nullptr); }));
            peerBest = std::min(peerBest, timeRound([&] { return kind.peer(der, nullptr); }));
        }
        std::printf("%-26s %5zu bytes  ours %8.1f ms  %-24s %8.1f ms  ours/peer %.2f  %s\n",
                    kind.name, der.size(), oursBest, kind.peerName, peerBest, oursBest / peerBest,
                    same ? "both re-encode the file" : "RE-ENCODINGS DIFFER");
    }
    return status;
}
