/*
 * Provides SHA-224 and SHA-256 from one traits template, so the two differ just in their starting
 * words and in how many digest bytes they return. Calls go through the C functions to Engine,
 * which buffers and pads in the caller's context and hands each full block to sha2Compress with
 * the tables here. For one message the order is Reset, Input as often as needed, optionally
 * FinalBits, then Result, all from the same family.
 */
#include "pkcs11/core/sha_engine.h"

namespace {

constexpr uint32_t kK[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

struct Shape {
    using Word = uint32_t;
    static constexpr int kRounds = 64;
    // The first two numbers are rotations but the third is a plain right shift, unlike the big
    // sigmas below, where all three rotate.
    static constexpr int kSigma0[3] = {7, 18, 3}, kSigma1[3] = {17, 19, 10};
    static constexpr int kBigSigma0[3] = {2, 13, 22}, kBigSigma1[3] = {6, 11, 25};
};

// Initial is a template argument, so each table makes its own type and Engine instance at compile
// time; the table must have static storage for its address to be usable here.
template <int HashSize, const uint32_t* Initial>
struct Sha256Family {
    using Ctx = SHA256Context;
    using Length = nexa::sha::Length64;
    static constexpr int kBlockSize = SHA256_Message_Block_Size;
    // For SHA-224 this is 28, so the engine writes out seven of the eight state words and the last
    // one does not appear in the digest.
    static constexpr int kHashSize = HashSize;
    static void init(Ctx* c) {
        for (int i = 0; i < 8; ++i)
            c->Intermediate_Hash[i] = Initial[i];
    }
    static void process(Ctx* c) {
        nexa::sha::sha2Compress<Shape>(c->Intermediate_Hash, c->Message_Block, kK);
    }
};

constexpr uint32_t kInitial224[8] = {0xc1059ed8, 0x367cd507, 0x3070dd17, 0xf70e5939,
                                     0xffc00b31, 0x68581511, 0x64f98fa7, 0xbefa4fa4};
constexpr uint32_t kInitial256[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                     0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

using Sha224 = nexa::sha::Engine<Sha256Family<SHA224HashSize, kInitial224>>;
using Sha256 = nexa::sha::Engine<Sha256Family<SHA256HashSize, kInitial256>>;

}  // namespace

extern "C" {

int SHA224Reset(SHA224Context* context) {
    return Sha224::reset(context);
}
int SHA224Input(SHA224Context* context, const uint8_t* bytes, unsigned int bytecount) {
    return Sha224::input(context, bytes, bytecount);
}
int SHA224FinalBits(SHA224Context* context, uint8_t bits, unsigned int bitcount) {
    return Sha224::finalBits(context, bits, bitcount);
}
int SHA224Result(SHA224Context* context, uint8_t Message_Digest[SHA224HashSize]) {
    return Sha224::result(context, Message_Digest);
}

int SHA256Reset(SHA256Context* context) {
    return Sha256::reset(context);
}
int SHA256Input(SHA256Context* context, const uint8_t* bytes, unsigned int bytecount) {
    return Sha256::input(context, bytes, bytecount);
}
int SHA256FinalBits(SHA256Context* context, uint8_t bits, unsigned int bitcount) {
    return Sha256::finalBits(context, bits, bitcount);
}
int SHA256Result(SHA256Context* context, uint8_t Message_Digest[SHA256HashSize]) {
    return Sha256::result(context, Message_Digest);
}

}  // extern "C"
