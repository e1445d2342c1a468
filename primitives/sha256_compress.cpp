// SHA-256 compression function (FIPS 180-4): portable code, and the SHA instructions where the
// CPU has them.

#include "primitives/cpu_features.h"
#include "primitives/digests.h"
#include "primitives/sha2_portable.h"

#include <utility>

#include <immintrin.h>

#define SHA_TARGET gnu::target("sha,sse4.1,ssse3")

namespace nexa::primitives {

namespace {

alignas(16) constexpr uint32_t roundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

using Functions = Sha2Functions<uint32_t, 64, roundConstants,
                                Sha2Amounts{{2, 13, 22}, {6, 11, 25}, {7, 18, 3}, {17, 19, 10}}>;

// Four rounds of group I (0..15) and the message schedule that runs three groups ahead. The state
// is held as ABEF and CDGH, the order the instructions take.
template <int I>
[[SHA_TARGET]] inline void group(__m128i& abef, __m128i& cdgh, __m128i (&m)[4]) {
    __m128i mk = _mm_add_epi32(
        m[I % 4], _mm_load_si128(reinterpret_cast<const __m128i*>(roundConstants + 4 * I)));
    cdgh = _mm_sha256rnds2_epu32(cdgh, abef, mk);
    if constexpr (I >= 3 && I <= 14) {
        __m128i w7 = _mm_alignr_epi8(m[I % 4], m[(I + 3) % 4], 4);
        m[(I + 1) % 4] = _mm_sha256msg2_epu32(_mm_add_epi32(m[(I + 1) % 4], w7), m[I % 4]);
    }
    mk = _mm_shuffle_epi32(mk, 0x0e);
    abef = _mm_sha256rnds2_epu32(abef, cdgh, mk);
    if constexpr (I >= 1 && I <= 12)
        m[(I + 3) % 4] = _mm_sha256msg1_epu32(m[(I + 3) % 4], m[I % 4]);
}

// Blocks this far ahead are asked for while one is compressed: the compression keeps too few loads
// in flight for data in memory to arrive in time on its own, and the processor's prefetching stops
// at each page's end. A whole page ahead suits large and small data alike.
constexpr size_t prefetchBlocks = 64;

template <int... I>
[[SHA_TARGET]] inline void rounds(__m128i& abef, __m128i& cdgh, __m128i (&m)[4],
                                  std::integer_sequence<int, I...>) {
    (group<I>(abef, cdgh, m), ...);
}

[[SHA_TARGET]] void compressExtensions(uint32_t* state, const uint8_t* blocks, size_t count) {
    const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i cdab =
        _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0xb1);
    __m128i cdgh =
        _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), 0x1b);
    __m128i abef = _mm_alignr_epi8(cdab, cdgh, 8);
    cdgh = _mm_blend_epi16(cdgh, cdab, 0xf0);
    for (; count != 0; --count, blocks += 64) {
        if (count > prefetchBlocks)
            _mm_prefetch(reinterpret_cast<const char*>(blocks + 64 * prefetchBlocks), _MM_HINT_T0);
        __m128i abefSaved = abef, cdghSaved = cdgh;
        __m128i m[4];
        for (int k = 0; k < 4; ++k)
            m[k] = _mm_shuffle_epi8(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * k)), byteSwap);
        rounds(abef, cdgh, m, std::make_integer_sequence<int, 16>());
        abef = _mm_add_epi32(abef, abefSaved);
        cdgh = _mm_add_epi32(cdgh, cdghSaved);
    }
    __m128i feba = _mm_shuffle_epi32(abef, 0x1b);
    __m128i dchg = _mm_shuffle_epi32(cdgh, 0xb1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xf0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

}  // namespace

void sha256Compress(uint32_t* state, const uint8_t* blocks, size_t count) {
    if (usingCpuFeature(CpuFeature::ShaInstructions))
        compressExtensions(state, blocks, count);
    else
        sha2CompressPortable<Functions>(state, blocks, count);
}

}  // namespace nexa::primitives
