// tdes_cbc over 16 MiB beside OpenSSL's EVP des-ede3-cbc (zero IV) over the same data, rounds
// alternating; the cipher texts are compared before any figure is printed.
#include "tokend/kit/tdes.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

namespace {

double seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Takes its argument by value, so sorting leaves the caller's samples in round order. The vector
// must not be empty; with seven rounds, index 7 / 2 = 3 is the true middle.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    constexpr size_t kSize = 16u << 20;
    // The output for OpenSSL has a spare block of 8 bytes, as EVP_EncryptUpdate may need more room
    // than the input's length.
    std::vector<unsigned char> plain(kSize), ours(kSize), theirs(kSize + 8);
    // A fixed seed gives every run the same data and key.
    std::mt19937_64 rng(1);
    for (auto& b : plain)
        b = static_cast<unsigned char>(rng());
    unsigned char key[24];
    for (auto& b : key)
        b = static_cast<unsigned char>(rng());
    const unsigned char iv[8] = {0};
    std::vector<double> mine, openssl;
    for (int round = 0; round < 7; ++round) {
        // tdes_cbc encrypts in place, so the plain text is restored each round, before the clock
        // starts.
        ours = plain;
        auto start = std::chrono::steady_clock::now();
        nexa::tokend::tdes_cbc(key, ours.data(), ours.size(), 0);
        mine.push_back(seconds(start));

        start = std::chrono::steady_clock::now();
        std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> evp(EVP_CIPHER_CTX_new(),
                                                                            EVP_CIPHER_CTX_free);
        int written = 0;
        EVP_EncryptInit_ex(evp.get(), EVP_des_ede3_cbc(), nullptr, key, iv);
        // Without padding, kSize must be a multiple of 8; the update then writes everything and no
        // final call is needed.
        EVP_CIPHER_CTX_set_padding(evp.get(), 0);
        EVP_EncryptUpdate(evp.get(), theirs.data(), &written, plain.data(), int(kSize));
        openssl.push_back(seconds(start));
    }
    if (!std::equal(ours.begin(), ours.end(), theirs.begin())) {
        std::fprintf(stderr, "results differ\n");
        return 1;
    }
    const double mib = double(kSize) / (1 << 20);
    auto report = [&](const char* name, const std::vector<double>& t) {
        std::printf("%-22s median %6.1f MiB/s (range %.1f-%.1f)\n", name, mib / median(t),
                    mib / *std::max_element(t.begin(), t.end()),
                    mib / *std::min_element(t.begin(), t.end()));
    };
    report("tdes_cbc:", mine);
    report("EVP des-ede3-cbc:", openssl);
    // Times are inverted to give a speed ratio: 0.4 s for OpenSSL against 0.2 s prints 2.00x.
    std::printf("ours / OpenSSL (medians): %.2fx\n", median(openssl) / median(mine));
    return 0;
}
