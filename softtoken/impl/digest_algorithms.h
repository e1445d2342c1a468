/*
 * Describes six hash functions as structs of static members, so that template code gets word type,
 * sizes and starting state at compile time and calls compress without virtual dispatch. The
 * structs hold no running state: the user owns an array of stateWords words, fills it from initial
 * and passes whole blocks to compress. Buffering, padding and writing out the digest are left to
 * that user.
 */
#pragma once
// The fixed facts of each hash function: compression function, initial value, sizes, byte order
// and identity. StreamingDigest turns one of them into a MessageDigest.

#include <cstddef>
#include <cstdint>

namespace nexa::impl {

// Each compresses `count` consecutive blocks into the chaining state.
void md5Compress(uint32_t* state, const uint8_t* blocks, size_t count);
void ripemd160Compress(uint32_t* state, const uint8_t* blocks, size_t count);
void sha1Compress(uint32_t* state, const uint8_t* blocks, size_t count);
void sha256Compress(uint32_t* state, const uint8_t* blocks, size_t count);
// Works on 64-bit words and 128-byte blocks, so count = 2 covers 256 bytes here but 128 in the
// other functions. SHA-384 and SHA-512 share it.
void sha512Compress(uint64_t* state, const uint8_t* blocks, size_t count);

struct Md5Algorithm {
    using Word = uint32_t;
    static constexpr uint8_t type = 2;
    static constexpr const char* oid = "1.2.840.113549.2.5";
    // The state is exactly the digest: 4 words of 4 bytes make 16.
    static constexpr unsigned digestLength = 16, blockLength = 64, stateWords = 4;
    static constexpr bool bigEndian = false, chained = false;
    static constexpr Word initial[stateWords] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    static void compress(Word* s, const uint8_t* b, size_t n) { md5Compress(s, b, n); }
};

struct Sha1Algorithm {
    using Word = uint32_t;
    static constexpr uint8_t type = 3;
    static constexpr const char* oid = "1.3.14.3.2.26";
    static constexpr unsigned digestLength = 20, blockLength = 64, stateWords = 5;
    static constexpr bool bigEndian = true, chained = true;
    static constexpr Word initial[stateWords] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476,
                                                 0xc3d2e1f0};
    static void compress(Word* s, const uint8_t* b, size_t n) { sha1Compress(s, b, n); }
};

// The sizes and initial words equal those of Sha1Algorithm; the byte order, the chained flag and
// the compression function set the two apart, so neither can stand in for the other.
struct Ripemd160Algorithm {
    using Word = uint32_t;
    static constexpr uint8_t type = 4;
    static constexpr const char* oid = "1.3.36.3.2.1";
    static constexpr unsigned digestLength = 20, blockLength = 64, stateWords = 5;
    static constexpr bool bigEndian = false, chained = false;
    static constexpr Word initial[stateWords] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476,
                                                 0xc3d2e1f0};
    static void compress(Word* s, const uint8_t* b, size_t n) { ripemd160Compress(s, b, n); }
};

struct Sha256Algorithm {
    using Word = uint32_t;
    static constexpr uint8_t type = 5;
    static constexpr const char* oid = "2.16.840.1.101.3.4.2.1";
    static constexpr unsigned digestLength = 32, blockLength = 64, stateWords = 8;
    static constexpr bool bigEndian = true, chained = true;
    static constexpr Word initial[stateWords] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    static void compress(Word* s, const uint8_t* b, size_t n) { sha256Compress(s, b, n); }
};

// Runs the SHA-512 compression from its own initial words. The state is 8 words of 8 bytes, 64 in
// all, but the digest is its first 48 bytes, or six words; code that sizes a state by digestLength
// would be 16 bytes short.
struct Sha384Algorithm {
    using Word = uint64_t;
    static constexpr uint8_t type = 6;
    static constexpr const char* oid = "2.16.840.1.101.3.4.2.2";
    static constexpr unsigned digestLength = 48, blockLength = 128, stateWords = 8;
    static constexpr bool bigEndian = true, chained = true;
    static constexpr Word initial[stateWords] = {
        0xcbbb9d5dc1059ed8ULL, 0x629a292a367cd507ULL, 0x9159015a3070dd17ULL, 0x152fecd8f70e5939ULL,
        0x67332667ffc00b31ULL, 0x8eb44a8768581511ULL, 0xdb0c2e0d64f98fa7ULL, 0x47b5481dbefa4fa4ULL,
    };
    static void compress(Word* s, const uint8_t* b, size_t n) { sha512Compress(s, b, n); }
};

// Unlike SHA-384, gives out the whole state: 8 words of 8 bytes are the 64 of digestLength.
struct Sha512Algorithm {
    using Word = uint64_t;
    static constexpr uint8_t type = 7;
    static constexpr const char* oid = "2.16.840.1.101.3.4.2.3";
    static constexpr unsigned digestLength = 64, blockLength = 128, stateWords = 8;
    static constexpr bool bigEndian = true, chained = true;
    static constexpr Word initial[stateWords] = {
        0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
        0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL,
    };
    static void compress(Word* s, const uint8_t* b, size_t n) { sha512Compress(s, b, n); }
};

}  // namespace nexa::impl
