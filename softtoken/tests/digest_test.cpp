// The digest classes against openssl dgst, portable code and CPU extensions against the same
// inputs, the chained SHA-1 form against a Python model, and the class facts.

#include "AlgorithmIdentifier.h"
#include "Buffer.h"
#include "DigestInfo.h"
#include "MD5.h"
#include "RIPEMD160.h"
#include "SHA1.h"
#include "SHA256.h"
#include "SHA384.h"
#include "SHA512.h"
#include "primitives/cpu_features.h"
#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

using namespace nexa;
using namespace nexa::primitives;
using namespace peerkit;

namespace {

// Drives the digest classes through their common MessageDigest interface and compares the results
// with openssl's. One table row per algorithm supplies a factory, the expected facts and, where
// there is one, the CPU extension; the DigestVectors tests run each row with portable code and
// again with its extension. An object takes any number of updates and then a final, and the tests
// reset it before feeding it again, while the one-shot digest starts a new message by itself. The
// chained form instead carries its state from call to call until reset.
struct Algorithm {
    const char* name;  // openssl's digest name
    std::function<std::unique_ptr<MessageDigest>()> make;
    unsigned length, block;
    int type;
    const char* oid;
    std::optional<CpuFeature> extension;  // the CPU extension of its fast path
    const char* section;                  // in the shared hash.vec
};

template <class D>
std::unique_ptr<MessageDigest> make() {
    return std::make_unique<D>();
}

// Variants and test parameters keep pointers into this array, so it must outlive them, and
// DigestStream picks its rows by index: a row added here also has to be listed there.
const Algorithm algorithms[] = {
    {"md5", make<MD5>, 16, 64, 2, "1.2.840.113549.2.5", std::nullopt, "MD5"},
    {"sha1", make<SHA1>, 20, 64, 3, "1.3.14.3.2.26", CpuFeature::ShaInstructions, "SHA-1"},
    {"ripemd160", make<RIPEMD160>, 20, 64, 4, "1.3.36.3.2.1", std::nullopt, "RIPEMD-160"},
    {"sha256", make<SHA256>, 32, 64, 5, "2.16.840.1.101.3.4.2.1", CpuFeature::ShaInstructions,
     "SHA-256"},
    {"sha384", make<SHA384>, 48, 128, 6, "2.16.840.1.101.3.4.2.2", CpuFeature::Avx2, "SHA-384"},
    {"sha512", make<SHA512>, 64, 128, 7, "2.16.840.1.101.3.4.2.3", CpuFeature::Avx2, "SHA-512"},
};

struct Variant {
    const Algorithm* algorithm;
    bool extensions;
};

// Rows without an extension yield one variant and the others two: md5 and ripemd160 give 2 and the
// remaining four give 8, so 10 in all.
std::vector<Variant> variants() {
    std::vector<Variant> v;
    for (const auto& a : algorithms) {
        v.push_back({&a, false});
        if (a.extension)
            v.push_back({&a, true});
    }
    return v;
}

// Test names show the variant, not its bytes.
void PrintTo(const Variant& v, std::ostream* os) {
    *os << v.algorithm->name << (v.extensions ? " with CPU extension" : " portable");
}

void PrintTo(const Algorithm* a, std::ostream* os) {
    *os << a->name;
}

// gtest accepts only letters, digits and underscores in these names, so sha1 becomes sha1_portable
// or sha1_cpu_extension rather than the spaced text of PrintTo.
std::string variantName(const testing::TestParamInfo<Variant>& info) {
    return std::string(info.param.algorithm->name) +
           (info.param.extensions ? "_cpu_extension" : "_portable");
}

std::string finalHex(MessageDigest& d) {
    unsigned char out[64];
    d.final(out);
    return hex(out, d.getLength());
}

// openssl dgst over the files named, in order.
std::vector<std::string> opensslDigests(const char* algorithm,
                                        const std::vector<std::string>& files) {
    // With -r the digest comes first on each line, ahead of the file name, so the first word is
    // all that is needed. Passing all files to one process spares a start of openssl per input,
    // 301 of them in EveryLengthUpTo300.
    std::vector<std::string> command = {"openssl", "dgst", std::string("-") + algorithm, "-r"};
    command.insert(command.end(), files.begin(), files.end());
    std::istringstream lines(runOk(command));
    std::vector<std::string> digests;
    std::string line;
    while (std::getline(lines, line))
        digests.push_back(firstWord(line));
    return digests;
}

class DigestVectors : public testing::TestWithParam<Variant> {
protected:
    void SetUp() override {
        const Variant& v = GetParam();
        // The optional holds a value here because variants() sets extensions only for rows that
        // name one. The skip comes before the switch, so an extension the CPU lacks is not
        // requested.
        if (v.extensions && !cpuHas(*v.algorithm->extension))
            GTEST_SKIP() << "this CPU lacks the extension";
        useCpuExtensions(v.extensions);
        if (v.algorithm->extension) {
            ASSERT_EQ(usingCpuFeature(*v.algorithm->extension), v.extensions);
        }
    }
    const Algorithm& algorithm() const { return *GetParam().algorithm; }

