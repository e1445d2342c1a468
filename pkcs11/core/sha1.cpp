/*
 * Computes SHA-1 by giving the shared Engine a block size, a digest size, five starting words and
 * a compression function, and offers the result as four C functions. A caller resets the context,
 * feeds bytes in pieces of any size, may add up to seven last bits, and then reads the digest. All
 * state sits in the caller's context, and errors come back as the engine's return codes.
 */
#include "pkcs11/core/sha_engine.h"

#include <bit>

namespace {

struct Sha1Traits {
    using Ctx = SHA1Context;
    using Length = nexa::sha::Length64;
    static constexpr int kBlockSize = SHA1_Message_Block_Size;
    static constexpr int kHashSize = SHA1HashSize;

    static void init(Ctx* c) {
        static constexpr uint32_t kInitial[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476,
                                                 0xC3D2E1F0};
        for (int i = 0; i < 5; ++i)
            c->Intermediate_Hash[i] = kInitial[i];
    }

    static void process(Ctx* c) {
        uint32_t w[80];
        for (int t = 0; t < 16; ++t) {
            const uint8_t* p = c->Message_Block + 4 * t;
            // Words are read big-endian whatever the host order, so the bytes 01 02 03 04 give
            // 0x01020304. The casts keep the top byte from being shifted as a signed int.
            w[t] = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
        }
        for (int t = 16; t < 80; ++t)
            w[t] = std::rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
        uint32_t a = c->Intermediate_Hash[0], b = c->Intermediate_Hash[1],
                 cc = c->Intermediate_Hash[2], d = c->Intermediate_Hash[3],
                 e = c->Intermediate_Hash[4];
        for (int t = 0; t < 80; ++t) {
            uint32_t f, k;
            if (t < 20) {
                f = (b & cc) | (~b & d);
                k = 0x5A827999;
            } else if (t < 40) {
                f = b ^ cc ^ d;
                k = 0x6ED9EBA1;
            } else if (t < 60) {
                f = (b & cc) | (b & d) | (cc & d);
                k = 0x8F1BBCDC;
            } else {
                f = b ^ cc ^ d;
                k = 0xCA62C1D6;
            }
            // temp needs the old a and e, so it is taken before the shift; the moves then run from
            // e back to a so that each value is read before it is overwritten.
            const uint32_t temp = std::rotl(a, 5) + f + e + w[t] + k;
            e = d;
            d = cc;
            cc = std::rotl(b, 30);
            b = a;
            a = temp;
        }
        c->Intermediate_Hash[0] += a;
        c->Intermediate_Hash[1] += b;
        c->Intermediate_Hash[2] += cc;
        c->Intermediate_Hash[3] += d;
        c->Intermediate_Hash[4] += e;
    }
};

using Sha1 = nexa::sha::Engine<Sha1Traits>;

}  // namespace

extern "C" {

int SHA1Reset(SHA1Context* context) {
    return Sha1::reset(context);
}
int SHA1Input(SHA1Context* context, const uint8_t* bytes, unsigned int bytecount) {
    return Sha1::input(context, bytes, bytecount);
}
int SHA1FinalBits(SHA1Context* context, uint8_t bits, unsigned int bitcount) {
    return Sha1::finalBits(context, bits, bitcount);
}
int SHA1Result(SHA1Context* context, uint8_t Message_Digest[SHA1HashSize]) {
    return Sha1::result(context, Message_Digest);
}

}  // extern "C"
