/*
 * Runs three-key triple DES in CBC mode over a buffer in place. tdes_cbc lends a stack schedule to
 * tdes_cbc_in, which cooks the three key schedules once, chains block by block through tdes_block,
 * then wipes the schedule and the feedback. The direction is settled in the cooking, so tdes_block
 * is the same both ways.
 */
#include "tokend/kit/tdes.h"

#include "primitives/des_block.h"

#include <openssl/crypto.h>

#include <cstring>
#include <utility>

using namespace nexa::primitives;

namespace nexa::tokend {

void des_cook_key(uint32_t* schedule, const unsigned char* key, int direction) {
    desKeySchedule(key, schedule);
    if (direction == 0)
        return;
    // Each round takes two words, so eight swaps of pairs reverse sixteen rounds: i = 0 exchanges
    // words 0 and 1 with 30 and 31, i = 7 exchanges 14 and 15 with 16 and 17.
    for (int i = 0; i < 8; ++i) {
        std::swap(schedule[2 * i], schedule[30 - 2 * i]);
        std::swap(schedule[2 * i + 1], schedule[31 - 2 * i]);
    }
}

void tdes_block(const uint32_t* schedule, unsigned char* block) {
    desStore(des3Encrypt(desLoad(block), schedule, schedule + desScheduleWords,
                         schedule + 2 * desScheduleWords),
             block);
}

namespace {

// Encryption: E(K1) D(K2) E(K3). The middle pass runs its schedule backwards, so K2 is cooked in
// the encryption order and decrypts; deciphering reverses all three and takes K3 first.
void cookTriple(uint32_t* schedule, const unsigned char* key, int decrypt) {
    for (int i = 0; i < 3; ++i) {
        const unsigned char* k = key + 8 * (decrypt ? 2 - i : i);
        des_cook_key(schedule + i * desScheduleWords, k, decrypt);
    }
}

void xorBlock(unsigned char* block, const unsigned char* with) {
    for (int i = 0; i < 8; ++i)
        block[i] ^= with[i];
}

}  // namespace

int tdes_cbc(const unsigned char* key, unsigned char* data, size_t length, int decrypt) {
    uint32_t schedule[tdesScheduleWords];
    return tdes_cbc_in(schedule, key, data, length, decrypt);
}

int tdes_cbc_in(uint32_t* schedule, const unsigned char* key, unsigned char* data, size_t length,
                int decrypt) {
    unsigned char feedback[8] = {0};
    cookTriple(schedule, key, decrypt);
    // With length 21 the blocks at 0 and 8 are processed; 16 + 8 exceeds 21, so the last five
    // bytes stay.
    for (size_t at = 0; at + 8 <= length; at += 8) {
        unsigned char* block = data + at;
        if (decrypt) {
            // The block is overwritten in place, but its ciphertext is the feedback for the next
            // one, so it is copied first.
            unsigned char cipher[8];
            std::memcpy(cipher, block, 8);
            tdes_block(schedule, block);
            xorBlock(block, feedback);
            std::memcpy(feedback, cipher, 8);
        } else {
            xorBlock(block, feedback);
            tdes_block(schedule, block);
            std::memcpy(feedback, block, 8);
        }
    }
    // A plain memset of memory that is not read again may be dropped by the compiler;
    // OPENSSL_cleanse is not.
    OPENSSL_cleanse(schedule, tdesScheduleWords * sizeof *schedule);
    OPENSSL_cleanse(feedback, sizeof feedback);
    return 0;
}

}  // namespace nexa::tokend