    // Feeds every input whole, byte by byte, in random pieces and one-shot, and compares each
    // result with openssl's digest of the same bytes.
    void checkAgainstOpenssl(const std::vector<Bytes>& inputs, std::mt19937_64& rng) {
        TempDir dir;
        std::vector<std::string> files;
        for (size_t i = 0; i < inputs.size(); ++i) {
            files.push_back(dir.file("in" + std::to_string(i)));
            writeFile(files.back(), inputs[i]);
        }
        auto expected = opensslDigests(algorithm().name, files);
        // The loop below pairs digests with inputs by index, so a missing line would shift later
        // comparisons or read past the end.
        ASSERT_EQ(expected.size(), inputs.size());
        auto d = algorithm().make();
        for (size_t i = 0; i < inputs.size(); ++i) {
            const Bytes& in = inputs[i];
            SCOPED_TRACE("length " + std::to_string(in.size()));
            d->reset();
            d->update(in.data(), in.size());
            EXPECT_EQ(finalHex(*d), expected[i]) << "whole";

            d->reset();
            for (unsigned char b : in)
                d->update(&b, 1);
            EXPECT_EQ(finalHex(*d), expected[i]) << "byte by byte";

            d->reset();
            for (size_t at = 0; at < in.size();) {
                // With 64-byte blocks a piece is 0 to 193 bytes (rng() % 194), so at most three
                // whole blocks and one byte. A piece of 0 is an empty update, which must change
                // nothing; the minimum keeps the last piece within the input.
                size_t piece =
                    std::min<size_t>(rng() % (3 * algorithm().block + 2), in.size() - at);
                d->update(in.data() + at, piece);
                at += piece;
            }
            EXPECT_EQ(finalHex(*d), expected[i]) << "random pieces";

            unsigned char out[64];
            // No reset comes between final and this call: digest has to begin a new message
            // itself.
            d->digest(in.data(), in.size(), out);
            EXPECT_EQ(hex(out, d->getLength()), expected[i]) << "one-shot";
        }
    }
};

// The published vectors shared by every layer: whole, byte by byte and one-shot.
TEST_P(DigestVectors, PublishedVectors) {
    int met = 0;
    auto d = algorithm().make();
    for (const auto& v : readVectors("hash.vec")) {
        if (v.at("Section") != algorithm().section)
            continue;
        ++met;
        SCOPED_TRACE(v.at("In"));
        const Bytes in = fromHex(v.at("In"));
        d->reset();
        d->update(in.data(), in.size());
        EXPECT_EQ(finalHex(*d), v.at("Out")) << "whole";
        d->reset();
        for (unsigned char b : in)
            d->update(&b, 1);
        EXPECT_EQ(finalHex(*d), v.at("Out")) << "byte by byte";
        unsigned char out[64];
        d->digest(in.data(), in.size(), out);
        EXPECT_EQ(hex(out, d->getLength()), v.at("Out")) << "one-shot";
    }
    // Keeps the test from passing when no vector matched the section name and nothing was
    // compared.
    EXPECT_GT(met, 0);
}

TEST_P(DigestVectors, EmptyInputWithoutUpdate) {
    TempDir dir;
    writeFile(dir.file("empty"), Bytes{});
    auto d = algorithm().make();
    // No reset has been called yet, so this shows that construction alone leaves the object ready.
    // The second round adds an update of null with length 0, which must not alter the result.
    EXPECT_EQ(finalHex(*d), opensslDigests(algorithm().name, {dir.file("empty")}).at(0));
    d->reset();
    d->update(nullptr, 0);
    EXPECT_EQ(finalHex(*d), opensslDigests(algorithm().name, {dir.file("empty")}).at(0));
}

// 300 bytes span the places where padding spills into another block. With 64-byte blocks, 55 bytes
// + 1 marker byte + 8 length bytes fill one block exactly and 56 needs a second; with 128-byte
// blocks and 16 length bytes the step is from 111 to 112.
TEST_P(DigestVectors, EveryLengthUpTo300) {
    auto rng = seededGenerator();
    Bytes all = randomBytes(rng, 300);
    std::vector<Bytes> inputs;
    for (size_t n = 0; n <= 300; ++n)
        inputs.emplace_back(all.begin(), all.begin() + n);
    checkAgainstOpenssl(inputs, rng);
}

TEST_P(DigestVectors, RandomLengthsUpTo1MiB) {
    auto rng = seededGenerator();
    std::vector<Bytes> inputs;
    for (int i = 0; i < 6; ++i)
        inputs.push_back(randomBytes(rng, 301 + rng() % (1 << 20)));
    inputs.push_back(randomBytes(rng, 1 << 20));
    checkAgainstOpenssl(inputs, rng);
}

TEST_P(DigestVectors, ResetAfterFinalGivesTheSameDigestAgain) {
    auto rng = seededGenerator();
    Bytes in = randomBytes(rng, 1000);
    auto d = algorithm().make();
    d->update(in.data(), in.size());
    std::string first = finalHex(*d);
    d->reset();
    // The second round cuts the message at 500, inside a block for either size (500 = 7 * 64 + 52
    // = 3 * 128 + 116), so it also relies on reset having dropped the bytes and the count of the
    // first round.
    d->update(in.data(), 500);
    d->update(in.data() + 500, 500);
    EXPECT_EQ(finalHex(*d), first);
}

INSTANTIATE_TEST_SUITE_P(All, DigestVectors, testing::ValuesIn(variants()), variantName);

// One gigabyte from a generator, in uneven updates, against openssl reading the same bytes from a
// pipe: the bit length outgrows 32 bits.
class DigestStream : public testing::TestWithParam<const Algorithm*> {};

// 1024 chunks of 2^20 bytes make 2^30 bytes, or 2^33 bits. A 32-bit bit counter would have wrapped
// to 0 by then and put a wrong length in the padding. openssl runs alongside, so one chunk at a
// time is enough in memory.
TEST_P(DigestStream, OneGibibyte) {
    const Algorithm& a = *GetParam();
    ChildProcess peer({"openssl", "dgst", std::string("-") + a.name, "-r"});
    auto rng = seededGenerator();
    Bytes chunk = randomBytes(rng, 1 << 20);
    auto d = a.make();
    for (uint64_t i = 0; i < 1024; ++i) {
        std::memcpy(chunk.data(), &i, sizeof i);  // no two chunks alike
        ASSERT_TRUE(peer.write(chunk.data(), chunk.size()));
        // 1000003 is below the chunk size, so the split is 1000003 and leaves 48573 bytes for the
        // second update. As 1000003 = 15625 * 64 + 3, the first update ends inside a block and the
        // second must complete it.
        size_t split = 1000003 % chunk.size();
        d->update(chunk.data(), split);
        d->update(chunk.data() + split, chunk.size() - split);
    }
    // openssl prints its digest only once its input has ended, so the result is read after the
    // wait; the single short line fits in a pipe meanwhile.
    ASSERT_EQ(peer.wait(), 0);
    EXPECT_EQ(finalHex(*d), firstWord(peer.readLine()));
}

INSTANTIATE_TEST_SUITE_P(All, DigestStream,
                         testing::Values(&algorithms[0], &algorithms[1], &algorithms[2],
                                         &algorithms[3], &algorithms[4], &algorithms[5]),
                         [](const testing::TestParamInfo<const Algorithm*>& info) {
                             return std::string(info.param->name);
                         });

TEST(MessageDigest, ClassFacts) {
    for (const auto& a : algorithms) {
        SCOPED_TRACE(a.name);
        auto d = a.make();
        EXPECT_EQ(d->getLength(), a.length);
        EXPECT_EQ(d->getBlockLength(), a.block);
        EXPECT_EQ(d->getType(), a.type);
        EXPECT_STREQ(d->getOid(), a.oid);
        EXPECT_EQ(MessageDigest::lengthOfType(a.type), a.length);
        EXPECT_EQ(MessageDigest::lengthOfAlgorithm(a.oid), a.length);
    }
}

// The DigestInfo results encode as RFC 8017 9.2's prefix (RIPEMD-160 in the same form) followed by
// openssl's digest of the same bytes.
TEST(MessageDigest, DigestInfoResults) {
    const std::pair<const char*, const char*> prefixes[] = {
        {"md5", "3020300c06082a864886f70d020505000410"},
        {"sha1", "3021300906052b0e03021a05000414"},
        {"ripemd160", "3021300906052b2403020105000414"},
        {"sha256", "3031300d060960864801650304020105000420"},
        {"sha384", "3041300d060960864801650304020205000430"},
        {"sha512", "3051300d060960864801650304020305000440"},
    };
    auto encoded = [](const DigestInfo& info) {
        Buffer b;
        info.encode(&b);
        return hex(b.getData(), b.getLength());
    };
    auto rng = seededGenerator();
    Bytes data = randomBytes(rng, 1000);
    TempDir dir;
    writeFile(dir.file("data"), data);
    for (const auto& a : algorithms) {
        SCOPED_TRACE(a.name);
        // A row with no matching prefix leaves this empty, and the comparisons below then fail
        // instead of passing unnoticed.
        std::string prefix;
        for (auto [name, p] : prefixes)
            if (std::strcmp(name, a.name) == 0)
                prefix = p;
        std::string expected = prefix + opensslDigests(a.name, {dir.file("data")}).at(0);
        auto d = a.make();

        std::unique_ptr<AlgorithmIdentifier> algorithm(d->getAlgorithmIdentifier());
        ASSERT_TRUE(algorithm);
        EXPECT_TRUE(algorithm->hasAlgorithm(a.oid));
        EXPECT_EQ(algorithm->getParametersFlag(), 255);

        d->reset();
        d->update(data.data(), 600);
        d->update(data.data() + 600, data.size() - 600);
        // Called without a buffer, final returns a DigestInfo that the caller owns, so it goes
        // straight into a unique_ptr, as does the one from digest below.
        std::unique_ptr<DigestInfo> streamed(d->final());
        ASSERT_TRUE(streamed);
        EXPECT_EQ(streamed->getDigestLength(), d->getLength());
        EXPECT_EQ(encoded(*streamed), expected) << "final";

        // The one-shot form starts afresh, whatever was absorbed before.
        d->update(data.data(), 17);
        std::unique_ptr<DigestInfo> oneShot(d->digest(data.data(), data.size()));
        ASSERT_TRUE(oneShot);
        EXPECT_EQ(encoded(*oneShot), expected) << "digest";
    }
}

TEST(MessageDigest, LengthLookups) {
    // 12 to 14 are the HMAC codes of MD5, SHA-1 and RIPEMD-160.
    const std::pair<int, unsigned> types[] = {{0, 0},   {1, 0},   {8, 0},   {11, 0},
                                              {12, 16}, {13, 20}, {14, 20}, {15, 0}};
    for (auto [type, length] : types)
        EXPECT_EQ(MessageDigest::lengthOfType(type), length) << type;
    // The lookup has to match the whole OID: SHA-1's with an extra arc, with its last digit cut
    // off or with a leading space gives 0, and so does null.
    const std::pair<const char*, unsigned> oids[] = {
        {"1.3.14.3.2.26.0", 0}, {"1.3.14.3.2.2", 0}, {" 1.3.14.3.2.26", 0}, {"", 0}, {nullptr, 0}};
    for (auto [oid, length] : oids)
        EXPECT_EQ(MessageDigest::lengthOfAlgorithm(oid), length) << (oid ? oid : "null");
}

// The chained form, three times without reset, against the Python model: each step continues
// from the chaining value the previous one left and hashes its own padded message only.
TEST(ChainedDigest, Sha1FollowsTheModel) {
    for (bool extensions : {false, true}) {
        // This moves on rather than calling GTEST_SKIP, so that the portable round still counts as
        // a result on a CPU without the instructions.
        if (extensions && !cpuHas(CpuFeature::ShaInstructions))
            continue;
        useCpuExtensions(extensions);
        auto rng = seededGenerator();
        // 55 and 56 lie on either side of the padding limit, and 150 covers more than two blocks.
        // The empty message, last, still hashes one block of padding and so depends on the state
        // the others left.
        std::vector<Bytes> messages = {randomBytes(rng, 13),  randomBytes(rng, 20),
                                       randomBytes(rng, 55),  randomBytes(rng, 56),
                                       randomBytes(rng, 150), {}};
        std::vector<std::string> command = {"/usr/bin/python3",
                                            NEXA_SOURCE_DIR "/softtoken/tests/sha1_model.py"};
        for (const auto& m : messages)
            command.push_back(hex(m));
        std::istringstream model(runOk(command));
        SHA1 sha1;
        sha1.reset();
        for (const auto& m : messages) {
            std::string expected;
            std::getline(model, expected);
            unsigned char out[20];
            sha1.digestContinued(m.data(), m.size(), out);
            EXPECT_EQ(hex(out, 20), expected) << "message of " << m.size() << " bytes";
        }
    }
}

TEST(ChainedDigest, StartsAsTheStandardDigestAndThenDeparts) {
    auto rng = seededGenerator();
    Bytes first = randomBytes(rng, 40), second = randomBytes(rng, 40);
    for (const auto& a : algorithms) {
        SCOPED_TRACE(a.name);
        auto chained = a.make();
        auto standard = a.make();
        unsigned char c1[64], c2[64], s1[64], s2[64];
        // The first call starts from the standard initial value and so matches the plain digest;
        // in a class that chains, the second starts from what the first left and so does not.
        chained->digestContinued(first.data(), first.size(), c1);
        chained->digestContinued(second.data(), second.size(), c2);
        standard->digest(first.data(), first.size(), s1);
        standard->digest(second.data(), second.size(), s2);
        EXPECT_EQ(hex(c1, a.length), hex(s1, a.length));
        // MD5 and RIPEMD-160 have no chained form: every call is the standard digest.
        bool chains = a.type != 2 && a.type != 4;
        // One check serves both directions: chaining classes must differ from the standard digest
        // here, and the two others must equal it.
        EXPECT_EQ(hex(c2, a.length) != hex(s2, a.length), chains);
        chained->reset();
        chained->digestContinued(second.data(), second.size(), c2);
        EXPECT_EQ(hex(c2, a.length), hex(s2, a.length)) << "reset starts over";
    }
}

}  // namespace
