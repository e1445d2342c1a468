// The hash functions against the published vectors, on portable code and on each CPU extension,
// through the streaming steps in pieces and in one call; and the two code paths against each
// other on random runs of blocks from random chaining states.
#include "primitives/cpu_features.h"
#include "primitives/digests.h"
#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using namespace nexa::primitives;
using peerkit::fromHex;
using peerkit::hex;

const uint8_t* bytes(const std::string& s) {
    return reinterpret_cast<const uint8_t*>(s.data());
}

// The digest of data absorbed in pieces of the given length.
template <class H>
std::string streamed(const std::string& data, size_t piece) {
    typename H::Word state[H::stateWords];
    uint8_t buffer[H::blockLength];
    initialState<H>(state);
    size_t used = 0;
    for (size_t at = 0; at < data.size(); at += piece)
        used = absorb<H>(state, buffer, used, bytes(data) + at, std::min(piece, data.size() - at));
    closeMessage<H>(state, buffer, used, data.size() >> 61, uint64_t(data.size()) << 3);
    uint8_t out[H::digestLength];
    digestBytes<H>(state, out);
    return hex(std::string(reinterpret_cast<char*>(out), sizeof out));
}

template <class H>
std::string oneCall(const std::string& data) {
    typename H::Word state[H::stateWords];
    initialState<H>(state);
    uint8_t out[H::digestLength];
    hashMessage<H>(state, bytes(data), data.size(), out);
    return hex(std::string(reinterpret_cast<char*>(out), sizeof out));
}

struct Algorithm {
    const char* section;  // in hash.vec
    // The extensions the algorithm's code uses, each on top of the ones before it.
    std::vector<CpuFeature> extensions;
    std::string (*streamed)(const std::string&, size_t);
    std::string (*oneCall)(const std::string&);
    void (*compress)(void* state, const uint8_t* blocks, size_t count);
    size_t stateBytes, blockLength;
};

// A code path: the number of the algorithm's extensions in use, 0 for portable code.
using Path = size_t;

void usePath(const Algorithm& a, Path path) {
    useCpuExtensions(path != 0);
    for (size_t k = path; k < a.extensions.size(); ++k)
        useCpuFeature(a.extensions[k], false);
}

std::string pathName(const Algorithm& a, Path path) {
    static const std::map<CpuFeature, std::string> names = {
        {CpuFeature::ShaInstructions, "SHA instructions"},
        {CpuFeature::Avx2, "AVX2"},
        {CpuFeature::Avx512, "AVX-512"}};
    return std::string(a.section) +
           (path == 0 ? " portable" : " on " + names.at(a.extensions[path - 1]));
}

// Portable code, and each of the algorithm's extensions the CPU has.
std::vector<Path> paths(const Algorithm& a) {
    std::vector<Path> p = {0};
    while (p.size() <= a.extensions.size() && cpuHas(a.extensions[p.size() - 1]))
        p.push_back(p.size());
    return p;
}

// A run of blocks compressed from a given state on one code path; the state after it.
std::string compressed(const Algorithm& a, std::string state, const std::string& blocks,
                       Path path) {
    usePath(a, path);
    a.compress(state.data(), bytes(blocks), blocks.size() / a.blockLength);
    useCpuExtensions(true);
    return hex(state);
}

template <class H>
Algorithm algorithm(const char* section, std::vector<CpuFeature> extensions) {
    return {section,
            std::move(extensions),
            streamed<H>,
            oneCall<H>,
            [](void* state, const uint8_t* blocks, size_t count) {
                H::compress(static_cast<typename H::Word*>(state), blocks, count);
            },
            H::stateWords * sizeof(typename H::Word),
            H::blockLength};
}

