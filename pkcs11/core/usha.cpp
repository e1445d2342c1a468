/*
 * Gives the five SHA variants one interface by passing each call to the function set of the
 * variant chosen at run time. USHAReset records the choice in the context and the later calls read
 * it from there, so it must come first; input follows in any number of pieces, and then the
 * result. Errors of the chosen function are returned unchanged, a null context gives shaNull and
 * an unknown variant shaBadParam. The size queries need no context and have no error value.
 */
#include "pkcs11/core/sha.h"

extern "C" {

// The variant is stored before it is checked. After an unknown one, the other calls on this
// context also end in shaBadParam instead of running some earlier variant.
int USHAReset(USHAContext* context, SHAversion whichSha) {
    if (!context)
        return shaNull;
    context->whichSha = whichSha;
    switch (whichSha) {
    case USHA_SHA1:
        return SHA1Reset(&context->ctx.sha1Context);
    case USHA_SHA224:
        return SHA224Reset(&context->ctx.sha224Context);
    case USHA_SHA256:
        return SHA256Reset(&context->ctx.sha256Context);
    case USHA_SHA384:
        return SHA384Reset(&context->ctx.sha384Context);
    case USHA_SHA512:
        return SHA512Reset(&context->ctx.sha512Context);
    }
    return shaBadParam;
}

// Only the context pointer is checked here; bytes and bytecount go to the variant's function as
// they are.
int USHAInput(USHAContext* context, const uint8_t* bytes, unsigned int bytecount) {
    if (!context)
        return shaNull;
    switch (context->whichSha) {
    case USHA_SHA1:
        return SHA1Input(&context->ctx.sha1Context, bytes, bytecount);
    case USHA_SHA224:
        return SHA224Input(&context->ctx.sha224Context, bytes, bytecount);
    case USHA_SHA256:
        return SHA256Input(&context->ctx.sha256Context, bytes, bytecount);
    case USHA_SHA384:
        return SHA384Input(&context->ctx.sha384Context, bytes, bytecount);
    case USHA_SHA512:
        return SHA512Input(&context->ctx.sha512Context, bytes, bytecount);
    }
    return shaBadParam;
}

// Serves messages whose length is no multiple of eight bits: the leftover bits follow the whole
// bytes given to USHAInput, and USHAResult comes after.
int USHAFinalBits(USHAContext* context, uint8_t bits, unsigned int bitcount) {
    if (!context)
        return shaNull;
    switch (context->whichSha) {
    case USHA_SHA1:
        return SHA1FinalBits(&context->ctx.sha1Context, bits, bitcount);
    case USHA_SHA224:
        return SHA224FinalBits(&context->ctx.sha224Context, bits, bitcount);
    case USHA_SHA256:
        return SHA256FinalBits(&context->ctx.sha256Context, bits, bitcount);
    case USHA_SHA384:
        return SHA384FinalBits(&context->ctx.sha384Context, bits, bitcount);
    case USHA_SHA512:
        return SHA512FinalBits(&context->ctx.sha512Context, bits, bitcount);
    }
    return shaBadParam;
}

// The array bound in the parameter is not enforced by the language. A buffer of USHAMaxHashSize
// bytes is large enough for all variants, though SHA-1 fills just 20 of them.
int USHAResult(USHAContext* context, uint8_t Message_Digest[USHAMaxHashSize]) {
    if (!context)
        return shaNull;
    switch (context->whichSha) {
    case USHA_SHA1:
        return SHA1Result(&context->ctx.sha1Context, Message_Digest);
    case USHA_SHA224:
        return SHA224Result(&context->ctx.sha224Context, Message_Digest);
    case USHA_SHA256:
        return SHA256Result(&context->ctx.sha256Context, Message_Digest);
    case USHA_SHA384:
        return SHA384Result(&context->ctx.sha384Context, Message_Digest);
    case USHA_SHA512:
        return SHA512Result(&context->ctx.sha512Context, Message_Digest);
    }
    return shaBadParam;
}

// In bytes: 64 for SHA-1, SHA-224 and SHA-256, and 128 for the two larger variants.
int USHABlockSize(enum SHAversion whichSha) {
    switch (whichSha) {
    case USHA_SHA1:
        return SHA1_Message_Block_Size;
    case USHA_SHA224:
        return SHA224_Message_Block_Size;
    case USHA_SHA256:
        return SHA256_Message_Block_Size;
    case USHA_SHA384:
        return SHA384_Message_Block_Size;
    // An unknown variant gets the SHA-512 value, so a caller cannot detect a bad argument from the
    // size.
    default:
        return SHA512_Message_Block_Size;
    }
}

// In bytes, from 20 for SHA-1 to 64 for SHA-512, which also answers for unknown variants.
int USHAHashSize(enum SHAversion whichSha) {
    switch (whichSha) {
    case USHA_SHA1:
        return SHA1HashSize;
    case USHA_SHA224:
        return SHA224HashSize;
    case USHA_SHA256:
        return SHA256HashSize;
    case USHA_SHA384:
        return SHA384HashSize;
    default:
        return SHA512HashSize;
    }
}

// The same sizes in bits, so SHA-256 gives 256 where USHAHashSize gives 32.
int USHAHashSizeBits(enum SHAversion whichSha) {
    switch (whichSha) {
    case USHA_SHA1:
        return SHA1HashSizeBits;
    case USHA_SHA224:
        return SHA224HashSizeBits;
    case USHA_SHA256:
        return SHA256HashSizeBits;
    case USHA_SHA384:
        return SHA384HashSizeBits;
    default:
        return SHA512HashSizeBits;
    }
}

}  // extern "C"
