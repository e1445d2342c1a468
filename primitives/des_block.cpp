// DES after FIPS 46-3. The round function reads eight tables that fold each S-box into the
// P permutation; the halves are held rotated left by one bit so that every S-box input is six
// adjacent bits; the initial and final permutations are done by bit-group swaps.

#include "primitives/des_block.h"

#include "primitives/bytes.h"

#include <array>

namespace nexa::primitives {

namespace {

constexpr uint8_t S[8][64] = {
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

constexpr uint8_t P[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                           2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

// The first 28 entries gather C and the last 28 D. No multiple of 8 appears, which is how the
// parity bits drop out.
constexpr uint8_t PC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                             10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                             63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                             14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

constexpr uint8_t PC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                             26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                             51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

constexpr uint8_t rotations[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// Bit n (1 = most significant) of a value `width` bits wide, taken through a FIPS table.
constexpr uint64_t permute(uint64_t x, const uint8_t* table, int n, int width) {
    uint64_t r = 0;
    for (int i = 0; i < n; ++i)
        r = (r << 1) | ((x >> (width - table[i])) & 1);
    return r;
}

// Separate from rotl32, which is not constexpr, because SP is built at compile time; n must be 1
// to 31 to avoid a shift by 32.
constexpr uint32_t rotl(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

// SP[m][v]: S-box m+1 applied to the six bits v, placed and permuted by P, rotated left by one.
constexpr std::array<std::array<uint32_t, 64>, 8> makeSp() {
    std::array<std::array<uint32_t, 64>, 8> sp{};
    for (int m = 0; m < 8; ++m)
        for (int v = 0; v < 64; ++v) {
            // The outer two bits choose the row and the inner four the column. For v = 37 (binary
            // 100101) the row is 3 and the column 2, so S-box 1 gives its entry 50, which is 8.
            int row = ((v >> 4) & 2) | (v & 1), column = (v >> 1) & 15;
            // Each box gets its own nibble, the first at the top, and P only moves bits, so the
            // outputs of the eight boxes never overlap and f can join them with OR.
            uint32_t out = static_cast<uint32_t>(S[m][row * 16 + column]) << (28 - 4 * m);
            sp[m][v] = rotl(static_cast<uint32_t>(permute(out, P, 32, 32)), 1);
        }
    return sp;
}

constexpr auto SP = makeSp();

// The expanded right half is never built. With r held rotated left by one, the inputs of S-boxes
// 2, 4, 6 and 8 already fill the low six bits of its bytes, and turning r right by four brings
// those of 1, 3, 5 and 7 there. The result is rotated like the halves, so it is XORed straight in.
inline uint32_t f(uint32_t r, uint32_t k0, uint32_t k1) {
    uint32_t w = rotr32(r, 4) ^ k0;
    uint32_t v =
        SP[0][(w >> 24) & 63] | SP[2][(w >> 16) & 63] | SP[4][(w >> 8) & 63] | SP[6][w & 63];
    w = r ^ k1;
    return v | SP[1][(w >> 24) & 63] | SP[3][(w >> 16) & 63] | SP[5][(w >> 8) & 63] | SP[7][w & 63];
}

// Sixteen rounds on halves in the rotated domain. After them, left and right hold L16 and R16.
template <bool Decrypt>
inline void rounds(uint32_t& l, uint32_t& r, const uint32_t* k) {
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        // Each turn does two rounds with the roles of l and r exchanged, so the halves are never
        // swapped. Decryption takes the same key pairs backwards, from k[30], k[31] down to k[0],
        // k[1].
        if constexpr (Decrypt) {
            l ^= f(r, k[30 - 4 * i], k[31 - 4 * i]);
            r ^= f(l, k[28 - 4 * i], k[29 - 4 * i]);
        } else {
            l ^= f(r, k[4 * i], k[4 * i + 1]);
            r ^= f(l, k[4 * i + 2], k[4 * i + 3]);
        }
    }
}

// Initial permutation, leaving both halves rotated left by one bit.
inline void initialPermutation(uint32_t& l, uint32_t& r) {
    // Each step exchanges bit groups between the halves by XOR, here the high nibbles of l with
    // the low nibbles of r: l = 0xA0 and r = 0x05 give w = 0x0F, then r = 0x0A and l = 0x50.
    uint32_t w = ((l >> 4) ^ r) & 0x0f0f0f0f;
    r ^= w;
    l ^= w << 4;
    w = ((l >> 16) ^ r) & 0x0000ffff;
    r ^= w;
    l ^= w << 16;
    w = ((r >> 2) ^ l) & 0x33333333;
    l ^= w;
    r ^= w << 2;
    w = ((r >> 8) ^ l) & 0x00ff00ff;
    l ^= w;
    r ^= w << 8;
    // Turning r first brings its even bits level with the odd bits of l, so the last exchange
    // needs no shifts; l is turned only after it.
    r = rotl32(r, 1);
    w = (l ^ r) & 0xaaaaaaaa;
    l ^= w;
    r ^= w;
    l = rotl32(l, 1);
}

// Exact inverse of initialPermutation.
inline void finalPermutation(uint32_t& l, uint32_t& r) {
    // Every exchange undoes itself, so the same ones run in reverse order, with the rotations
    // turned right.
    l = rotr32(l, 1);
    uint32_t w = (l ^ r) & 0xaaaaaaaa;
    l ^= w;
    r ^= w;
    r = rotr32(r, 1);
    w = ((r >> 8) ^ l) & 0x00ff00ff;
    l ^= w;
    r ^= w << 8;
    w = ((r >> 2) ^ l) & 0x33333333;
    l ^= w;
    r ^= w << 2;
    w = ((l >> 16) ^ r) & 0x0000ffff;
    r ^= w;
    l ^= w << 16;
    w = ((l >> 4) ^ r) & 0x0f0f0f0f;
    r ^= w;
    l ^= w << 4;
}

// Output block FP(R16 L16) from the round halves.
inline DesBlock finish(uint32_t l, uint32_t r) {
    // r goes in as the left half because the block to permute is R16 followed by L16.
    finalPermutation(r, l);
    return {r, l};
}

}  // namespace

void desKeySchedule(const uint8_t* key, uint32_t* schedule) {
    uint64_t cd = permute(load64be(key), PC1, 56, 64);
    uint32_t c = static_cast<uint32_t>(cd >> 28), d = static_cast<uint32_t>(cd & 0x0fffffff);
    for (int round = 0; round < 16; ++round) {
        int s = rotations[round];
        // C and D are 28-bit registers in 32-bit words: the mask drops what the left shift pushes
        // past bit 27, and the right shift brings those bits back at the bottom.
        c = ((c << s) | (c >> (28 - s))) & 0x0fffffff;
        d = ((d << s) | (d >> (28 - s))) & 0x0fffffff;
        uint64_t k = permute((static_cast<uint64_t>(c) << 28) | d, PC2, 48, 56);
        uint32_t chunk[8];
        for (int m = 0; m < 8; ++m)
            chunk[m] = static_cast<uint32_t>(k >> (42 - 6 * m)) & 63;
        // Each chunk lands in the byte where f looks up the S-box of the same number, so this
        // layout and f must change together.
        schedule[2 * round] = chunk[0] << 24 | chunk[2] << 16 | chunk[4] << 8 | chunk[6];
        schedule[2 * round + 1] = chunk[1] << 24 | chunk[3] << 16 | chunk[5] << 8 | chunk[7];
    }
}

DesBlock desLoad(const uint8_t* in) {
    return {load32be(in), load32be(in + 4)};
}

void desStore(DesBlock b, uint8_t* out) {
    store32be(out, b.left);
    store32be(out + 4, b.right);
}

DesBlock desEncrypt(DesBlock b, const uint32_t* k) {
    initialPermutation(b.left, b.right);
    rounds<false>(b.left, b.right, k);
    return finish(b.left, b.right);
}

DesBlock desDecrypt(DesBlock b, const uint32_t* k) {
    initialPermutation(b.left, b.right);
    rounds<true>(b.left, b.right, k);
    return finish(b.left, b.right);
}

// Between two passes the output FP(R16 L16) would be undone by the next IP: swapping the halves
// is all that remains of it.
DesBlock des3Encrypt(DesBlock b, const uint32_t* k1, const uint32_t* k2, const uint32_t* k3) {
    uint32_t l = b.left, r = b.right;
    initialPermutation(l, r);
    rounds<false>(l, r, k1);
    // With k2 equal to k1 this pass cancels the first, leaving single DES under k3.
    rounds<true>(r, l, k2);
    rounds<false>(l, r, k3);
    return finish(l, r);
}

// Undoes the passes last to first, each in the opposite direction, with the same three schedules
// as encryption.
DesBlock des3Decrypt(DesBlock b, const uint32_t* k1, const uint32_t* k2, const uint32_t* k3) {
    uint32_t l = b.left, r = b.right;
    initialPermutation(l, r);
    rounds<true>(l, r, k3);
    rounds<false>(r, l, k2);
    rounds<true>(l, r, k1);
    return finish(l, r);
}

}  // namespace nexa::primitives
