// CRL benchmarks; peak memory and the whole run's time are taken from outside (bench/asn1/asn1.sh
// runs each form under /usr/bin/time beside the matching openssl crl command).
//   asn1_crl_bench <crl.der>           CertificateList::decode, then encode, checking that the
//                                      encoding equals the file; the time of each step.
//   asn1_crl_bench <crl.der> -o <out>  the same, also writing the re-encoding to out, for the
//                                      script to compare with openssl's.
//   asn1_crl_bench <crl.der> <ca.pem>  as the verification engine checks a CRL: a CryptoDevice on
//                                      the built-in token (slot 0, no PIN), the file loaded into a
//                                      SecureBuffer, decodeWithTbsDigest, then verifySignature with
//                                      the key of the CA certificate; the time of each step.
#include "Buffer.h"
#include "Certificate.h"
#include "CertificateList.h"
#include "CryptoDevice.h"
#include "CryptokiLibrary.h"
#include "RevokedCertificates.h"
#include "SecureBuffer.h"
#include "TBSCertList.h"
#include "TBSCertificate.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

int entryCount(const CertificateList& crl) {
    const TBSCertList* body = crl.peekTbsCertList();
    const RevokedCertificates* entries = body ? body->peekRevokedCertificates() : nullptr;
    return entries ? entries->getCount() : 0;
}

bool writeFile(const char* path, const Buffer& bytes) {
    FILE* out = std::fopen(path, "wb");
    if (!out)
        return false;
    bool written = std::fwrite(bytes.getData(), 1, bytes.getLength(), out) == bytes.getLength();
    return std::fclose(out) == 0 && written;
}

int decodeAndEncode(const char* path, const char* outPath) {
    auto start = Clock::now();
    Buffer in;
    if (!in.loadFile(path)) {
        std::fprintf(stderr, "cannot read %s\n", path);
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
    if (outPath && !writeFile(outPath, out)) {
        std::fprintf(stderr, "cannot write %s\n", outPath);
        return 1;
    }
    int count = entryCount(*crl);
    start = Clock::now();
    crl.reset();
    double freed = millisecondsSince(start);
    std::printf(
        "entries %d  load %.1f ms  decode %.1f ms  encode %.1f ms  free %.1f ms  "
        "decode+encode per entry %.3f us\n",
        count, loaded, decoded, encoded, freed, count ? (decoded + encoded) * 1000.0 / count : 0.0);
    return 0;
}

int verify(const char* crlPath, const char* caPath) {
    auto start = Clock::now();
    CryptokiLibrary library;
    CryptoDevice device(&library);
    if (!device.openSession(0, nullptr, 0)) {
        std::fprintf(stderr, "no session on the built-in token\n");
        return 1;
    }
    Certificate ca;
    int fd = open(caPath, O_RDONLY | O_CLOEXEC);
    SecureBuffer caBuffer(&device, 10);
    int caLoaded = fd >= 0 ? ca.loadPem(fd, &caBuffer) : 0;
    if (fd >= 0)
        close(fd);
    if (!caLoaded) {
        std::fprintf(stderr, "cannot read the CA certificate %s\n", caPath);
        return 1;
    }
    double opened = millisecondsSince(start);
    start = Clock::now();
    SecureBuffer in(&device, 10);
    if (!in.loadFile(crlPath)) {
        std::fprintf(stderr, "cannot read %s\n", crlPath);
        return 1;
    }
    double loaded = millisecondsSince(start);
    start = Clock::now();
    auto crl = std::make_unique<CertificateList>();
    if (!crl->decodeWithTbsDigest(&in)) {
        std::fprintf(stderr, "decode failed\n");
        return 1;
    }
    double decoded = millisecondsSince(start);
    start = Clock::now();
    unsigned char verified =
        crl->verifySignature(&device, ca.peekTbsCertificate()->peekSubjectPublicKeyInfo());
    double checked = millisecondsSince(start);
    if (verified != 255) {
        std::fprintf(stderr, "the signature does not verify\n");
        return 1;
    }
    int count = entryCount(*crl);
    start = Clock::now();
    crl.reset();
    double freed = millisecondsSince(start);
    std::printf(
        "entries %d  device and CA %.1f ms  load %.1f ms  decode with digest %.1f ms  "
        "verify %.1f ms  free %.1f ms\n",
        count, opened, loaded, decoded, checked, freed);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2)
        return decodeAndEncode(argv[1], nullptr);
    if (argc == 4 && std::strcmp(argv[2], "-o") == 0)
        return decodeAndEncode(argv[1], argv[3]);
    if (argc == 3)
        return verify(argv[1], argv[2]);
    std::fprintf(stderr, "usage: %s <crl.der> [<ca.pem> | -o <out.der>]\n", argv[0]);
    return 2;
}
