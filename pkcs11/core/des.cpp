/*
 * Adapts the block cipher primitives to plain C functions that work on one 8-byte block. The key
 * setters fill both halves of a context, and encryption and decryption then run the same routine,
 * des_crypt or des3_crypt, over esk or dsk. A context must be set up before its first use and is
 * only read afterwards.
 */
#include "pkcs11/core/des.h"

#include "primitives/des_block.h"

#include <cstring>

using namespace nexa::primitives;

namespace {

// The schedule with its rounds in reverse order: run forwards, it decrypts.
void reverseRounds(uint32_t* dst, const uint32_t* src) {
    // Rounds swap places but the two words of a round keep their order: words 30 and 31 go to 0
    // and 1, and words 0 and 1 to 30 and 31. The arrays must not overlap, since early writes would
    // destroy words still to be read.
    for (int i = 0; i < 16; ++i) {
        dst[2 * i] = src[30 - 2 * i];
        dst[2 * i + 1] = src[31 - 2 * i];
    }
}

}  // namespace

extern "C" {

void des_main_ks(uint32_t subkeys[32], const unsigned char key[8]) {
    desKeySchedule(key, subkeys);
}

void des_set_key(des_context* ctx, const unsigned char key[8]) {
    des_main_ks(ctx->esk, key);
    reverseRounds(ctx->dsk, ctx->esk);
}

void des_crypt(const uint32_t subkeys[32], const unsigned char input[8], unsigned char output[8]) {
    desStore(desEncrypt(desLoad(input), subkeys), output);
}

void des_encrypt(const des_context* ctx, const unsigned char input[8], unsigned char output[8]) {
    des_crypt(ctx->esk, input, output);
}

void des_decrypt(const des_context* ctx, const unsigned char input[8], unsigned char output[8]) {
    des_crypt(ctx->dsk, input, output);
}

void des3_set_3keys(des3_context* ctx, const unsigned char k1[8], const unsigned char k2[8],
                    const unsigned char k3[8]) {
    des_main_ks(ctx->esk, k1);
    des_main_ks(ctx->esk + 32, k2);
    des_main_ks(ctx->esk + 64, k3);
    // Decryption undoes K3 first. The middle pass of des3_crypt runs backwards, so over the
    // reversed K2 schedule it encrypts, giving the D, E, D that inverts E, D, E.
    reverseRounds(ctx->dsk, ctx->esk + 64);
    reverseRounds(ctx->dsk + 32, ctx->esk + 32);
    reverseRounds(ctx->dsk + 64, ctx->esk);
}

void des3_set_2keys(des3_context* ctx, const unsigned char k1[8], const unsigned char k2[8]) {
    des3_set_3keys(ctx, k1, k2, k1);
}

void des3_crypt(const uint32_t subkeys[96], const unsigned char input[8], unsigned char output[8]) {
    desStore(des3Encrypt(desLoad(input), subkeys, subkeys + 32, subkeys + 64), output);
}

void des3_encrypt(const des3_context* ctx, const unsigned char input[8], unsigned char output[8]) {
    des3_crypt(ctx->esk, input, output);
}

void des3_decrypt(const des3_context* ctx, const unsigned char input[8], unsigned char output[8]) {
    des3_crypt(ctx->dsk, input, output);
}

}  // extern "C"
