// What the digest benchmarks share: user CPU time (as openssl speed counts it), openssl dgst's
// digest of the bytes the runs take, and a series of figures printed as median and range.
#pragma once

#include "testing/peerkit/peerkit.h"

#include <algorithm>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/resource.h>

inline double userSeconds() {
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec) + double(usage.ru_utime.tv_usec) / 1e6;
}

// openssl dgst -<algorithm> over the buffer repeated `updates` times, in hex.
inline std::string peerDigest(const std::vector<unsigned char>& b, int updates,
                              const std::string& algorithm) {
    std::string all;
    all.reserve(size_t(updates) * b.size());
    for (int i = 0; i < updates; ++i)
        all.append(b.begin(), b.end());
    auto result = peerkit::run({"openssl", "dgst", "-" + algorithm, "-r"}, all);
    if (result.status != 0)
        throw std::runtime_error("openssl dgst failed");
    return result.output.substr(0, result.output.find(' '));
}

// The same pseudo-random bytes in every run.
inline std::vector<unsigned char> randomBuffer(size_t n) {
    std::vector<unsigned char> b(n);
    std::mt19937_64 rng(42);
    for (auto& x : b)
        x = static_cast<unsigned char>(rng());
    return b;
}

struct Series {
    std::string name;
    std::vector<double> values;

    void print(const char* unit, int width = 28) const {
        std::vector<double> v = values;
        std::sort(v.begin(), v.end());
        std::printf("%-*s %9.2f%-1s %9.2f%-1s - %.2f%s\n", width, name.c_str(), v[v.size() / 2],
                    unit, v.front(), unit, v.back(), unit);
    }
};
