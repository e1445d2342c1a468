#pragma once
// The Merkle-Damgard hash functions: each compression function with the fixed facts of its
// algorithms (initial value, sizes, byte order), and the steps that every streaming front over
// them shares: whole blocks are compressed straight from the caller's data, a partial block waits
// in the front's buffer, and the message is closed by the standard padding (0x80, zeros, the bit
// length in the algorithm's byte order). Each front keeps its own context and its own rules.

#include "primitives/bytes.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace nexa::primitives {

// Each compresses `count` consecutive blocks into the chaining state.
void md5Compress(uint32_t* state, const uint8_t* blocks, size_t count);
void ripemd160Compress(uint32_t* state, const uint8_t* blocks, size_t count);
void sha1Compress(uint32_t* state, const uint8_t* blocks, size_t count);
void sha256Compress(uint32_t* state, const uint8_t* blocks, size_t count);
void sha512Compress(uint64_t* state, const uint8_t* blocks, size_t count);

// The facts of one algorithm: word type, chaining state and its initial value, compression
// function, digest length and byte order. A block is sixteen words.
template <class W, size_t StateWords, const W (&Initial)[StateWords],
          void (*Compress)(W*, const uint8_t*, size_t), unsigned DigestLength, bool BigEndian>
struct HashFunction {
    using Word = W;
    static constexpr unsigned digestLength = DigestLength, blockLength = 16 * sizeof(W),
                              stateWords = StateWords;
    static constexpr bool bigEndian = BigEndian;
    static constexpr const W* initial = Initial;
    static void compress(W* s, const uint8_t* b, size_t n) { Compress(s, b, n); }
};

inline constexpr uint32_t md5Initial[] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
// SHA-1 and RIPEMD-160 start alike.
inline constexpr uint32_t sha1Initial[] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476,
                                           0xc3d2e1f0};
inline constexpr uint32_t sha224Initial[] = {0xc1059ed8, 0x367cd507, 0x3070dd17, 0xf70e5939,
                                             0xffc00b31, 0x68581511, 0x64f98fa7, 0xbefa4fa4};
inline constexpr uint32_t sha256Initial[] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                             0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
inline constexpr uint64_t sha384Initial[] = {
    0xcbbb9d5dc1059ed8ULL, 0x629a292a367cd507ULL, 0x9159015a3070dd17ULL, 0x152fecd8f70e5939ULL,
    0x67332667ffc00b31ULL, 0x8eb44a8768581511ULL, 0xdb0c2e0d64f98fa7ULL, 0x47b5481dbefa4fa4ULL};
inline constexpr uint64_t sha512Initial[] = {
    0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
    0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};

using Md5 = HashFunction<uint32_t, 4, md5Initial, md5Compress, 16, false>;
using Sha1 = HashFunction<uint32_t, 5, sha1Initial, sha1Compress, 20, true>;
using Ripemd160 = HashFunction<uint32_t, 5, sha1Initial, ripemd160Compress, 20, false>;
// SHA-224 and SHA-256 share the compression function, as SHA-384 and SHA-512 do.
using Sha224 = HashFunction<uint32_t, 8, sha224Initial, sha256Compress, 28, true>;
using Sha256 = HashFunction<uint32_t, 8, sha256Initial, sha256Compress, 32, true>;
using Sha384 = HashFunction<uint64_t, 8, sha384Initial, sha512Compress, 48, true>;
using Sha512 = HashFunction<uint64_t, 8, sha512Initial, sha512Compress, 64, true>;

template <class H>
void initialState(typename H::Word* state) {
    std::copy(H::initial, H::initial + H::stateWords, state);
}

// Adds `length` bytes to the `used` bytes (fewer than a block) waiting in `buffer`: the buffer is
// completed and compressed first, then whole blocks straight from data; the rest waits. Returns
// the bytes waiting afterwards.
template <class H>
size_t absorb(typename H::Word* state, uint8_t* buffer, size_t used, const uint8_t* data,
              uint64_t length) {
    if (length == 0)
        return used;
    if (used != 0) {
        size_t take = std::min<uint64_t>(H::blockLength - used, length);
        std::memcpy(buffer + used, data, take);
        if (used + take < H::blockLength)
            return used + take;
        H::compress(state, buffer, 1);
        data += take;
        length -= take;
    }
    uint64_t blocks = length / H::blockLength;
    if (blocks != 0)
        H::compress(state, data, blocks);
    size_t rest = length % H::blockLength;
    if (rest != 0)
        std::memcpy(buffer, data + blocks * H::blockLength, rest);
    return rest;
}

