// MD5, SHA-256, RC4 and AES over caller-owned contexts, as the security handler and the decryption
// filters need them. No allocation, no failure reporting.
#pragma once

#include <cstdint>

struct rvpdf_md5_ctx {
    uint32_t state[4];
    uint32_t count[2];  // message length in bits, low word first
    unsigned char buffer[64];
};

struct rvpdf_sha256_ctx {
    uint32_t state[8];
    uint32_t count[2];  // message length in bytes, low word first
    unsigned char buffer[64];
};

struct rvpdf_arc4_ctx {
    unsigned x;
    unsigned y;
    unsigned char state[256];
};

struct rvpdf_aes_ctx {
    int nr;
    uint32_t* rk;
    uint32_t buf[68];
};

enum { RVPDF_AES_DECRYPT = 0, RVPDF_AES_ENCRYPT = 1 };

void rvpdf_md5_init(rvpdf_md5_ctx* ctx);
void rvpdf_md5_update(rvpdf_md5_ctx* ctx, const unsigned char* input, unsigned len);
void rvpdf_md5_final(rvpdf_md5_ctx* ctx, unsigned char digest[16]);

void rvpdf_sha256_init(rvpdf_sha256_ctx* ctx);
void rvpdf_sha256_update(rvpdf_sha256_ctx* ctx, const unsigned char* input, unsigned len);
void rvpdf_sha256_final(rvpdf_sha256_ctx* ctx, unsigned char digest[32]);

void rvpdf_arc4_init(rvpdf_arc4_ctx* ctx, const unsigned char* key, unsigned keylen);
void rvpdf_arc4_encrypt(rvpdf_arc4_ctx* ctx, unsigned char* dest, const unsigned char* src,
                        unsigned len);

// Key lengths in bits: 128, 192 or 256; any other leaves the context untouched and gives -1.
int rvpdf_aes_setkey_enc(rvpdf_aes_ctx* ctx, const unsigned char* key, int keysize);
int rvpdf_aes_setkey_dec(rvpdf_aes_ctx* ctx, const unsigned char* key, int keysize);
void rvpdf_aes_crypt_ecb(rvpdf_aes_ctx* ctx, int mode, const unsigned char input[16],
                         unsigned char output[16]);
// CBC decryption runs on the CPU's AES instructions where it has them; tests switch them off to
// run the tables against the same data.
void rvpdf_aes_use_cpu(bool on);
bool rvpdf_aes_using_cpu();
void rvpdf_aes_crypt_cbc(rvpdf_aes_ctx* ctx, int mode, int length, unsigned char iv[16],
                         const unsigned char* input, unsigned char* output);
void rvpdf_aes_crypt_cfb128(rvpdf_aes_ctx* ctx, int mode, int length, int* iv_off,
                            unsigned char iv[16], const unsigned char* input,
                            unsigned char* output);
