// des3_encrypt over 16 MiB, block by block, beside OpenSSL's EVP des-ede3-ecb over the same data.
#include "pkcs11/core/des.h"

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

namespace {

double seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
    constexpr size_t kSize = 16u << 20;
    std::vector<unsigned char> plain(kSize), ours(kSize), theirs(kSize + 8);
    std::mt19937_64 rng(1);
    for (auto& b : plain)
        b = static_cast<unsigned char>(rng());
    unsigned char key[24];
    for (auto& b : key)
        b = static_cast<unsigned char>(rng());

    double best = 1e9, bestOpenssl = 1e9;
    for (int round = 0; round < 5; ++round) {
        auto start = std::chrono::steady_clock::now();
        des3_context ctx;
        des3_set_3keys(&ctx, key, key + 8, key + 16);
        for (size_t i = 0; i < kSize; i += 8)
            des3_encrypt(&ctx, plain.data() + i, ours.data() + i);
        best = std::min(best, seconds(start));

        start = std::chrono::steady_clock::now();
        std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> evp(EVP_CIPHER_CTX_new(),
                                                                            EVP_CIPHER_CTX_free);
        int written = 0;
        EVP_EncryptInit_ex(evp.get(), EVP_des_ede3_ecb(), nullptr, key, nullptr);
        EVP_CIPHER_CTX_set_padding(evp.get(), 0);
        EVP_EncryptUpdate(evp.get(), theirs.data(), &written, plain.data(), int(kSize));
        bestOpenssl = std::min(bestOpenssl, seconds(start));
    }
    if (!std::equal(ours.begin(), ours.end(), theirs.begin())) {
        std::fprintf(stderr, "results differ\n");
        return 1;
    }
    const double mib = double(kSize) / (1 << 20);
    std::printf("des3_encrypt:             %7.1f MiB/s\n", mib / best);
    std::printf("EVP des-ede3-ecb:         %7.1f MiB/s\n", mib / bestOpenssl);
    std::printf("ours / OpenSSL:           %7.2fx\n", bestOpenssl / best);
    return 0;
}
