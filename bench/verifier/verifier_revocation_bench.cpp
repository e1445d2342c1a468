// Revocation benchmarks; peak memory and whole-run time are taken from outside
// (bench/verifier/revocation.sh runs each form under /usr/bin/time beside its peer).
//   verifier_revocation_bench check CA.pem LEAF.pem
//       as a fresh engine process: the CA entered, the leaf's first distribution point fetched over
//       HTTP, the CRL checked and stored, one lookup; prints the verdict.
//   verifier_revocation_bench check CA.pem LEAF.pem FIRST N
//       after that, N lookups (mode 1): every other one a serial of the CRL's run of consecutive
//       serials from FIRST, the others serials far beyond it; prints the time per lookup.
//   verifier_revocation_bench peer CRL.der FIRST N
//       the same serials through X509_CRL_get0_by_serial on the same CRL (sorted once, as libcrypto
//       does at the first lookup, counted in).
#include "CRLDistributionPoints.h"
#include "Certificate.h"
#include "CryptoDevice.h"
#include "CryptokiLibrary.h"
#include "DistributionPoint.h"
#include "DistributionPointName.h"
#include "SecureBuffer.h"
#include "TBSCertificate.h"
#include "TrustStore.h"
#include "extensionValues.h"

#include <openssl/bn.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::unique_ptr<Certificate> loadPem(CryptoDevice* device, const char* path) {
    SecureBuffer b(device, 4096);
    auto certificate = std::make_unique<Certificate>();
    if (!b.loadPemFile(path, nullptr) || certificate->decodeWithTbsDigest(&b) != 1)
        return nullptr;
    return certificate;
}

std::vector<std::string> serials(unsigned long first, int n) {
    std::vector<std::string> texts;
    char text[32];
    for (int i = 0; i < n; ++i) {
        // Even lookups walk the CRL's run from FIRST; odd ones ask for serials far beyond it.
        const unsigned long value = i % 2 ? 0xF000000000ul + unsigned(i) : first + unsigned(i) / 2;
        std::snprintf(text, sizeof text, "%016lX", value);
        texts.push_back(text);
    }
    return texts;
}

int check(int argc, char** argv) {
    CryptokiLibrary library;
    CryptoDevice device(&library);
    if (device.openSession(0, nullptr, 0) != 255)
        return 2;
    TrustStore::initGlobals();
    TrustStore::setDownloadMode(TrustStore::modeOncePerSession);
    TrustStore store(&device);
    std::unique_ptr<Certificate> leaf = loadPem(&device, argv[3]);
    if (!store.addCaCertificateFile(argv[2]) || !leaf)
        return 2;
    std::unique_ptr<DistributionPointName> point = firstDistributionPoint(*leaf);
    const int ca = store.findCaEntry(leaf->peekTbsCertificate()->peekIssuer());
    std::unique_ptr<char[]> serial(leaf->peekTbsCertificate()->getSerialNumberText(16));
    auto start = Clock::now();
    const unsigned char revoked = store.checkRevocation(point.get(), ca, serial.get());
    const double fetched = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (store.getStatus() != -1) {
        std::printf("status %d\n", store.getStatus());
        return 1;
    }
    if (argc == 4) {
        std::printf("%s; fetch, check, store and lookup %.1f ms\n", revoked ? "revoked" : "good",
                    fetched);
        return 0;
    }
    const std::vector<std::string> texts =
        serials(std::strtoul(argv[4], nullptr, 16), atoi(argv[5]));
    int listed = 0;
    start = Clock::now();
    for (const std::string& text : texts) {
        store.resetResult();
        listed += store.checkRevocation(point.get(), ca, text.c_str()) == 255;
    }
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    std::printf("%d of %zu listed; %.0f ns per lookup\n", listed, texts.size(),
                ns / double(texts.size()));
    return 0;
}

int peer(char** argv) {
    FILE* in = std::fopen(argv[2], "rb");
    X509_CRL* crl = in ? d2i_X509_CRL_fp(in, nullptr) : nullptr;
    if (in)
        std::fclose(in);
    if (!crl)
        return 2;
    const std::vector<std::string> texts =
        serials(std::strtoul(argv[3], nullptr, 16), atoi(argv[4]));
    int listed = 0;
    auto start = Clock::now();
    for (const std::string& text : texts) {
        BIGNUM* number = nullptr;
        BN_hex2bn(&number, text.c_str());
        ASN1_INTEGER* serial = BN_to_ASN1_INTEGER(number, nullptr);
        X509_REVOKED* entry = nullptr;
        listed += X509_CRL_get0_by_serial(crl, &entry, serial) == 1;
        ASN1_INTEGER_free(serial);
        BN_free(number);
    }
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    std::printf("%d of %zu listed; %.0f ns per lookup\n", listed, texts.size(),
                ns / double(texts.size()));
    X509_CRL_free(crl);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::strcmp(argv[1], "check") == 0 && (argc == 4 || argc == 6))
        return check(argc, argv);
    if (argc == 5 && std::strcmp(argv[1], "peer") == 0)
        return peer(argv);
    std::fprintf(stderr, "usage: %s check CA.pem LEAF.pem [FIRST N] | peer CRL.der FIRST N\n",
                 argv[0]);
    return 2;
}
