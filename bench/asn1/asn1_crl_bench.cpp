// Decodes a DER CRL file with CertificateList::decode and encodes it again, checking that the
// encoding equals the file; prints the entry count and the time of each step. Peak memory and the
// whole run's time are taken from outside (bench/asn1/asn1.sh runs it under /usr/bin/time beside
// openssl crl).
//   asn1_crl_bench <crl.der>
#include "Buffer.h"
#include "CertificateList.h"
#include "RevokedCertificates.h"
#include "TBSCertList.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <crl.der>\n", argv[0]);
        return 2;
    }
    auto start = Clock::now();
    Buffer in;
    if (!in.loadFile(argv[1])) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    double loaded = millisecondsSince(start);
    start = Clock::now();
    auto crl = std::make_unique<CertificateList>();
    if (!crl->decode(&in)) {
        std::fprintf(stderr, "decode failed\n");
        return 1;
    }
    double decoded = millisecondsSince(start);
    start = Clock::now();
    Buffer out;
    out.reserve(crl->encodedLength(&out));
    crl->encode(&out);
    double encoded = millisecondsSince(start);
    if (out.getLength() != in.getLength() ||
        std::memcmp(out.getData(), in.getData(), in.getLength()) != 0) {
        std::fprintf(stderr, "re-encoding differs from the file\n");
        return 1;
    }
    const RevokedCertificates* entries = crl->peekTbsCertList()->peekRevokedCertificates();
    int count = entries ? entries->getCount() : 0;
    start = Clock::now();
    crl.reset();
    double freed = millisecondsSince(start);
    std::printf("entries %d  load %.1f ms  decode %.1f ms  encode %.1f ms  free %.1f ms  "
                "decode+encode per entry %.3f us\n",
                count, loaded, decoded, encoded, freed,
                count ? (decoded + encoded) * 1000.0 / count : 0.0);
    return 0;
}
