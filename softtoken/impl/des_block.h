#pragma once
// The DES block function (FIPS 46-3) on a precomputed key schedule. Blocks travel as two
// big-endian halves; triple DES keeps the halves between its three passes instead of undoing
// and redoing the initial permutation.

#include <cstdint>

namespace nexa::impl {

// Sixteen round keys, each as two words that line up with the expanded right half: S-boxes
// 1, 3, 5, 7 in the first word, 2, 4, 6, 8 in the second, six bits a byte.
struct DesSchedule {
    uint32_t k[32];
};

// The schedule of an 8-byte key; the parity bit of every byte is ignored.
void desKeySchedule(const uint8_t* key, DesSchedule& schedule);

struct DesBlock {
    uint32_t left, right;
};

DesBlock desLoad(const uint8_t* in);
void desStore(DesBlock b, uint8_t* out);

// Single DES of one block.
DesBlock desEncrypt(DesBlock b, const DesSchedule& k);
DesBlock desDecrypt(DesBlock b, const DesSchedule& k);
// C = E(k3)(D(k2)(E(k1)(P))) and its inverse.
DesBlock des3Encrypt(DesBlock b, const DesSchedule& k1, const DesSchedule& k2,
                     const DesSchedule& k3);
DesBlock des3Decrypt(DesBlock b, const DesSchedule& k1, const DesSchedule& k2,
                     const DesSchedule& k3);

}  // namespace nexa::impl
