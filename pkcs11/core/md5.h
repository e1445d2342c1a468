// MD5 (RFC 1321) with the reference implementation's interface.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MD5_CTX {
    uint32_t state[4]; /* A, B, C, D */
    uint32_t count[2]; /* number of bits, low word first */
    unsigned char buffer[64];
} MD5_CTX;

void MD5Init(MD5_CTX* context);
void MD5Update(MD5_CTX* context, const unsigned char* input, unsigned int inputLen);
void MD5Final(unsigned char digest[16], MD5_CTX* context);

/* Digest of one buffer; returns 1. */
int MD5(const unsigned char* data, unsigned int length, unsigned char digest[16]);

#ifdef __cplusplus
}
#endif