const Algorithm algorithms[] = {
    algorithm<Md5>("MD5", {}),
    algorithm<Sha1>("SHA-1", {CpuFeature::ShaInstructions}),
    algorithm<Ripemd160>("RIPEMD-160", {}),
    algorithm<Sha224>("SHA-224", {CpuFeature::ShaInstructions}),
    algorithm<Sha256>("SHA-256", {CpuFeature::ShaInstructions}),
    algorithm<Sha384>("SHA-384", {CpuFeature::Avx2, CpuFeature::Avx512}),
    algorithm<Sha512>("SHA-512", {CpuFeature::Avx2, CpuFeature::Avx512}),
};

TEST(Digests, PublishedVectorsOnEveryPath) {
    std::map<std::string, int> met;
    for (const auto& v : peerkit::readVectors("hash.vec")) {
        const Algorithm* a = nullptr;
        for (const auto& candidate : algorithms)
            if (v.at("Section") == candidate.section)
                a = &candidate;
        ASSERT_NE(a, nullptr) << "no algorithm for section " << v.at("Section");
        ++met[a->section];
        const std::string in = fromHex<std::string>(v.at("In"));
        for (Path path : paths(*a)) {
            SCOPED_TRACE(pathName(*a, path) + " " + v.at("In").substr(0, 32));
            usePath(*a, path);
            EXPECT_EQ(a->oneCall(in), v.at("Out"));
            for (size_t piece :
                 {size_t(1), a->blockLength - 1, a->blockLength, a->blockLength + 1, in.size() + 1})
                EXPECT_EQ(a->streamed(in, piece), v.at("Out")) << "pieces of " << piece;
        }
        useCpuExtensions(true);
    }
    for (const auto& a : algorithms)
        EXPECT_GT(met[a.section], 0) << a.section;
}

// One to nine blocks: the four-block groups of the AVX2 code and what is left over; and around a
// page of blocks, where the SHA instructions' code stops asking for the blocks ahead.
TEST(Digests, CpuExtensionsAgreeWithPortableCode) {
    auto rng = peerkit::seededGenerator();
    for (const auto& a : algorithms) {
        for (Path path : paths(a)) {
            if (path == 0)
                continue;
            SCOPED_TRACE(pathName(a, path));
            for (size_t count : {1, 2, 3, 4, 5, 6, 7, 8, 9, 31, 32, 33, 63, 64, 65, 66, 129}) {
                const std::string state = peerkit::randomBytes<std::string>(rng, a.stateBytes);
                const std::string blocks =
                    peerkit::randomBytes<std::string>(rng, count * a.blockLength);
                EXPECT_EQ(compressed(a, state, blocks, path), compressed(a, state, blocks, 0))
                    << count << " blocks";
            }
        }
    }
}

// Random messages around the block, padding and four-block group edges, on every path, against
// openssl dgst over the same bytes.
TEST(Digests, Sha2WithLongWordsAgreeWithOpenssl) {
    struct Case {
        const char* section;
        const char* option;
    };
    const Case cases[] = {{"SHA-384", "-sha384"}, {"SHA-512", "-sha512"}};
    const size_t lengths[] = {0,   1,   111, 112, 127,  128,  129,  255,  256,   511,
                              512, 513, 639, 640, 1023, 1024, 1153, 4095, 70001, 1 << 20};
    auto rng = peerkit::seededGenerator();
    for (const Case& c : cases) {
        const Algorithm* a = nullptr;
        for (const auto& candidate : algorithms)
            if (std::string(candidate.section) == c.section)
                a = &candidate;
        ASSERT_NE(a, nullptr);
        for (size_t length : lengths) {
            const std::string message = peerkit::randomBytes<std::string>(rng, length);
            const auto peer = peerkit::run({"openssl", "dgst", c.option, "-r"}, message);
            ASSERT_EQ(peer.status, 0);
            const std::string expected = peer.output.substr(0, peer.output.find(' '));
            for (Path path : paths(*a)) {
                SCOPED_TRACE(pathName(*a, path) + " " + std::to_string(length));
                usePath(*a, path);
                EXPECT_EQ(a->oneCall(message), expected);
                EXPECT_EQ(a->streamed(message, 1000), expected);
            }
            useCpuExtensions(true);
        }
    }
}

}  // namespace
