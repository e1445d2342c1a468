// 2048-bit RSA against OpenSSL: the private-key operation (crtExponentiate, blinded and constant
// time) against EVP_PKEY_decrypt without padding on the same key and inputs, and key generation
// (generate(256), median of 30 keys) against EVP_PKEY_keygen.
//   toolkit_rsa_bench [operations] [keys]
#include "BigInteger.h"
#include "Buffer.h"
#include "RSAPrivateKey.h"
#include "SystemRandomGenerator.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

double since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Does not return, so a caller may use the checked value straight after a failed test. std::exit
// runs no destructors for objects still on the stack.
void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::exit(1);
}

// key stays null until EVP_PKEY_keygen fills it, and a failing step ends the process through fail,
// so the returned pointer holds a finished key.
Pkey opensslKey() {
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048) <= 0 ||
        EVP_PKEY_keygen(ctx.get(), &key) <= 0)
        fail("EVP_PKEY_keygen failed");
    return Pkey(key, EVP_PKEY_free);
}

// Takes its own copy, so sorting leaves the caller's list in order. An even count yields the upper
// of the two middle values: with 30 keys, index 15, the 16th smallest. The list must not be empty;
// main skips generation for zero keys.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Both sides get the same key and inputs. The results are kept during the timed loops and compared
// afterwards, so neither timing includes the check.
void privateOperation(size_t count) {
    Pkey pkey = opensslKey();
    unsigned char* der = nullptr;
    // With der null, OpenSSL allocates the output itself, which is why it is released with
    // OPENSSL_free.
    int n = i2d_PrivateKey(pkey.get(), &der);
    if (n <= 0)
        fail("i2d_PrivateKey failed");
    Buffer in;
    in.assign(der, uint32_t(n));
    OPENSSL_free(der);
    RSAPrivateKey key;
    if (!key.decode(&in))
        fail("decoding the PKCS#1 key failed");
    const size_t k = key.getModulusLength();

    SystemRandomGenerator random;
    std::vector<std::vector<unsigned char>> inputs(count, std::vector<unsigned char>(k));
    for (auto& input : inputs) {
        random.fill(input.data(), uint32_t(k));
        // A 2048-bit modulus has its top bit set, so a number of the same length with a zero first
        // byte is smaller. Without padding OpenSSL rejects an input that is not.
        input[0] = 0;  // below the modulus
    }
    std::vector<BigInteger> values(count);
    for (size_t i = 0; i < count; ++i)
        values[i].setBytes(inputs[i].data(), uint32_t(k));

    std::vector<BigInteger> ours(count);
    auto start = Clock::now();
    for (size_t i = 0; i < count; ++i)
        ours[i] = key.crtExponentiate(values[i]);
    double ourSeconds = since(start);

    PkeyCtx ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr), EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) <= 0)
        fail("EVP_PKEY_decrypt_init failed");
    std::vector<std::vector<unsigned char>> theirs(count, std::vector<unsigned char>(k));
    start = Clock::now();
    for (size_t i = 0; i < count; ++i) {
        // Capacity on entry, result length on return, so it is set again for each call.
        size_t outLength = k;
        if (EVP_PKEY_decrypt(ctx.get(), theirs[i].data(), &outLength, inputs[i].data(), k) <= 0)
            fail("EVP_PKEY_decrypt failed");
    }
    double theirSeconds = since(start);

    // Compared as numbers, and before any figure is printed.
    for (size_t i = 0; i < count; ++i) {
        BigInteger expected;
        expected.setBytes(theirs[i].data(), uint32_t(k));
        if (expected.compare(ours[i]) != 0)
            fail("crtExponentiate differs from OpenSSL's result");
    }
    std::printf("2048-bit private-key operation, %zu inputs\n", count);
    std::printf("  crtExponentiate:            %.3f ms each  %.0f /s\n", 1000 * ourSeconds / count,
                count / ourSeconds);
    std::printf("  EVP_PKEY_decrypt (no pad):  %.3f ms each  %.0f /s\n",
                1000 * theirSeconds / count, count / theirSeconds);
    // Inverse times give the ratio of rates: 2 s for ours against 1 s for OpenSSL prints 0.50x, so
    // above 1 means ours is faster.
    std::printf("  ours / OpenSSL rate: %.2fx\n", theirSeconds / ourSeconds);
}

void generation(size_t keys) {
    SystemRandomGenerator random;
    std::vector<double> ours, theirs;
    for (size_t i = 0; i < keys; ++i) {
        RSAPrivateKey key;
        auto start = Clock::now();
        // The size is in bytes: 256 * 8 = 2048 bits, matching opensslKey.
        if (key.generate(256, &random) != 255)
            fail("generate failed");
        ours.push_back(since(start));
        start = Clock::now();
        Pkey pkey = opensslKey();
        theirs.push_back(since(start));
    }
    double a = median(ours), b = median(theirs);
    std::printf("2048-bit key generation, median of %zu keys\n", keys);
    std::printf("  generate(256):    %.1f ms\n", 1000 * a);
    std::printf("  EVP_PKEY_keygen:  %.1f ms\n", 1000 * b);
    // A ratio of times, unlike the rate printed by privateOperation: here above 1 means ours is
    // slower.
    std::printf("  ours / OpenSSL time: %.2fx\n", a / b);
}

}  // namespace

int main(int argc, char** argv) {
    // strtoul gives 0 for text that is not a number, so that skips the half just as an explicit 0
    // does.
    size_t operations = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2000;
    size_t keys = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 30;
    if (operations)
        privateOperation(operations);
    if (keys)
        generation(keys);
    return 0;
}