// Compresses the last `tailLength` bytes (fewer than a block) of a message of bitsHigh:bitsLow
// bits, closed by padByte (0x80, or final bits that carry the marker bit), zeros and the bit
// length: 8 bytes, 16 for the 64-bit-word algorithms.
template <class H>
void closeMessage(typename H::Word* state, const uint8_t* tail, size_t tailLength,
                  uint64_t bitsHigh, uint64_t bitsLow, uint8_t padByte = 0x80) {
    constexpr size_t lengthField = 2 * sizeof(typename H::Word);
    uint8_t last[2 * H::blockLength] = {};
    if (tailLength != 0)
        std::memcpy(last, tail, tailLength);
    last[tailLength] = padByte;
    size_t blocks = tailLength + 1 + lengthField <= H::blockLength ? 1 : 2;
    uint8_t* end = last + blocks * H::blockLength;
    if constexpr (H::bigEndian) {
        store64be(end - 8, bitsLow);
        if constexpr (lengthField == 16)
            store64be(end - 16, bitsHigh);
    } else {
        static_assert(lengthField == 8);
        store64le(end - 8, bitsLow);
    }
    H::compress(state, last, blocks);
    explicit_bzero(last, sizeof last);
}

// The digest held in the chaining state, in the algorithm's byte order.
template <class H>
void digestBytes(const typename H::Word* state, uint8_t* out) {
    static_assert(H::digestLength % sizeof(typename H::Word) == 0);
    for (unsigned i = 0; i < H::digestLength / sizeof(typename H::Word); ++i) {
        if constexpr (sizeof(typename H::Word) == 8)
            store64be(out + 8 * i, state[i]);
        else if constexpr (H::bigEndian)
            store32be(out + 4 * i, state[i]);
        else
            store32le(out + 4 * i, state[i]);
    }
}

// A whole message of `length` bytes compressed into the state as it stands, and the digest then
// held in it: from the initial state, the standard digest of the message.
template <class H>
void hashMessage(typename H::Word* state, const uint8_t* data, uint64_t length, uint8_t* out) {
    uint64_t blocks = length / H::blockLength;
    if (blocks != 0)
        H::compress(state, data, blocks);
    closeMessage<H>(state, data + blocks * H::blockLength, length % H::blockLength, length >> 61,
                    length << 3);
    digestBytes<H>(state, out);
}

// Streaming over a caller's context laid out as in RFC 1321's reference code: `state`, `count`
// (the message length, two 32-bit words, low word first) and `buffer` (one block). CountUnit is
// what the count counts: 8 for bits, 1 for bytes. The caller wipes the context after the final.
template <class H, class Context>
void contextInit(Context* c) {
    initialState<H>(c->state);
    c->count[0] = c->count[1] = 0;
}

template <class H, unsigned CountUnit, class Context>
void contextUpdate(Context* c, const uint8_t* data, uint32_t length) {
    uint64_t count = uint64_t(c->count[1]) << 32 | c->count[0];
    uint64_t after = count + uint64_t(length) * CountUnit;
    c->count[0] = uint32_t(after);
    c->count[1] = uint32_t(after >> 32);
    absorb<H>(c->state, c->buffer, count / CountUnit % H::blockLength, data, length);
}

template <class H, unsigned CountUnit, class Context>
void contextFinal(Context* c, uint8_t* digest) {
    uint64_t count = uint64_t(c->count[1]) << 32 | c->count[0];
    uint64_t bits = count * (8 / CountUnit);
    closeMessage<H>(c->state, c->buffer, count / CountUnit % H::blockLength, 0, bits);
    digestBytes<H>(c->state, digest);
}

}  // namespace nexa::primitives
