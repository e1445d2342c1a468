// 2048-bit modular exponentiation: bignum.powmod from a Lua loop beside mbedtls_mpi_exp_mod called
// directly, in alternating rounds of the same run. The results are compared first.
#include "pkcs11/bindings/bignum.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
// Calls per side in a round. Lua gets the same number as N, so both rates divide the same amount
// of work.
constexpr int kCalls = 40;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    // The exact middle for an odd count: the 31 rounds give index 15.
    return v[v.size() / 2];
}

std::string randomHex(std::mt19937_64& rng, size_t bytes, bool odd) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < 2 * bytes; ++i)
        s += kHex[rng() % 16];
    // A leading 8 sets the top bit, so the number has its full length: 256 bytes are 512 digits
    // and 2048 bits.
    s[0] = '8';
    // The modulus must be odd, as mbedtls_mpi_exp_mod rejects an even one.
    if (odd)
        s.back() = '1';
    return s;
}

}  // namespace

int main() {
    std::mt19937_64 rng(11);
    // The base is one byte shorter than the modulus, whose top bit is set, so it is always the
    // smaller of the two.
    const std::string base = randomHex(rng, 255, false), exponent = randomHex(rng, 256, false),
                      modulus = randomHex(rng, 256, true);
    mbedtls_mpi b, e, m, x;
    for (mbedtls_mpi* v : {&b, &e, &m, &x})
        mbedtls_mpi_init(v);
    mbedtls_mpi_read_string(&b, 16, base.c_str());
    mbedtls_mpi_read_string(&e, 16, exponent.c_str());
    mbedtls_mpi_read_string(&m, 16, modulus.c_str());

    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    lua_pushcfunction(L, luaopen_bignum);
    lua_call(L, 0, 0);
    // The operands become Lua globals once, so parsing them stays out of the timed rounds.
    const std::string setup = "B = bignum.create('0x" + base + "') E = bignum.create('0x" +
                              exponent + "') M = bignum.create('0x" + modulus +
                              "') N = " + std::to_string(kCalls);
    if (luaL_dostring(L, setup.c_str()) != 0 ||
        luaL_dostring(L, "return bignum.powmod(B, E, M):tostring(16, true)") != 0)
        return 1;
    // Copied before the stack is cleared, which ends the pointer's validity.
    const std::string ours = lua_tostring(L, -1);
    lua_settop(L, 0);
    // With no cache passed for the last argument, each call works out its Montgomery helper value
    // again.
    mbedtls_mpi_exp_mod(&x, &b, &e, &m, nullptr);
    char theirs[1024];
    size_t written = 0;
    mbedtls_mpi_write_string(&x, 16, theirs, sizeof theirs, &written);
    std::string theirText = theirs;
    // The results are compared as text, so an odd digit count is padded to whole bytes: ABC
    // becomes 0ABC.
    if (theirText.size() % 2)
        theirText = "0" + theirText;
    if (ours != theirText) {
        std::fprintf(stderr, "results differ\n");
        return 1;
    }

    std::vector<double> ourRates, theirRates;
    for (int round = 0; round < 31; ++round) {
        auto start = Clock::now();
        // Compiling this short chunk is timed too, once per 40 calls, as is any garbage collection
        // that falls within the loop.
        if (luaL_dostring(L, "for i = 1, N do local r = bignum.powmod(B, E, M) end") != 0)
            return 1;
        ourRates.push_back(kCalls / std::chrono::duration<double>(Clock::now() - start).count());

        start = Clock::now();
        for (int i = 0; i < kCalls; ++i)
            mbedtls_mpi_exp_mod(&x, &b, &e, &m, nullptr);
        theirRates.push_back(kCalls / std::chrono::duration<double>(Clock::now() - start).count());
    }
    lua_close(L);
    for (mbedtls_mpi* v : {&b, &e, &m, &x})
        mbedtls_mpi_free(v);
    // These iterators point into the rate vectors and stay valid below, because median sorts its
    // own copy.
    auto [ourLow, ourHigh] = std::minmax_element(ourRates.begin(), ourRates.end());
    auto [theirLow, theirHigh] = std::minmax_element(theirRates.begin(), theirRates.end());
    std::printf("bignum.powmod (Lua):       %8.1f /s (%.1f-%.1f)\n", median(ourRates), *ourLow,
                *ourHigh);
    std::printf("mbedtls_mpi_exp_mod:       %8.1f /s (%.1f-%.1f)\n", median(theirRates), *theirLow,
                *theirHigh);
    // Above 1 the Lua loop is the faster side: 95 against 100 calls a second prints 0.95x.
    std::printf("ours / mbed TLS:           %8.2fx\n", median(ourRates) / median(theirRates));
    return 0;
}
