// des3_encrypt over 16 MiB, block by block, beside OpenSSL's EVP des-ede3-ecb over the same data,
// alternating run by run, outputs compared every round.
#include "bench/figure.h"
#include "pkcs11/core/des.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

// Fills a buffer and a 24-byte key from a generator with a fixed seed, so each run of the program
// measures the same data. Both ciphers then process that buffer in every round, and the seconds go
// into one Figure a side. A mismatch returns 1 before any speed is printed.
int main() {
    constexpr size_t kSize = 16u << 20;
    std::vector<unsigned char> plain(kSize), ours(kSize), theirs(kSize + 8);
    std::mt19937_64 rng(1);
    for (auto& b : plain)
        b = static_cast<unsigned char>(rng());
    unsigned char key[24];
    for (auto& b : key)
        b = static_cast<unsigned char>(rng());

    // Rounds alternate which side goes first; each round's outputs must agree.
    constexpr int kRounds = 7;
    Figure oursTime, opensslTime;
    for (int round = 0; round < kRounds; ++round) {
        for (int leg = 0; leg < 2; ++leg) {
            const auto start = std::chrono::steady_clock::now();
            // Round 0 runs des3_encrypt in leg 0; in round 1 leg 0 gives true == false, so OpenSSL
            // goes first.
            if ((leg == 0) == (round % 2 == 0)) {
                des3_context ctx;
                des3_set_3keys(&ctx, key, key + 8, key + 16);
                for (size_t i = 0; i < kSize; i += 8)
                    des3_encrypt(&ctx, plain.data() + i, ours.data() + i);
                oursTime.values.push_back(secondsSince(start));
            } else {
                std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> evp(
                    EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
                int written = 0;
                EVP_EncryptInit_ex(evp.get(), EVP_des_ede3_ecb(), nullptr, key, nullptr);
                EVP_CIPHER_CTX_set_padding(evp.get(), 0);
                // kSize is a multiple of the 8-byte block, so this one call yields all the
                // ciphertext and no final call is needed.
                EVP_EncryptUpdate(evp.get(), theirs.data(), &written, plain.data(), int(kSize));
                opensslTime.values.push_back(secondsSince(start));
            }
        }
        if (!std::equal(ours.begin(), ours.end(), theirs.begin())) {
            std::fprintf(stderr, "results differ in round %d\n", round);
            return 1;
        }
        // Cleared outside the timed spans, so output left from this round cannot satisfy the next
        // comparison.
        ours.assign(kSize, 0);
        theirs.assign(kSize + 8, 0);
    }
    const double mib = double(kSize) / (1 << 20);
    std::printf("%d alternating rounds, outputs identical in each; MiB/s median (range)\n",
                kRounds);
    // Speed is the inverse of time, so high() comes first to print the slowest speed first.
    std::printf("des3_encrypt:             %7.1f (%.1f-%.1f)\n", mib / oursTime.median(),
                mib / oursTime.high(), mib / oursTime.low());
    std::printf("EVP des-ede3-ecb:         %7.1f (%.1f-%.1f)\n", mib / opensslTime.median(),
                mib / opensslTime.high(), mib / opensslTime.low());
    // Times of 0.2 s for OpenSSL and 0.1 s for des3_encrypt would give 2.00x.
    std::printf("ours / OpenSSL speed:     %7.2fx\n", opensslTime.median() / oursTime.median());
    return 0;
}
