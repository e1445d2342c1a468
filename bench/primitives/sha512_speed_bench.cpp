// SHA-512 and SHA-384 through the built-in token's digests (softtoken's SHA512 and SHA384 over the
// primitives library) over 256 MiB in 0x80000-byte updates, against openssl speed -evp sha512 and
// sha384 -bytes 16384: in each of seven pairs our runs (on the CPU's extensions, on AVX2 alone
// where the CPU also has AVX-512, then on portable code) and the peer's follow each other, and
// every run's digest must equal openssl dgst's over the same bytes. Figures in MB/s (10^6 bytes a
// second) of user CPU time, as openssl speed counts them, so that other work on a shared machine
// charges neither side, with both sides on the processor the bench starts on: median and range.
#include "SHA384.h"
#include "SHA512.h"
#include "bench/openssl_speed.h"
#include "bench/primitives/digest_speed.h"
#include "primitives/cpu_features.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr size_t updateSize = 0x80000;
constexpr int updates = 512;  // 256 MiB
constexpr int pairs = 7;

using Buffer = std::vector<unsigned char>;
using nexa::primitives::CpuFeature;

template <class D>
std::string tokenDigest(const Buffer& b) {
    D digest;
    digest.reset();
    for (int i = 0; i < updates; ++i)
        digest.update(b.data(), b.size());
    unsigned char out[64];
    digest.final(out);
    return std::string(reinterpret_cast<char*>(out), digest.getLength());
}

enum class Path { Extensions, Avx2Alone, Portable };

// Our speed on one path, or 0 when the digest differs from the peer's.
double ourSpeed(std::string (*digest)(const Buffer&), const Buffer& b, Path path,
                const std::string& expected) {
    nexa::primitives::useCpuExtensions(path != Path::Portable);
    if (path == Path::Avx2Alone)
        nexa::primitives::useCpuFeature(CpuFeature::Avx512, false);
    const double start = userSeconds();
    const std::string got = digest(b);
    const double s = userSeconds() - start;
    nexa::primitives::useCpuExtensions(true);
    if (peerkit::hex(got) != expected) {
        std::fprintf(stderr, "digest %s, openssl dgst %s\n", peerkit::hex(got).c_str(),
                     expected.c_str());
        return 0;
    }
    return double(updates) * updateSize / s / 1e6;
}

bool measure(const char* name, const char* algorithm, std::string (*digest)(const Buffer&),
             const Buffer& buffer) {
    const std::string expected = peerDigest(buffer, updates, algorithm);
    using nexa::primitives::cpuHas;
    const bool avx512 = cpuHas(CpuFeature::Avx512);
    const char* extensions = avx512                     ? " (AVX2, AVX-512VL schedule)"
                             : cpuHas(CpuFeature::Avx2) ? " (AVX2)"
                                                        : " (portable)";
    Series ours{std::string("token ") + name + extensions, {}};
    Series avx2{std::string("token ") + name + " AVX2 alone", {}};
    Series portable{std::string("token ") + name + " portable", {}};
    Series peer{std::string("openssl speed -evp ") + algorithm, {}};
    Series ratio{"ours / openssl", {}}, avx2Ratio{"AVX2 alone / openssl", {}},
        portableRatio{"portable / openssl", {}};
    for (int pair = 0; pair < pairs; ++pair) {
        const double fast = ourSpeed(digest, buffer, Path::Extensions, expected);
        const double middle = avx512 ? ourSpeed(digest, buffer, Path::Avx2Alone, expected) : 1;
        const double slow = ourSpeed(digest, buffer, Path::Portable, expected);
        if (fast == 0 || middle == 0 || slow == 0)
            return false;
        ours.values.push_back(fast);
        avx2.values.push_back(middle);
        portable.values.push_back(slow);
        peer.values.push_back(opensslSpeed(algorithm));
        ratio.values.push_back(fast / peer.values.back());
        avx2Ratio.values.push_back(middle / peer.values.back());
        portableRatio.values.push_back(slow / peer.values.back());
    }
    std::printf("%s over 256 MiB, %d pairs, every digest equal to openssl dgst's (%s...)\n", name,
                pairs, expected.substr(0, 16).c_str());
    std::printf("%-34s %10s %16s\n", "", "median", "range");
    ours.print("", 34);
    if (avx512)
        avx2.print("", 34);
    portable.print("", 34);
    peer.print("", 34);
    ratio.print("x", 34);
    if (avx512)
        avx2Ratio.print("x", 34);
    portableRatio.print("x", 34);
    return true;
}

}  // namespace

int main() {
    stayOnThisProcessor();
    const Buffer buffer = randomBuffer(updateSize);
    const bool ok = measure("SHA-512", "sha512", tokenDigest<nexa::SHA512>, buffer) &&
                    measure("SHA-384", "sha384", tokenDigest<nexa::SHA384>, buffer);
    std::printf("(MB/s of user CPU time; goal for the ratios on the CPU's extensions: 0.95x)\n");
    return ok ? 0 : 1;
}
