// DES and triple DES (FIPS 46-3, TDEA of NIST SP 800-67), one 8-byte block at a time.
// Chaining modes are built by the callers. Parity bits are ignored and weak keys accepted.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct des_context {
    uint32_t esk[32]; /* encryption subkeys, two words per round */
    uint32_t dsk[32]; /* the same in reverse round order */
} des_context;

typedef struct des3_context {
    uint32_t esk[96]; /* the schedules of K1, K2, K3 */
    uint32_t dsk[96]; /* those of K3, K2, K1, each in reverse round order */
} des3_context;

void des_main_ks(uint32_t subkeys[32], const unsigned char key[8]);
void des_set_key(des_context* ctx, const unsigned char key[8]);
/* The sixteen rounds through the schedule forwards: encryption with des_main_ks's schedule. */
void des_crypt(const uint32_t subkeys[32], const unsigned char input[8], unsigned char output[8]);
void des_encrypt(const des_context* ctx, const unsigned char input[8], unsigned char output[8]);
void des_decrypt(const des_context* ctx, const unsigned char input[8], unsigned char output[8]);

void des3_set_2keys(des3_context* ctx, const unsigned char k1[8], const unsigned char k2[8]);
void des3_set_3keys(des3_context* ctx, const unsigned char k1[8], const unsigned char k2[8],
                    const unsigned char k3[8]);
/* Three passes over the schedules at subkeys: forwards, backwards, forwards (E, D, E). */
void des3_crypt(const uint32_t subkeys[96], const unsigned char input[8], unsigned char output[8]);
void des3_encrypt(const des3_context* ctx, const unsigned char input[8], unsigned char output[8]);
void des3_decrypt(const des3_context* ctx, const unsigned char input[8], unsigned char output[8]);

#ifdef __cplusplus
}
#endif
