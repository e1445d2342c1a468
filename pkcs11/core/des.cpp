#include "pkcs11/core/des.h"

#include <array>
#include <bit>
#include <cstring>

// The round function works on the right half rotated right by one bit: the eight 6-bit S-box
// inputs of the expansion E then sit at bits 26, 18, 10, 2 of (R' ^ k0) for S1, S3, S5, S7 and of
// (rotl(R', 4) ^ k1) for S2, S4, S6, S8. The tables below fold each S-box with the permutation P
// (output rotated the same way), so a round is two XORs, one rotation and eight lookups.

namespace {

constexpr uint8_t kSbox[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4, 9,  7,  2, 13, 12, 0,  5,  10, 3,  13, 4,  7, 15, 2,
     8,  14, 12, 0,  1,  10, 6,  9, 11, 5,  0, 14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,
     9,  3,  2,  15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0,  8,  13, 3, 12, 9,  7, 5,  10, 6,  1,  13, 0,  11, 7,  4, 9,
     1, 10, 14, 3,  5,  12, 2,  15, 8, 6,  1,  4, 11, 13, 12, 3,  7,  14, 10, 15, 6, 8,
     0, 5,  9,  2,  6,  11, 13, 8,  1, 4,  10, 7, 9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2, 8,  4, 6, 15, 11, 1,  10, 9,  3, 14, 5,  0,  12, 7,  1,  15, 13, 8, 10, 3,
     7,  4, 12, 5, 6, 11, 0,  14, 9,  2,  7, 11, 4,  1,  9,  12, 14, 2,  0,  6, 10, 13,
     15, 3, 5,  8, 2, 1,  14, 7,  4,  10, 8, 13, 15, 12, 9,  0,  3,  5,  6,  11},
};

constexpr uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                            2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

constexpr uint8_t kPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                              10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                              63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                              14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

constexpr uint8_t kPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                              26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                              51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

constexpr uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

using SpTable = std::array<std::array<uint32_t, 64>, 8>;

constexpr SpTable makeSpTable() {
    SpTable sp{};
    for (int box = 0; box < 8; ++box) {
        for (uint32_t x = 0; x < 64; ++x) {
            const uint32_t row = ((x >> 4) & 2) | (x & 1);
            const uint32_t col = (x >> 1) & 15;
            const uint32_t beforeP = uint32_t(kSbox[box][row * 16 + col]) << (28 - 4 * box);
            uint32_t out = 0;
            for (int j = 0; j < 32; ++j)
                out |= ((beforeP >> (32 - kP[j])) & 1u) << (31 - j);
            sp[box][x] = std::rotr(out, 1);
        }
    }
    return sp;
}

constexpr SpTable kSp = makeSpTable();

inline uint32_t roundF(uint32_t r, const uint32_t* k) {
    const uint32_t a = r ^ k[0];
    const uint32_t b = std::rotl(r, 4) ^ k[1];
    return kSp[0][a >> 26] ^ kSp[2][(a >> 18) & 63] ^ kSp[4][(a >> 10) & 63] ^
           kSp[6][(a >> 2) & 63] ^ kSp[1][b >> 26] ^ kSp[3][(b >> 18) & 63] ^
           kSp[5][(b >> 10) & 63] ^ kSp[7][(b >> 2) & 63];
}

// Sixteen rounds on (l, r); the caller swaps the halves afterwards.
inline void sixteenRounds(uint32_t& l, uint32_t& r, const uint32_t* k) {
    for (int i = 0; i < 8; ++i, k += 4) {
        l ^= roundF(r, k);
        r ^= roundF(l, k + 2);
    }
}

