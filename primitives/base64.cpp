#include "primitives/base64.h"

#include "primitives/cpu_features.h"

#include <cstring>

#include <immintrin.h>

namespace nexa::primitives {

namespace {

// 12 bits -> their two characters, so that three bytes take two look-ups.
constexpr auto pairTable = [] {
    std::array<std::array<char, 2>, 4096> table{};
    for (unsigned v = 0; v < 4096; ++v)
        table[v] = {base64Alphabet[v >> 6], base64Alphabet[v & 63]};
    return table;
}();

char* encodeGroupsPortable(const uint8_t* bytes, size_t groups, char* out) {
    for (; groups != 0; --groups, bytes += 3, out += 4) {
        uint32_t v = (uint32_t(bytes[0]) << 16) | (uint32_t(bytes[1]) << 8) | bytes[2];
        std::memcpy(out, pairTable[v >> 12].data(), 2);
        std::memcpy(out + 2, pairTable[v & 0xFFF].data(), 2);
    }
    return out;
}

// The four 6-bit values of the three bytes in each 32-bit lane, one value per byte in text
// order. Each lane holds its bytes b0 b1 b2 as b1 b0 b2 b1 (lowest byte first).
[[gnu::target("avx2")]] inline __m256i splitSextets(__m256i lanes) {
    const __m256i firstAndThird = _mm256_mulhi_epu16(
        _mm256_and_si256(lanes, _mm256_set1_epi32(0x0FC0FC00)), _mm256_set1_epi32(0x04000040));
    const __m256i secondAndFourth = _mm256_mullo_epi16(
        _mm256_and_si256(lanes, _mm256_set1_epi32(0x003F03F0)), _mm256_set1_epi32(0x01000010));
    return _mm256_or_si256(firstAndThird, secondAndFourth);
}

// 6-bit values to characters: each of the ranges A-Z, a-z, 0-9, "+" and "/" is the value plus
// an offset of its own, picked by a 16-entry look-up on an index derived from the value.
[[gnu::target("avx2")]] inline __m256i translate(__m256i sextets) {
    const __m256i offsets =
        _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0, 65, 71, -4,
                         -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
    // 0 for 0..25, 0 for 26..51 raised to 1 below, 1..12 for 52..63 raised to 2..13.
    __m256i index = _mm256_subs_epu8(sextets, _mm256_set1_epi8(51));
    index = _mm256_sub_epi8(index, _mm256_cmpgt_epi8(sextets, _mm256_set1_epi8(25)));
    return _mm256_add_epi8(sextets, _mm256_shuffle_epi8(offsets, index));
}

// Eight groups per step while 28 bytes can be loaded (each 128-bit half reads 16 bytes and uses
// 12); what remains is left to the portable loop.
[[gnu::target("avx2")]] char* encodeGroupsAvx2(const uint8_t* bytes, size_t groups, char* out) {
    const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10, 1, 0,
                                            2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
    for (; groups >= 10; groups -= 8, bytes += 24, out += 32) {
        const __m256i loaded = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes))),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 12)), 1);
        const __m256i text = translate(splitSextets(_mm256_shuffle_epi8(loaded, spread)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), text);
    }
    return encodeGroupsPortable(bytes, groups, out);
}

}  // namespace

char* base64EncodeGroups(const uint8_t* bytes, size_t groups, char* out) {
    if (groups >= 10 && usingCpuFeature(CpuFeature::Avx2))
        return encodeGroupsAvx2(bytes, groups, out);
    return encodeGroupsPortable(bytes, groups, out);
}

char* base64EncodeTail(const uint8_t* bytes, size_t n, char* out) {
    uint32_t v = uint32_t(bytes[0]) << 16;
    if (n > 1)
        v |= uint32_t(bytes[1]) << 8;
    out[0] = base64Alphabet[v >> 18];
    out[1] = base64Alphabet[(v >> 12) & 63];
    out[2] = n > 1 ? base64Alphabet[(v >> 6) & 63] : '=';
    out[3] = '=';
    return out + 4;
}

}  // namespace nexa::primitives
