// DER INTEGERs of 1 to 20 content bytes read leniently and written again with BigInteger, against
// OpenSSL's path through d2i_ASN1_INTEGER, ASN1_INTEGER_to_BN, BN_to_ASN1_INTEGER and
// i2d_ASN1_INTEGER on the same bytes. Both must give back the input stream.
//   toolkit_bigint_bench [count]
#include "BigInteger.h"
#include "Buffer.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// count minimal INTEGERs of random sizes and signs.
std::vector<unsigned char> makeIntegers(size_t count) {
    // The fixed seed makes the stream depend on count alone, so runs with the same count can be
    // compared.
    std::mt19937_64 rng(42);
    Buffer out;
    BigInteger v;
    for (size_t i = 0; i < count; ++i) {
        unsigned char bytes[20];
        // The remainder 0 to 19 plus one gives 1 to 20 bytes, which is what the array holds.
        size_t n = 1 + rng() % 20;
        for (size_t j = 0; j < n; ++j)
            bytes[j] = (unsigned char)rng();
        v.setBytes(bytes, uint32_t(n));
        // About half of the values are negated as 0 - v, with v as both operand and result. A
        // value of 5 becomes -5 and is encoded as 02 01 FB.
        if (rng() & 1) {
            BigInteger zero;
            v.sub(zero, v);
        }
        v.encode(&out);
    }
    return std::vector<unsigned char>(out.getData(), out.getData() + out.getLength());
}

double ours(const std::vector<unsigned char>& in, size_t count,
            std::vector<unsigned char>* result) {
    Buffer input;
    input.attach(in.data(), uint32_t(in.size()));
    // The output is given the input's size because a faithful round trip writes exactly as many
    // bytes as it reads.
    Buffer output(uint32_t(in.size()));
    BigInteger v;
    auto start = Clock::now();
    for (size_t i = 0; i < count; ++i) {
        if (!v.decodeLenient(&input)) {
            std::fprintf(stderr, "ours: decoding failed at %zu\n", i);
            std::exit(1);
        }
        v.encode(&output);
    }
    // The clock stops before the copy into result, so the copy isn't counted.
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    result->assign(output.getData(), output.getData() + output.getLength());
    return seconds;
}

double theirs(const std::vector<unsigned char>& in, size_t count,
              std::vector<unsigned char>* result) {
    // i2d_ASN1_INTEGER has no limit on what it writes through out, so the space must exist
    // beforehand. Minimal encodings come back at the length they were read.
    result->assign(in.size(), 0);
    const unsigned char* p = in.data();
    unsigned char* out = result->data();
    ASN1_INTEGER* read = ASN1_INTEGER_new();
    ASN1_INTEGER* written = ASN1_INTEGER_new();
    BIGNUM* bn = BN_new();
    auto start = Clock::now();
    for (size_t i = 0; i < count; ++i) {
        // d2i moves p past the INTEGER it read and i2d moves out past the one it wrote, which is
        // how the loop walks both streams. Passing existing objects lets OpenSSL reuse them, as
        // ours() reuses v.
        if (!d2i_ASN1_INTEGER(&read, &p, long(in.data() + in.size() - p)) ||
            !ASN1_INTEGER_to_BN(read, bn) || !BN_to_ASN1_INTEGER(bn, written) ||
            i2d_ASN1_INTEGER(written, &out) <= 0) {
            std::fprintf(stderr, "openssl: failed at %zu\n", i);
            std::exit(1);
        }
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // out now stands just past the last byte written, so its distance from the start is the true
    // length.
    result->resize(size_t(out - result->data()));
    BN_free(bn);
    ASN1_INTEGER_free(written);
    ASN1_INTEGER_free(read);
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000000;
    std::vector<unsigned char> in = makeIntegers(count);
    std::vector<unsigned char> a, b;
    // The start value exceeds a plausible run, so the first round replaces it; later rounds only
    // lower it.
    double bestOurs = 1e9, bestTheirs = 1e9;
    for (int round = 0; round < 5; ++round) {
        bestOurs = std::min(bestOurs, ours(in, count, &a));
        bestTheirs = std::min(bestTheirs, theirs(in, count, &b));
    }
    // a and b hold the last round's output. Equality with the input works as a check only because
    // makeIntegers writes minimal encodings.
    if (a != in || b != in) {
        std::fprintf(stderr, "the INTEGERs written back differ from the input\n");
        return 1;
    }
    std::printf("%zu INTEGERs (%zu bytes), best of 5 runs\n", count, in.size());
    std::printf("  BigInteger decodeLenient + encode:   %.3f s  %.2f M/s\n", bestOurs,
                count / bestOurs / 1e6);
    std::printf("  OpenSSL d2i/to_BN/to_ASN1/i2d:       %.3f s  %.2f M/s\n", bestTheirs,
                count / bestTheirs / 1e6);
    std::printf("  ours / OpenSSL rate: %.2fx\n", bestTheirs / bestOurs);
    return 0;
}
