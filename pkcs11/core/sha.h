// SHA-1, SHA-224, SHA-256, SHA-384 and SHA-512 with the interface of RFC 4634: streaming input,
// a final partial byte (FinalBits) and the unified USHA front over all five.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    // Zero is success and every error is non-zero, which lets a context's Corrupted field hold the
    // error code itself and be tested as a flag.
    shaSuccess = 0,
    shaNull,         /* null pointer parameter */
    shaInputTooLong, /* input data too long */
    shaStateError,   /* input after the result, or a corrupted context */
    shaBadParam      /* unknown variant or bit count */
};

enum {
    SHA1_Message_Block_Size = 64,
    SHA224_Message_Block_Size = 64,
    SHA256_Message_Block_Size = 64,
    SHA384_Message_Block_Size = 128,
    SHA512_Message_Block_Size = 128,
    // The largest block and digest of the five, so buffers of these sizes fit any variant.
    USHA_Max_Message_Block_Size = SHA512_Message_Block_Size,

    SHA1HashSize = 20,
    SHA224HashSize = 28,
    SHA256HashSize = 32,
    SHA384HashSize = 48,
    SHA512HashSize = 64,
    USHAMaxHashSize = SHA512HashSize,

    SHA1HashSizeBits = 160,
    SHA224HashSizeBits = 224,
    SHA256HashSizeBits = 256,
    SHA384HashSizeBits = 384,
    SHA512HashSizeBits = 512,
    USHAMaxHashSizeBits = SHA512HashSizeBits
};

/* Variant numbers of the unified interface. */
typedef enum SHAversion {
    USHA_SHA1 = 0,
    USHA_SHA224,
    USHA_SHA256,
    USHA_SHA384,
    USHA_SHA512
} SHAversion;

// Must be set up by SHA1Reset before use; the other functions trust the fields as they find them.
typedef struct SHA1Context {
    // Five 32-bit words of running state; after the message is closed they hold the digest.
    uint32_t Intermediate_Hash[SHA1HashSize / 4];
    uint64_t Length; /* message length in bits */
    // Number of bytes waiting in Message_Block, and so the place for the next one.
    int Message_Block_Index;
    uint8_t Message_Block[SHA1_Message_Block_Size];
    // Set to 1 once the message is closed, after which more input is an error.
    int Computed;
    // 0, or the error code that later calls return until the next reset.
    int Corrupted;
} SHA1Context;

typedef struct SHA256Context {
    uint32_t Intermediate_Hash[SHA256HashSize / 4];
    uint64_t Length;
    int Message_Block_Index;
    uint8_t Message_Block[SHA256_Message_Block_Size];
    int Computed;
    int Corrupted;
} SHA256Context;

typedef struct SHA512Context {
    uint64_t Intermediate_Hash[SHA512HashSize / 8];
    // Together one 128-bit count of message bits; Length_Low carries into Length_High.
    uint64_t Length_High, Length_Low;
    int Message_Block_Index;
    uint8_t Message_Block[SHA512_Message_Block_Size];
    int Computed;
    int Corrupted;
} SHA512Context;

// The shorter variants share these layouts and keep all eight state words, though their digests
// use fewer bytes. Nothing in the context tells the variants apart, so one started with
// SHA224Reset must go on with the SHA224 functions; the compiler will not notice a mix-up.
typedef SHA256Context SHA224Context;
typedef SHA512Context SHA384Context;

typedef struct USHAContext {
    int whichSha;
    // The members overlap in memory, so only the one that was last set up may be used.
    union {
        SHA1Context sha1Context;
        SHA224Context sha224Context;
        SHA256Context sha256Context;
        SHA384Context sha384Context;
        SHA512Context sha512Context;
    } ctx;
} USHAContext;

// Call Reset, then Input as often as needed, FinalBits if the message ends in 1 to 7 extra bits,
// then Result. FinalBits closes the message, so no data may follow it.
int SHA1Reset(SHA1Context* context);
int SHA1Input(SHA1Context* context, const uint8_t* bytes, unsigned int bytecount);
int SHA1FinalBits(SHA1Context* context, uint8_t bits, unsigned int bitcount);
// The array size in the declaration is not enforced; the caller must provide that many bytes.
int SHA1Result(SHA1Context* context, uint8_t Message_Digest[SHA1HashSize]);

int SHA224Reset(SHA224Context* context);
int SHA224Input(SHA224Context* context, const uint8_t* bytes, unsigned int bytecount);
int SHA224FinalBits(SHA224Context* context, uint8_t bits, unsigned int bitcount);
int SHA224Result(SHA224Context* context, uint8_t Message_Digest[SHA224HashSize]);

int SHA256Reset(SHA256Context* context);
int SHA256Input(SHA256Context* context, const uint8_t* bytes, unsigned int bytecount);
int SHA256FinalBits(SHA256Context* context, uint8_t bits, unsigned int bitcount);
int SHA256Result(SHA256Context* context, uint8_t Message_Digest[SHA256HashSize]);

int SHA384Reset(SHA384Context* context);
int SHA384Input(SHA384Context* context, const uint8_t* bytes, unsigned int bytecount);
int SHA384FinalBits(SHA384Context* context, uint8_t bits, unsigned int bitcount);
int SHA384Result(SHA384Context* context, uint8_t Message_Digest[SHA384HashSize]);

int SHA512Reset(SHA512Context* context);
int SHA512Input(SHA512Context* context, const uint8_t* bytes, unsigned int bytecount);
int SHA512FinalBits(SHA512Context* context, uint8_t bits, unsigned int bitcount);
int SHA512Result(SHA512Context* context, uint8_t Message_Digest[SHA512HashSize]);

int USHAReset(USHAContext* context, SHAversion whichSha);
int USHAInput(USHAContext* context, const uint8_t* bytes, unsigned int bytecount);
int USHAFinalBits(USHAContext* context, uint8_t bits, unsigned int bitcount);
int USHAResult(USHAContext* context, uint8_t Message_Digest[USHAMaxHashSize]);
int USHABlockSize(enum SHAversion whichSha);
int USHAHashSize(enum SHAversion whichSha);
int USHAHashSizeBits(enum SHAversion whichSha);

#ifdef __cplusplus
}
#endif
