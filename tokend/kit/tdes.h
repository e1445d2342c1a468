// Triple DES (three-key EDE) in CBC mode with an all-zero IV, as the token daemons' secure
// messaging needs it, over the house's one DES block function. Key schedules live on the caller's
// stack and are wiped before tdes_cbc returns.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nexa::tokend {

// One DES schedule: sixteen rounds of two words each.
constexpr int desScheduleWords = 32;
// K1, K2 and K3 schedules one after the other.
constexpr int tdesScheduleWords = 3 * desScheduleWords;

// The schedule of one 8-byte key (parity bits ignored): direction 0 gives the encryption order,
// 1 the rounds reversed.
void des_cook_key(uint32_t* schedule, const unsigned char* key, int direction);

// One block in place through a triple schedule: the first and third schedules run forwards, the
// second backwards, with one initial and one final permutation.
void tdes_block(const uint32_t* schedule, unsigned char* block);

// 3DES-CBC with a zero IV over whole 8-byte blocks of data in place; a partial last block is left
// as it is. decrypt 0 enciphers, 1 deciphers. Returns 0.
int tdes_cbc(const unsigned char* key, unsigned char* data, size_t length, int decrypt);
// The same with the schedule in the caller's array, which is zero again on return.
int tdes_cbc_in(uint32_t* schedule, const unsigned char* key, unsigned char* data, size_t length,
                int decrypt);

}  // namespace nexa::tokend
