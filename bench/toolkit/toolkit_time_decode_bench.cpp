// Decoding 1,000,000 mixed DER times (UTCTime and GeneralizedTime, with and without seconds,
// fractions and offsets) with Time::decode, against OpenSSL's d2i_ASN1_TIME + ASN1_TIME_to_tm +
// timegm on the same bytes: once with a fresh ASN1_TIME per element, once reusing one. Both sides
// must agree on every second count before any figure is printed.
//   toolkit_time_decode_bench [elements] [rounds]
#include "Buffer.h"
#include "Time.h"

#include <openssl/asn1.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct TimeFree {
    void operator()(ASN1_TIME* t) const { ASN1_TIME_free(t); }
};
using TimePtr = std::unique_ptr<ASN1_TIME, TimeFree>;

// strftime returns the characters written without the NUL, which becomes the string's length. The
// longest format used here gives 15 characters, well within the array.
std::string format(const char* f, const struct tm& tm) {
    char out[64];
    return std::string(out, strftime(out, sizeof out, f, &tm));
}

// One element of each kind in turn, at random instants of the years each type can hold.
std::vector<unsigned char> makeElements(size_t count) {
    // The fixed seed makes each run with the same count decode the same elements.
    std::mt19937_64 rng(20240601);
    std::vector<unsigned char> der;
    const char* offsets[] = {"+0100", "-0530", "+0545", "-1200"};
    for (size_t i = 0; i < count; ++i) {
        // Kinds 0 to 2 are UTCTime and 3 to 5 GeneralizedTime; element 7, for example, is kind 1,
        // a UTCTime without seconds and with an offset.
        int kind = int(i % 6);
        bool utc = kind < 3;
        // 1950..2049 for UTCTime, 1900..2199 for GeneralizedTime.
        time_t low = utc ? -631152000 : -2208988800;
        time_t high = utc ? 2524607999 : 7258118399;
        time_t t = low + time_t(rng() % uint64_t(high - low));
        struct tm tm;
        gmtime_r(&t, &tm);
        std::string text;
        switch (kind) {
        case 0:
            // Two year digits suffice because of the range above: 50 to 99 stand for 19xx and 00
            // to 49 for 20xx.
            text = format("%y%m%d%H%M%SZ", tm);
            break;
        case 1:
            // The offset is only appended, the fields are not shifted to match, so the encoded
            // instant differs from t: 12:00 with +0100 means 11:00 UTC. The expected sum therefore
            // comes from decoding, not from t.
            text = format("%y%m%d%H%M", tm) + offsets[rng() % 4];
            break;
        case 2:
            text = format("%y%m%d%H%M%S", tm) + offsets[rng() % 4];
            break;
        case 3:
            text = format("%Y%m%d%H%M%SZ", tm);
            break;
        case 4:
            // The fraction runs from 1 to 999999, so it has one to six digits and is never zero.
            text = format("%Y%m%d%H%M%S.", tm) + std::to_string(1 + rng() % 999999) + "Z";
            break;
        default:
            text = format("%Y%m%d%H%M%S", tm) + offsets[rng() % 4];
            break;
        }
        der.push_back(utc ? 0x17 : 0x18);
        // One length byte is enough in DER up to 127; the longest text here is 22 characters, a
        // GeneralizedTime with a six-digit fraction.
        der.push_back((unsigned char)text.size());
        der.insert(der.end(), text.begin(), text.end());
    }
    return der;
}

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Sum of the second counts, or -1 at the first element that does not decode.
int64_t oursOnce(const std::vector<unsigned char>& der, size_t count) {
    Buffer buffer;
    // The elements lie back to back in one buffer, and each decode in the loop carries on where
    // the one before it stopped.
    buffer.attach(der.data(), uint32_t(der.size()));
    Time t;
    int64_t sum = 0;
    for (size_t i = 0; i < count; ++i) {
        if (!t.decode(&buffer))
            return -1;
        sum += t.getSeconds();
    }
    return sum;
}

// Returns the same sum as oursOnce, with -1 for a failure. d2i_ASN1_TIME moves p past each element
// it reads, so the loop needs no offsets of its own.
int64_t opensslOnce(const std::vector<unsigned char>& der, size_t count, bool reuse) {
    const unsigned char* p = der.data();
    const unsigned char* end = der.data() + der.size();
    TimePtr kept(reuse ? ASN1_TIME_new() : nullptr);
    int64_t sum = 0;
    for (size_t i = 0; i < count; ++i) {
        // A copy of the pointer, since d2i_ASN1_TIME takes its address and may write to it; kept
        // remains the owner.
        ASN1_TIME* into = kept.get();
        TimePtr fresh;
        ASN1_TIME* t = d2i_ASN1_TIME(reuse ? &into : nullptr, &p, long(end - p));
        // Only a newly allocated object is handed to fresh, which frees it at the end of the pass.
        // When reusing, t is the object kept owns, and a second owner would free it twice.
        if (!reuse)
            fresh.reset(t);
        struct tm tm;
        if (!t || !ASN1_TIME_to_tm(t, &tm))
            return -1;
        // ASN1_TIME_to_tm has already applied any offset, so the fields are UTC, which timegm
        // expects; mktime would read them as local time.
        sum += timegm(&tm);
    }
    return sum;
}

// Keeps the fastest round, the one least disturbed by other load. Every round's sum is checked
// after its clock has stopped, and a difference ends the process.
template <typename F>
double best(int rounds, int64_t expected, F run) {
    double fastest = 1e9;
    for (int r = 0; r < rounds; ++r) {
        auto start = Clock::now();
        int64_t sum = run();
        double took = seconds(Clock::now() - start);
        if (sum != expected) {
            std::fprintf(stderr, "results differ: %lld against %lld\n", (long long)sum,
                         (long long)expected);
            std::exit(1);
        }
        fastest = std::min(fastest, took);
    }
    return fastest;
}

}  // namespace

int main(int argc, char** argv) {
    size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000000;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    Time::initTimeZone();
    std::vector<unsigned char> der = makeElements(count);

    int64_t expected = opensslOnce(der, count, false);
    // The test for -1 is needed on its own: if both decoders failed, their sums would be equal and
    // pass as agreement.
    if (expected == -1 || oursOnce(der, count) != expected) {
        std::fprintf(stderr, "the two decoders do not agree on the elements\n");
        return 1;
    }
    double ours = best(rounds, expected, [&] { return oursOnce(der, count); });
    double fresh = best(rounds, expected, [&] { return opensslOnce(der, count, false); });
    double reused = best(rounds, expected, [&] { return opensslOnce(der, count, true); });

    std::printf("%zu elements, %zu bytes, best of %d rounds\n", count, der.size(), rounds);
    std::printf("Time::decode                                  %8.3f s  %6.2f M/s\n", ours,
                count / ours / 1e6);
    // The last figure is OpenSSL's time over ours: 3 s against 1.5 s prints 2.00x, so above 1
    // means Time::decode is faster.
    std::printf("d2i_ASN1_TIME + ASN1_TIME_to_tm + timegm     %8.3f s  %6.2f M/s  ours %.2fx\n",
                fresh, count / fresh / 1e6, fresh / ours);
    std::printf("  the same reusing one ASN1_TIME              %8.3f s  %6.2f M/s  ours %.2fx\n",
                reused, count / reused / 1e6, reused / ours);
    return 0;
}
