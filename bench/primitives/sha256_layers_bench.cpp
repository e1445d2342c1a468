// SHA-256 of the module's interface (pkcs11/core's SHA256Input) and of the PDF library
// (rvpdf_sha256_update) over 256 MiB in 0x80000-byte updates, both over the primitives library,
// against openssl speed -evp sha256 -bytes 16384: in each of seven pairs our two runs and the
// peer's follow each other, and every run's digest must equal openssl dgst's over the same bytes.
// Figures in MB/s (10^6 bytes a second) of user CPU time, as openssl speed counts them, so that
// other work on a shared machine charges neither side: median and range of the pairs.
#include "bench/openssl_speed.h"
#include "pkcs11/core/sha.h"
#include "primitive_types/primt_crypto.h"
#include "testing/peerkit/peerkit.h"

#include <algorithm>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/resource.h>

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

double userSeconds() {
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec) + double(usage.ru_utime.tv_usec) / 1e6;
}

// openssl dgst over the buffer repeated as the runs take it, in hex.
std::string peerDigest(const Buffer& b) {
    std::string all;
    all.reserve(updates * b.size());
    for (int i = 0; i < updates; ++i)
        all.append(b.begin(), b.end());
    auto result = peerkit::run({"openssl", "dgst", "-sha256", "-r"}, all);
    if (result.status != 0)
        throw std::runtime_error("openssl dgst failed");
    return result.output.substr(0, result.output.find(' '));
}

struct Series {
    const char* name;
    std::vector<double> values;

    void print(const char* unit) const {
        std::vector<double> v = values;
        std::sort(v.begin(), v.end());
        std::printf("%-28s %9.2f%-1s %9.2f%-1s - %.2f%s\n", name, v[v.size() / 2], unit, v.front(),
                    unit, v.back(), unit);
    }
};

}  // namespace

int main() {
    Buffer buffer(updateSize);
    std::mt19937_64 rng(42);
    for (auto& x : buffer)
        x = static_cast<unsigned char>(rng());
    const std::string expected = peerDigest(buffer);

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
                std::fprintf(stderr, "%s: digest %s, openssl dgst %s\n", o.speed.name,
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
