#pragma once
// The DES block function (FIPS 46-3) on a precomputed key schedule. Blocks travel as two
// big-endian halves; triple DES keeps the halves between its three passes instead of undoing
// and redoing the initial permutation.

#include <cstdint>

namespace nexa::primitives {

// A key schedule is sixteen round keys, each as two words that line up with the expanded right
// half: S-boxes 1, 3, 5, 7 in the first word, 2, 4, 6, 8 in the second, six bits a byte.
constexpr int desScheduleWords = 32;

// The schedule of an 8-byte key; the parity bit of every byte is ignored.
void desKeySchedule(const uint8_t* key, uint32_t* schedule);

struct DesBlock {
    uint32_t left, right;
};

DesBlock desLoad(const uint8_t* in);
void desStore(DesBlock b, uint8_t* out);

// Single DES of one block: the rounds run through the schedule forwards, or backwards.
DesBlock desEncrypt(DesBlock b, const uint32_t* k);
DesBlock desDecrypt(DesBlock b, const uint32_t* k);
// C = E(k3)(D(k2)(E(k1)(P))) and its inverse.
DesBlock des3Encrypt(DesBlock b, const uint32_t* k1, const uint32_t* k2, const uint32_t* k3);
DesBlock des3Decrypt(DesBlock b, const uint32_t* k1, const uint32_t* k2, const uint32_t* k3);

}  // namespace nexa::primitives
