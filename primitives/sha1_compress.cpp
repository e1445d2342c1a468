// SHA-1 compression function (FIPS 180-4): portable code, and the SHA instructions where the
// CPU has them.

#include "primitives/bytes.h"
#include "primitives/cpu_features.h"
#include "primitives/digests.h"

#include <utility>

#include <immintrin.h>

// Compresses whole 64-byte blocks into the five-word SHA-1 state, choosing between two
// implementations at run time. The portable one runs 80 single rounds; the other runs 20 groups of
// four with the SHA instructions. This attribute enables those instructions for the marked
// functions alone, so the CPU check must come before they are entered.
#define SHA_TARGET gnu::target("sha,sse4.1,ssse3")

namespace nexa::primitives {

namespace {

void compressPortable(uint32_t* state, const uint8_t* blocks, size_t count) {
    for (; count != 0; --count, blocks += 64) {
        uint32_t w[16];
        for (int k = 0; k < 16; ++k)
            w[k] = load32be(blocks + 4 * k);
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
#pragma GCC unroll 80
        for (int t = 0; t < 80; ++t) {
            // Sixteen words suffice, since w[t & 15] still holds word t - 16; t + 13, t + 8 and t
            // + 2 stand for t - 3, t - 8 and t - 14.
            if (t >= 16)
                w[t & 15] =
                    rotl32(w[(t + 13) & 15] ^ w[(t + 8) & 15] ^ w[(t + 2) & 15] ^ w[t & 15], 1);
            uint32_t f, k;
            if (t < 20) {
                f = d ^ (b & (c ^ d));
                k = 0x5a827999;
            } else if (t < 40) {
                f = b ^ c ^ d;
                k = 0x6ed9eba1;
            } else if (t < 60) {
                // Majority of the three bits.
                f = (b & c) | (d & (b | c));
                k = 0x8f1bbcdc;
            } else {
                f = b ^ c ^ d;
                k = 0xca62c1d6;
            }
            uint32_t tmp = rotl32(a, 5) + f + e + k + w[t & 15];
            e = d;
            d = c;
            c = rotl32(b, 30);
            b = a;
            a = tmp;
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
    }
}

// Four rounds of group I (0..19) and the message schedule that runs three groups ahead.
template <int I>
[[SHA_TARGET]] inline void group(__m128i& abcd, __m128i& e, __m128i& previous, __m128i (&m)[4]) {
    // The first group gets e itself; later ones derive it from the a of four rounds earlier, which
    // previous keeps.
    if constexpr (I == 0)
        e = _mm_add_epi32(e, m[0]);
    else
        e = _mm_sha1nexte_epu32(previous, m[I % 4]);
    previous = abcd;
    // I / 5 selects the function and constant, changing every 20 rounds.
    abcd = _mm_sha1rnds4_epu32(abcd, e, I / 5);
    if constexpr (I >= 3 && I <= 18)
        m[(I + 1) % 4] = _mm_sha1msg2_epu32(m[(I + 1) % 4], m[I % 4]);
    // Words for group g take msg1 in group g - 3, the xor in g - 2 and msg2 in g - 1; the bounds
    // cover groups 4 to 19.
    if constexpr (I >= 1 && I <= 16)
        m[(I + 3) % 4] = _mm_sha1msg1_epu32(m[(I + 3) % 4], m[I % 4]);
    if constexpr (I >= 2 && I <= 17)
        m[(I + 2) % 4] = _mm_xor_si128(m[(I + 2) % 4], m[I % 4]);
}

template <int... I>
[[SHA_TARGET]] inline void rounds(__m128i& abcd, __m128i& e, __m128i& previous, __m128i (&m)[4],
                                  std::integer_sequence<int, I...>) {
    (group<I>(abcd, e, previous, m), ...);
}

[[SHA_TARGET]] void compressExtensions(uint32_t* state, const uint8_t* blocks, size_t count) {
    // Reverses all 16 bytes, which makes the words big-endian and puts the first in the top lane.
    const __m128i byteSwap = _mm_set_epi64x(0x0001020304050607ULL, 0x08090a0b0c0d0e0fULL);
    __m128i abcd =
        _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1b);
    __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
    for (; count != 0; --count, blocks += 64) {
        __m128i abcdSaved = abcd, eSaved = e0;
        __m128i m[4];
        for (int k = 0; k < 4; ++k)
            m[k] = _mm_shuffle_epi8(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * k)), byteSwap);
        __m128i e = e0, previous = _mm_setzero_si128();
        rounds(abcd, e, previous, m, std::make_integer_sequence<int, 20>());
        // Rotates the last saved a into e and adds the block's starting e.
        e0 = _mm_sha1nexte_epu32(previous, eSaved);
        abcd = _mm_add_epi32(abcd, abcdSaved);
    }
    // Undoes the lane reversal made on loading.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1b));
    state[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

}  // namespace

void sha1Compress(uint32_t* state, const uint8_t* blocks, size_t count) {
    if (usingCpuFeature(CpuFeature::ShaInstructions))
        compressExtensions(state, blocks, count);
    else
        compressPortable(state, blocks, count);
}

}  // namespace nexa::primitives
