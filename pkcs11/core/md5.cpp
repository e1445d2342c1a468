/*
 * Gives the shared MD5 primitive the usual init, update, final interface, with MD5 running all
 * three over one buffer.
 */
#include "pkcs11/core/md5.h"

#include "primitives/digests.h"

#include <cstring>

using nexa::primitives::Md5;

extern "C" {

void MD5Init(MD5_CTX* context) {
    nexa::primitives::contextInit<Md5>(context);
}

void MD5Update(MD5_CTX* context, const unsigned char* input, unsigned int inputLen) {
    nexa::primitives::contextUpdate<Md5, 8>(context, input, inputLen);
}

void MD5Final(unsigned char digest[16], MD5_CTX* context) {
    nexa::primitives::contextFinal<Md5, 8>(context, digest);
    // Wipes leftover input and state. The zeroed context is not a starting state, so MD5Init must
    // run before it is used again.
    explicit_bzero(context, sizeof *context);
}

int MD5(const unsigned char* data, unsigned int length, unsigned char digest[16]) {
    MD5_CTX context;
    MD5Init(&context);
    MD5Update(&context, data, length);
    MD5Final(digest, &context);
    return 1;
}

}  // extern "C"
