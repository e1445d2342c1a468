// SHA-512 compression function (FIPS 180-4), shared by SHA-384: portable code, and with AVX2
// (and AVX-512's rotations for the message schedule) where the CPU has it.

#include "primitives/cpu_features.h"
#include "primitives/digests.h"
#include "primitives/sha2_portable.h"

#include <immintrin.h>

#define AVX2_TARGET gnu::target("avx2,bmi,bmi2")
#define AVX512_TARGET gnu::target("avx2,bmi,bmi2,avx512f,avx512vl")

namespace nexa::primitives {

namespace {

alignas(32) constexpr uint64_t roundConstants[80] = {
    0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL, 0xe9b5dba58189dbbcULL,
    0x3956c25bf348b538ULL, 0x59f111f1b605d019ULL, 0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL,
    0xd807aa98a3030242ULL, 0x12835b0145706fbeULL, 0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL,
    0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL, 0xc19bf174cf692694ULL,
    0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL, 0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL,
    0x2de92c6f592b0275ULL, 0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL,
    0x983e5152ee66dfabULL, 0xa831c66d2db43210ULL, 0xb00327c898fb213fULL, 0xbf597fc7beef0ee4ULL,
    0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL, 0x06ca6351e003826fULL, 0x142929670a0e6e70ULL,
    0x27b70a8546d22ffcULL, 0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL, 0x53380d139d95b3dfULL,
    0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL, 0x92722c851482353bULL,
    0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL, 0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL,
    0xd192e819d6ef5218ULL, 0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL,
    0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL, 0x2748774cdf8eeb99ULL, 0x34b0bcb5e19b48a8ULL,
    0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL, 0x5b9cca4f7763e373ULL, 0x682e6ff3d6b2b8a3ULL,
    0x748f82ee5defb2fcULL, 0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
    0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL, 0xc67178f2e372532bULL,
    0xca273eceea26619cULL, 0xd186b8c721c0c207ULL, 0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL,
    0x06f067aa72176fbaULL, 0x0a637dc5a2c898a6ULL, 0x113f9804bef90daeULL, 0x1b710b35131c471bULL,
    0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL, 0x431d67c49c100d4cULL,
    0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL, 0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL,
};

using Functions = Sha2Functions<uint64_t, 80, roundConstants,
                                Sha2Amounts{{28, 34, 39}, {14, 18, 41}, {1, 8, 7}, {19, 61, 6}}>;

// With AVX2 the message schedule runs on four blocks at once, one block a lane, and the schedule
// of the next four blocks is computed between the rounds of the current ones, so that vector and
// scalar units work side by side. wk[t][lane] holds W[t] + K[t].
//
// The small sigmas of the schedule: with AVX2 a rotation takes two shifts and an OR; AVX-512VL
// rotates in one instruction and XORs three values in one, on the same 256-bit registers, of which
// it has 32, enough to keep the sixteen-word window out of memory. The scalar rounds are the
// machine's bottleneck, so the fewer vector instructions between them, the faster.
struct Avx2Schedule {
    [[AVX2_TARGET]] static __m256i rotr(__m256i x, int n) {
        return _mm256_or_si256(_mm256_srli_epi64(x, n), _mm256_slli_epi64(x, 64 - n));
    }
    [[AVX2_TARGET]] static __m256i sigma0(__m256i x) {
        return _mm256_xor_si256(_mm256_xor_si256(rotr(x, 1), rotr(x, 8)), _mm256_srli_epi64(x, 7));
    }
    [[AVX2_TARGET]] static __m256i sigma1(__m256i x) {
        return _mm256_xor_si256(_mm256_xor_si256(rotr(x, 19), rotr(x, 61)),
                                _mm256_srli_epi64(x, 6));
    }
};

struct Avx512Schedule {
    static constexpr int xorOfThree = 0x96;
    [[AVX512_TARGET]] static __m256i sigma0(__m256i x) {
        return _mm256_ternarylogic_epi64(_mm256_ror_epi64(x, 1), _mm256_ror_epi64(x, 8),
                                         _mm256_srli_epi64(x, 7), xorOfThree);
    }
    [[AVX512_TARGET]] static __m256i sigma1(__m256i x) {
        return _mm256_ternarylogic_epi64(_mm256_ror_epi64(x, 19), _mm256_ror_epi64(x, 61),
                                         _mm256_srli_epi64(x, 6), xorOfThree);
    }
};

// Four big-endian words at p.
[[AVX2_TARGET]] inline __m256i load4(const uint8_t* p) {
    const __m256i byteSwap = _mm256_set_epi8(8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7,
                                             8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7);
    return _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), byteSwap);
}

