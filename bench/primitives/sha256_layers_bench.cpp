// SHA-256 of the module's interface (pkcs11/core's SHA256Input) and of the PDF library
// (rvpdf_sha256_update) over 256 MiB in 0x80000-byte updates, both over the primitives library,
// against openssl speed -evp sha256 -bytes 16384: in each of seven pairs our two runs and the
// peer's follow each other, and every run's digest must equal openssl dgst's over the same bytes.
// Figures in MB/s (10^6 bytes a second) of user CPU time, as openssl speed counts them, so that
// other work on a shared machine charges neither side: median and range of the pairs.
#include "bench/openssl_speed.h"
#include "bench/primitives/digest_speed.h"
#include "pkcs11/core/sha.h"
#include "primitive_types/primt_crypto.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr size_t updateSize = 0x80000;
constexpr int updates = 512;  // 256 MiB
constexpr int pairs = 7;

using Buffer = std::vector<unsigned char>;

std::string moduleDigest(const Buffer& b) {
    SHA256Context context;
    SHA256Reset(&context);
    for (int i = 0; i < updates; ++i)
        SHA256Input(&context, b.data(), unsigned(b.size()));
    uint8_t out[SHA256HashSize];
    SHA256Result(&context, out);
    return std::string(reinterpret_cast<char*>(out), sizeof out);
}

std::string pdfDigest(const Buffer& b) {
    rvpdf_sha256_ctx context;
    rvpdf_sha256_init(&context);
    for (int i = 0; i < updates; ++i)
        rvpdf_sha256_update(&context, b.data(), unsigned(b.size()));
    unsigned char out[32];
    rvpdf_sha256_final(&context, out);
    return std::string(reinterpret_cast<char*>(out), sizeof out);
}

}  // namespace

int main() {
    stayOnThisProcessor();
    const Buffer buffer = randomBuffer(updateSize);
    const std::string expected = peerDigest(buffer, updates, "sha256");

    struct Ours {
        Series speed;
        std::string (*digest)(const Buffer&);
        Series ratio;
    } ours[] = {
        {{"module SHA256Input", {}}, moduleDigest, {"module / openssl", {}}},
        {{"PDF rvpdf_sha256_update", {}}, pdfDigest, {"PDF / openssl", {}}},
    };
    Series peer{"openssl speed -evp sha256", {}};
    for (int pair = 0; pair < pairs; ++pair) {
        for (auto& o : ours) {
            double start = userSeconds();
            std::string digest = o.digest(buffer);
            double s = userSeconds() - start;
            if (peerkit::hex(digest) != expected) {
                std::fprintf(stderr, "%s: digest %s, openssl dgst %s\n", o.speed.name.c_str(),
                             peerkit::hex(digest).c_str(), expected.c_str());
                return 1;
            }
            o.speed.values.push_back(double(updates) * updateSize / s / 1e6);
        }
        peer.values.push_back(opensslSpeed("sha256"));
        for (auto& o : ours)
            o.ratio.values.push_back(o.speed.values.back() / peer.values.back());
    }
    std::printf("SHA-256 over 256 MiB, %d pairs, every digest equal to openssl dgst's (%s...)\n",
                pairs, expected.substr(0, 16).c_str());
    std::printf("%-28s %10s %16s\n", "", "median", "range");
    for (const auto& o : ours)
        o.speed.print("");
    peer.print("");
    for (const auto& o : ours)
        o.ratio.print("x");
    std::printf("(MB/s; goal for the ratios: 0.9x)\n");
    return 0;
}
