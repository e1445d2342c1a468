// MB/s (10^6 bytes a second, as openssl speed counts) of our digests over 256 MiB in 0x80000-byte
// updates, with CPU extensions and on portable code, and of triple DES CBC (mode 9) over 64 MiB,
// each against openssl speed -evp with 16384-byte blocks run alternately in the same process.
// Every figure is the best of five rounds, to damp the noise of a shared machine.

#include "DES.h"
#include "MD5.h"
#include "RIPEMD160.h"
#include "SHA1.h"
#include "SHA256.h"
#include "SHA384.h"
#include "SHA512.h"
#include "bench/openssl_speed.h"
#include "primitives/cpu_features.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using namespace nexa;
using namespace nexa::primitives;

namespace {

// 0x80000 is 524288 bytes, so the 512 updates in digestSpeed make 268435456 bytes, or 256 MiB.
constexpr size_t updateSize = 0x80000;
constexpr int rounds = 5;

// The fixed seed gives the same bytes in every run, so figures from different runs cover the same
// input.
std::vector<unsigned char> randomBuffer(size_t n) {
    std::mt19937_64 rng(42);
    std::vector<unsigned char> b(n);
    for (auto& x : b)
        x = static_cast<unsigned char>(rng());
    return b;
}

// Elapsed time on the monotonic clock, not CPU time: whatever else holds up the processor during
// the work counts too.
double seconds(const std::function<void()>& work) {
    auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// An empty extension means the digest is measured on portable code only, and a target of 0 means
// its row shows no goal.
struct Digest {
    const char* name;
    const char* openssl;
    std::function<std::unique_ptr<MessageDigest>()> make;
    std::optional<CpuFeature> extension;
    double target;
};

template <class D>
std::unique_ptr<MessageDigest> make() {
    return std::make_unique<D>();
}

// Speed of one pass in MB/s. The switch is set before the digest object is made, so both its
// construction and its updates run under the chosen setting, and it is turned back on afterwards
// for whatever runs next.
double digestSpeed(const Digest& d, const std::vector<unsigned char>& buffer, bool extensions) {
    useCpuExtensions(extensions);
    constexpr int updates = 512;  // 256 MiB
    auto digest = d.make();
    // Room for the longest digest in the table, the 64 bytes of SHA-512.
    unsigned char out[64];
    double s = seconds([&] {
        digest->reset();
        for (int i = 0; i < updates; ++i)
            digest->update(buffer.data(), buffer.size());
        digest->final(out);
    });
    useCpuExtensions(true);
    // For example, 268435456 bytes in 0.5 s give 536.9 MB/s.
    return updates * static_cast<double>(buffer.size()) / s / 1e6;
}

// Without the extension, ours was never measured and is still 0, so the portable figure takes its
// place and the two ratios come out equal.
void report(const char* name, double ours, double portable, double peer, double target,
            bool hasExtension) {
    std::printf("%-12s %10.1f %10.1f %10.1f %7.2fx %7.2fx", name, hasExtension ? ours : portable,
                portable, peer, (hasExtension ? ours : portable) / peer, portable / peer);
    if (target > 0)
        std::printf("  (goal %.1fx)", target);
    std::printf("\n");
}

}  // namespace

int main() {
    stayOnThisProcessor();
    auto buffer = randomBuffer(updateSize);
    const Digest digests[] = {
        {"SHA-1", "sha1", make<SHA1>, CpuFeature::ShaInstructions, 0.9},
        {"SHA-256", "sha256", make<SHA256>, CpuFeature::ShaInstructions, 0.9},
        {"SHA-384", "sha384", make<SHA384>, CpuFeature::Avx2, 0.8},
        {"SHA-512", "sha512", make<SHA512>, CpuFeature::Avx2, 0.8},
        {"MD5", "md5", make<MD5>, std::nullopt, 0.8},
        {"RIPEMD-160", "ripemd160", make<RIPEMD160>, std::nullopt, 0.0},
    };
    std::printf("SHA instructions: %s, AVX2: %s\n",
                cpuHas(CpuFeature::ShaInstructions) ? "yes" : "no",
                cpuHas(CpuFeature::Avx2) ? "yes" : "no");
    std::printf("%-12s %10s %10s %10s %8s %8s  MB/s\n", "algorithm", "ours", "portable", "openssl",
                "ratio", "port.");
    for (const auto& d : digests) {
        // The empty optional is tested first, so it is dereferenced only when it holds a feature.
        bool hasExtension = d.extension && cpuHas(*d.extension);
        double ours = 0, portable = 0, peer = 0;
        for (int r = 0; r < rounds; ++r) {
            if (hasExtension)
                ours = std::max(ours, digestSpeed(d, buffer, true));
            portable = std::max(portable, digestSpeed(d, buffer, false));
            // The peer runs inside the same round, so a slow spell of the machine tends to touch
            // both sides.
            peer = std::max(peer, opensslSpeed(d.openssl));
        }
        report(d.name, ours, portable, peer, d.target, hasExtension);
    }

    // Triple DES CBC, mode 9, over 64 MiB in 0x80000-byte calls.
    unsigned char key[24], iv[8];
    // The first 32 bytes of the buffer serve as key material: 24 for the three DES keys, then 8
    // for the IV.
    std::copy(buffer.begin(), buffer.begin() + 24, key);
    std::copy(buffer.begin() + 24, buffer.begin() + 32, iv);
    DES des;
    des.init(9, key, sizeof key, iv);
    std::vector<unsigned char> out(buffer.size());
    double ours = 0, peer = 0;
    for (int r = 0; r < rounds; ++r) {
        // 128 calls of 524288 bytes are 64 MiB; key setup stays outside the timed work.
        constexpr int calls = 128;
        double s = seconds([&] {
            for (int i = 0; i < calls; ++i)
                des.encrypt(buffer.data(), buffer.size(), out.data());
        });
        ours = std::max(ours, calls * static_cast<double>(buffer.size()) / s / 1e6);
        peer = std::max(peer, opensslSpeed("des-ede3-cbc"));
    }
    // There is no separate portable run here, so dashes fill its two columns.
    std::printf("%-12s %10.1f %10s %10.1f %7.2fx %8s  (goal 0.8x)\n", "3DES-CBC", ours, "-", peer,
                ours / peer, "-");
    return 0;
}
