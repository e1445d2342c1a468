// RIPEMD-160 compression function (Dobbertin, Bosselaers, Preneel, 1996): two parallel lines of
// five rounds each.

#include "primitives/bytes.h"
#include "primitives/digests.h"

namespace nexa::primitives {

namespace {

// Message word chosen at each step, left line then right line.
constexpr uint8_t RL[80] = {
    0,  1, 2,  3, 4,  5,  6, 7,  8, 9,  10, 11, 12, 13, 14, 15, 7,  4,  13, 1,
    10, 6, 15, 3, 12, 0,  9, 5,  2, 14, 11, 8,  3,  10, 14, 4,  9,  15, 8,  1,
    2,  7, 0,  6, 13, 11, 5, 12, 1, 9,  11, 10, 0,  8,  12, 4,  13, 3,  7,  15,
    14, 5, 6,  2, 4,  0,  5, 9,  7, 12, 2,  10, 14, 1,  3,  8,  11, 6,  15, 13,
};
// Each row of 16 steps uses every message word once. The first row here steps by 9 modulo 16 from
// 5: 5, 14, 7, 0.
constexpr uint8_t RR[80] = {
    5,  14, 7,  0,  9,  2,  11, 4,  13, 6, 15, 8, 1,  10, 3,  12, 6, 11, 3, 7,
    0,  13, 5,  10, 14, 15, 8,  12, 4,  9, 1,  2, 15, 5,  1,  3,  7, 14, 6, 9,
    11, 8,  12, 2,  10, 0,  4,  13, 8,  6, 4,  1, 3,  11, 15, 0,  5, 12, 2, 13,
    9,  7,  10, 14, 12, 15, 10, 4,  1,  5, 8,  7, 6,  2,  13, 14, 0, 3,  9, 11,
};
// Left-rotation amounts, left line then right line.
constexpr uint8_t SL[80] = {
    11, 14, 15, 12, 5, 8,  7,  9,  11, 13, 14, 15, 6,  7,  9,  8,  7,  6,  8,  13,
    11, 9,  7,  15, 7, 12, 15, 9,  11, 7,  13, 12, 11, 13, 6,  7,  14, 9,  13, 15,
    14, 8,  13, 6,  5, 12, 7,  5,  11, 12, 14, 15, 14, 15, 9,  8,  9,  14, 5,  6,
    8,  6,  5,  12, 9, 15, 5,  11, 6,  8,  13, 12, 5,  12, 13, 14, 11, 8,  5,  6,
};
// Indexed by step like RR, so an entry belongs to the word at the same position there.
constexpr uint8_t SR[80] = {
    8,  9,  9,  11, 13, 15, 15, 5, 7,  7,  8,  11, 14, 14, 12, 6,  9,  13, 15, 7,
    12, 8,  9,  11, 7,  7,  12, 7, 6,  15, 13, 11, 9,  7,  15, 11, 8,  6,  6,  14,
    12, 13, 5,  14, 13, 13, 7,  5, 15, 5,  8,  11, 14, 14, 6,  14, 6,  9,  12, 9,
    12, 5,  15, 8,  8,  5,  12, 9, 12, 5,  14, 6,  8,  13, 6,  5,  15, 13, 11, 11,
};
// Added constants, one per round of 16 steps; the left line has zero in its first round, the right
// line in its last.
constexpr uint32_t KL[5] = {0x00000000, 0x5a827999, 0x6ed9eba1, 0x8f1bbcdc, 0xa953fd4e};
constexpr uint32_t KR[5] = {0x50a28be6, 0x5c4dd124, 0x6d703ef3, 0x7a6d76e9, 0x00000000};

// The five boolean functions; the left line uses them in order 0..4, the right line 4..0.
inline uint32_t fn(int j, uint32_t x, uint32_t y, uint32_t z) {
    // j is 0 to 4 from both lines, so default stands for 4.
    switch (j) {
    case 0:
        return x ^ y ^ z;
    case 1:
        return (x & y) | (~x & z);
    case 2:
        return (x | ~y) ^ z;
    case 3:
        return (x & z) | (y & ~z);
    default:
        return x ^ (y | ~z);
    }
}

}  // namespace

// Expects complete, already padded blocks and an initialised five-word state; a count of 0 leaves
// the state as it is.
void ripemd160Compress(uint32_t* state, const uint8_t* blocks, size_t count) {
    for (; count != 0; --count, blocks += 64) {
        uint32_t x[16];
        for (int k = 0; k < 16; ++k)
            x[k] = load32le(blocks + 4 * k);
        uint32_t al = state[0], bl = state[1], cl = state[2], dl = state[3], el = state[4];
        // Both lines start from the same state and do not meet again until the block's end.
        uint32_t ar = al, br = bl, cr = cl, dr = dl, er = el;
#pragma GCC unroll 80
        for (int n = 0; n < 80; ++n) {
            int round = n >> 4;
            // Computed before the shifts below, because it needs the old value of all five
            // variables.
            uint32_t t = rotl32(al + fn(round, bl, cl, dl) + x[RL[n]] + KL[round], SL[n]) + el;
            al = el;
            el = dl;
            dl = rotl32(cl, 10);
            cl = bl;
            bl = t;
            // t can be reused, as bl already holds the left line's result. At n = 16, round is 1,
            // so this line uses function 3 and word RR[16] = 6.
            t = rotl32(ar + fn(4 - round, br, cr, dr) + x[RR[n]] + KR[round], SR[n]) + er;
            ar = er;
            er = dr;
            dr = rotl32(cr, 10);
            cr = br;
            br = t;
        }
        // Each sum combines an old state word with one word of each line, shifted by one place. t
        // holds the new state[0] back because the old one is still needed for state[4].
        uint32_t t = state[1] + cl + dr;
        state[1] = state[2] + dl + er;
        state[2] = state[3] + el + ar;
        state[3] = state[4] + al + br;
        state[4] = state[0] + bl + cr;
        state[0] = t;
    }
}

}  // namespace nexa::primitives