inline uint32_t load32(const unsigned char* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

inline void store32(unsigned char* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

inline void swapBits(uint32_t& a, uint32_t& b, int shift, uint32_t mask) {
    const uint32_t t = ((a >> shift) ^ b) & mask;
    b ^= t;
    a ^= t << shift;
}

// Initial permutation as five delta swaps; leaves both halves in the rotated form of the rounds.
inline void initialPermutation(const unsigned char* in, uint32_t& l, uint32_t& r) {
    l = load32(in);
    r = load32(in + 4);
    swapBits(l, r, 4, 0x0f0f0f0fu);
    swapBits(l, r, 16, 0x0000ffffu);
    swapBits(r, l, 2, 0x33333333u);
    swapBits(r, l, 8, 0x00ff00ffu);
    swapBits(l, r, 1, 0x55555555u);
    l = std::rotr(l, 1);
    r = std::rotr(r, 1);
}

// Inverse of the above, applied to the pre-output block (l, r).
inline void finalPermutation(uint32_t l, uint32_t r, unsigned char* out) {
    l = std::rotl(l, 1);
    r = std::rotl(r, 1);
    swapBits(l, r, 1, 0x55555555u);
    swapBits(r, l, 8, 0x00ff00ffu);
    swapBits(r, l, 2, 0x33333333u);
    swapBits(l, r, 16, 0x0000ffffu);
    swapBits(l, r, 4, 0x0f0f0f0fu);
    store32(out, l);
    store32(out + 4, r);
}

void reverseRounds(uint32_t* dst, const uint32_t* src) {
    for (int i = 0; i < 16; ++i) {
        dst[2 * i] = src[30 - 2 * i];
        dst[2 * i + 1] = src[31 - 2 * i];
    }
}

}  // namespace

extern "C" {

void des_main_ks(uint32_t subkeys[32], const unsigned char key[8]) {
    uint64_t k = 0;
    for (int i = 0; i < 8; ++i)
        k = (k << 8) | key[i];
    uint32_t c = 0, d = 0;
    for (int i = 0; i < 28; ++i) {
        c = (c << 1) | uint32_t((k >> (64 - kPC1[i])) & 1);
        d = (d << 1) | uint32_t((k >> (64 - kPC1[i + 28])) & 1);
    }
    for (int round = 0; round < 16; ++round) {
        const int s = kShifts[round];
        c = ((c << s) | (c >> (28 - s))) & 0x0fffffffu;
        d = ((d << s) | (d >> (28 - s))) & 0x0fffffffu;
        const uint64_t cd = (uint64_t(c) << 28) | d;
        uint32_t group[8] = {};
        for (int i = 0; i < 48; ++i)
            group[i / 6] = (group[i / 6] << 1) | uint32_t((cd >> (56 - kPC2[i])) & 1);
        subkeys[2 * round] = group[0] << 26 | group[2] << 18 | group[4] << 10 | group[6] << 2;
        subkeys[2 * round + 1] = group[1] << 26 | group[3] << 18 | group[5] << 10 | group[7] << 2;
    }
}

void des_set_key(des_context* ctx, const unsigned char key[8]) {
    des_main_ks(ctx->esk, key);
    reverseRounds(ctx->dsk, ctx->esk);
}

void des_crypt(const uint32_t subkeys[32], const unsigned char input[8], unsigned char output[8]) {
    uint32_t l, r;
    initialPermutation(input, l, r);
    sixteenRounds(l, r, subkeys);
    finalPermutation(r, l, output);
}

void des_encrypt(const des_context* ctx, const unsigned char input[8], unsigned char output[8]) {
    des_crypt(ctx->esk, input, output);
}

void des_decrypt(const des_context* ctx, const unsigned char input[8], unsigned char output[8]) {
    des_crypt(ctx->dsk, input, output);
}

void des3_set_3keys(des3_context* ctx, const unsigned char k1[8], const unsigned char k2[8],
                    const unsigned char k3[8]) {
    uint32_t e1[32], e2[32], e3[32];
    des_main_ks(e1, k1);
    des_main_ks(e2, k2);
    des_main_ks(e3, k3);
    std::memcpy(ctx->esk, e1, sizeof e1);
    reverseRounds(ctx->esk + 32, e2);
    std::memcpy(ctx->esk + 64, e3, sizeof e3);
    reverseRounds(ctx->dsk, e3);
    std::memcpy(ctx->dsk + 32, e2, sizeof e2);
    reverseRounds(ctx->dsk + 64, e1);
    explicit_bzero(e1, sizeof e1);
    explicit_bzero(e2, sizeof e2);
    explicit_bzero(e3, sizeof e3);
}

void des3_set_2keys(des3_context* ctx, const unsigned char k1[8], const unsigned char k2[8]) {
    des3_set_3keys(ctx, k1, k2, k1);
}

void des3_crypt(const uint32_t subkeys[96], const unsigned char input[8], unsigned char output[8]) {
    uint32_t l, r;
    initialPermutation(input, l, r);
    // Between the three passes the final and initial permutations cancel; only the halves swap.
    sixteenRounds(l, r, subkeys);
    sixteenRounds(r, l, subkeys + 32);
    sixteenRounds(l, r, subkeys + 64);
    finalPermutation(r, l, output);
}

void des3_encrypt(const des3_context* ctx, const unsigned char input[8], unsigned char output[8]) {
    des3_crypt(ctx->esk, input, output);
}

void des3_decrypt(const des3_context* ctx, const unsigned char input[8], unsigned char output[8]) {
    des3_crypt(ctx->dsk, input, output);
}

}  // extern "C"