// W[0..15] of four consecutive blocks, transposed to one block a lane.
[[AVX2_TARGET]] inline void loadGroup(const uint8_t* blocks, __m256i* w, uint64_t (*wk)[4]) {
    for (int t = 0; t < 16; t += 4) {
        __m256i r0 = load4(blocks + 8 * t), r1 = load4(blocks + 128 + 8 * t);
        __m256i r2 = load4(blocks + 256 + 8 * t), r3 = load4(blocks + 384 + 8 * t);
        __m256i a = _mm256_unpacklo_epi64(r0, r1), b = _mm256_unpackhi_epi64(r0, r1);
        __m256i c = _mm256_unpacklo_epi64(r2, r3), d = _mm256_unpackhi_epi64(r2, r3);
        w[t] = _mm256_permute2x128_si256(a, c, 0x20);
        w[t + 1] = _mm256_permute2x128_si256(b, d, 0x20);
        w[t + 2] = _mm256_permute2x128_si256(a, c, 0x31);
        w[t + 3] = _mm256_permute2x128_si256(b, d, 0x31);
        for (int k = 0; k < 4; ++k)
            _mm256_store_si256(
                reinterpret_cast<__m256i*>(wk[t + k]),
                _mm256_add_epi64(
                    w[t + k], _mm256_set1_epi64x(static_cast<long long>(roundConstants[t + k]))));
    }
}

// Schedule word t (16..79) of four blocks; w is the rolling window of the last sixteen words and
// j = t mod 16.
template <class S>
[[AVX2_TARGET]] inline void step(__m256i* w, uint64_t (*wk)[4], int t, int j) {
    __m256i x = _mm256_add_epi64(_mm256_add_epi64(S::sigma1(w[(j + 14) & 15]), w[(j + 9) & 15]),
                                 _mm256_add_epi64(S::sigma0(w[(j + 1) & 15]), w[j & 15]));
    w[j & 15] = x;
    __m256i k = _mm256_broadcastq_epi64(
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&roundConstants[t])));
    _mm256_store_si256(reinterpret_cast<__m256i*>(wk[t]), _mm256_add_epi64(x, k));
}

// The 80 rounds of the block in `lane`; with Next, every fifth round also computes one schedule
// word of the next group (16 words a lane, 64 in all).
template <class S, bool Next>
[[AVX2_TARGET]] inline void rounds(uint64_t* state, const uint64_t (*wk)[4], int lane, __m256i* w,
                                   uint64_t (*nextWk)[4]) {
    Sha2Rounds<Functions> v(state);
#pragma GCC unroll 80
    for (int t = 0; t < 80; ++t) {
        if constexpr (Next)
            if (t % 5 == 0)
                step<S>(w, nextWk, 16 + lane * 16 + t / 5, t / 5);
        v.round(wk[t][lane]);
    }
    v.addTo(state);
}

// The shared templates are marked for AVX2 alone, so no copy of them holds AVX-512 code; each
// entry below inlines everything it calls, which lets the AVX-512 sigmas inline into them when
// they are compiled into the AVX-512 entry.
template <class S>
[[AVX2_TARGET]] inline void compressGroups(uint64_t* state, const uint8_t* blocks, size_t count) {
    alignas(32) uint64_t wk[2][80][4];
    __m256i w[16];
    size_t groups = count / 4;
    if (groups != 0) {
        loadGroup(blocks, w, wk[0]);
        for (int j = 0; j < 64; ++j)
            step<S>(w, wk[0], 16 + j, j);
    }
    for (size_t g = 0; g < groups; ++g) {
        int cur = g & 1;
        const uint8_t* here = blocks + 512 * g;
        if (g + 1 < groups) {
            loadGroup(here + 512, w, wk[cur ^ 1]);
            for (int lane = 0; lane < 4; ++lane)
                rounds<S, true>(state, wk[cur], lane, w, wk[cur ^ 1]);
        } else {
            for (int lane = 0; lane < 4; ++lane)
                rounds<S, false>(state, wk[cur], lane, w, wk[cur ^ 1]);
        }
    }
    if (count % 4 != 0)
        sha2CompressPortable<Functions>(state, blocks + 512 * groups, count % 4);
}

[[AVX2_TARGET, gnu::flatten]] void compressAvx2(uint64_t* state, const uint8_t* blocks,
                                                size_t count) {
    compressGroups<Avx2Schedule>(state, blocks, count);
}

[[AVX512_TARGET, gnu::flatten]] void compressAvx512(uint64_t* state, const uint8_t* blocks,
                                                    size_t count) {
    compressGroups<Avx512Schedule>(state, blocks, count);
}

}  // namespace

void sha512Compress(uint64_t* state, const uint8_t* blocks, size_t count) {
    // The AVX-512 schedule runs beside AVX2 code: AVX2 switched off leaves both unused.
    const bool avx2 = count >= 4 && usingCpuFeature(CpuFeature::Avx2);
    if (avx2 && usingCpuFeature(CpuFeature::Avx512))
        compressAvx512(state, blocks, count);
    else if (avx2)
        compressAvx2(state, blocks, count);
    else
        sha2CompressPortable<Functions>(state, blocks, count);
}

}  // namespace nexa::primitives
