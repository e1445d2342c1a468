// RC4 key schedule and key stream.
#include "primt_crypto.h"

// Scrambles a 256-entry permutation with the key, then draws one key stream byte from it for each
// data byte. Encryption and decryption are the same XOR. The permutation and its two indices
// persist in the context, so successive calls continue one stream.
void rvpdf_arc4_init(rvpdf_arc4_ctx* ctx, const unsigned char* key, unsigned keylen) {
    ctx->x = 0;
    ctx->y = 0;
    for (unsigned i = 0; i < 256; i++)
        ctx->state[i] = (unsigned char)i;
    // An empty key leaves the permutation in order; the modulo below would divide by zero.
    if (keylen == 0)
        return;
    unsigned j = 0;
    for (unsigned i = 0; i < 256; i++) {
        j = (j + ctx->state[i] + key[i % keylen]) & 0xFF;
        unsigned char t = ctx->state[i];
        ctx->state[i] = ctx->state[j];
        ctx->state[j] = t;
    }
}

void rvpdf_arc4_encrypt(rvpdf_arc4_ctx* ctx, unsigned char* dest, const unsigned char* src,
                        unsigned len) {
    unsigned x = ctx->x;
    unsigned y = ctx->y;
    for (unsigned i = 0; i < len; i++) {
        x = (x + 1) & 0xFF;
        unsigned char a = ctx->state[x];
        y = (y + a) & 0xFF;
        unsigned char b = ctx->state[y];
        ctx->state[x] = b;
        ctx->state[y] = a;
        dest[i] = src[i] ^ ctx->state[(a + b) & 0xFF];
    }
    ctx->x = x;
    ctx->y = y;
}
