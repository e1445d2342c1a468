// The buffering, padding and state rules that the SHA family shares; each variant supplies its
// initial values, compression function and length field through a traits class.
#pragma once

#include "pkcs11/core/sha.h"

#include <bit>
#include <cstring>

namespace nexa::sha {

// A 64-bit bit counter (SHA-1, SHA-224, SHA-256).
struct Length64 {
    template <class Ctx>
    static bool add(Ctx* c, unsigned bits) {
        // Returns false when the counter wraps. Adding 16 to 2^64 - 8 leaves 8, which is less than
        // the old value; one addition is below 2^64, so this comparison catches every wrap.
        const uint64_t before = c->Length;
        c->Length += bits;
        return c->Length >= before;
    }
    template <class Ctx>
    static void store(const Ctx* c, uint8_t* out) {
        // Big-endian, as the padding rules require: a length of 24 bits gives seven zero bytes and
        // then 0x18.
        for (int i = 0; i < 8; ++i)
            out[i] = uint8_t(c->Length >> (56 - 8 * i));
    }
    template <class Ctx>
    static void clear(Ctx* c) {
        c->Length = 0;
    }
    static constexpr int kBytes = 8;
};

// A 128-bit bit counter (SHA-384, SHA-512).
struct Length128 {
    template <class Ctx>
    static bool add(Ctx* c, unsigned bits) {
        const uint64_t before = c->Length_Low;
        c->Length_Low += bits;
        // The high word is raised only when the low word wraps, because && stops at the first
        // false operand. False comes back only when the carry also wraps the high word to 0.
        if (c->Length_Low < before && ++c->Length_High == 0)
            return false;
        return true;
    }
    template <class Ctx>
    static void store(const Ctx* c, uint8_t* out) {
        for (int i = 0; i < 8; ++i) {
            out[i] = uint8_t(c->Length_High >> (56 - 8 * i));
            out[8 + i] = uint8_t(c->Length_Low >> (56 - 8 * i));
        }
    }
    template <class Ctx>
    static void clear(Ctx* c) {
        c->Length_High = c->Length_Low = 0;
    }
    static constexpr int kBytes = 16;
};

// Traits: Ctx, Length, kBlockSize, kHashSize, init(Ctx*), process(Ctx*) (one full block).
template <class T>
struct Engine {
    using Ctx = typename T::Ctx;

    static int reset(Ctx* c) {
        if (!c)
            return shaNull;
        // Clears the buffer position, the length and both state flags, so a context in any state
        // can be reused. It has to come before init, whose starting words it would otherwise
        // erase.
        std::memset(c, 0, sizeof *c);
        T::init(c);
        return shaSuccess;
    }

    static int input(Ctx* c, const uint8_t* bytes, unsigned int count) {
        // An empty input succeeds before any other check, even with a null pointer or after the
        // digest was computed.
        if (count == 0)
            return shaSuccess;
        if (!c || !bytes)
            return shaNull;
        // Input after finishing is an error that sticks: result tests Corrupted first, so the
        // digest can no longer be read until reset.
        if (c->Computed)
            return c->Corrupted = shaStateError;
        if (c->Corrupted)
            return c->Corrupted;
        // The index is below the block size here, so room is at least 1. With a 64-byte block
        // holding 60 bytes, an input of 10 copies 4, processes the block and leaves 6 in the
        // buffer.
        while (count > 0) {
            const unsigned room = unsigned(T::kBlockSize - c->Message_Block_Index);
            const unsigned take = count < room ? count : room;
            std::memcpy(c->Message_Block + c->Message_Block_Index, bytes, take);
            c->Message_Block_Index += int(take);
            bytes += take;
            count -= take;
            // Counting per piece keeps take * 8 small; count * 8 could overflow an unsigned int
            // for large inputs.
            if (!T::Length::add(c, take * 8))
                return c->Corrupted = shaInputTooLong;
            if (c->Message_Block_Index == T::kBlockSize) {
                T::process(c);
                c->Message_Block_Index = 0;
            }
        }
        return shaSuccess;
    }

    static int finalBits(Ctx* c, uint8_t bits, unsigned int bitcount) {
        static constexpr uint8_t kMasks[8] = {0x00, 0x80, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE};
        static constexpr uint8_t kMarkBit[8] = {0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01};
        if (bitcount == 0)
            return shaSuccess;
        if (!c)
            return shaNull;
        if (c->Computed)
            return c->Corrupted = shaStateError;
        if (bitcount >= 8)
            return c->Corrupted = shaBadParam;
        if (c->Corrupted)
            return c->Corrupted;
        // The length must include these bits before finalize stores it in the last block.
        if (!T::Length::add(c, bitcount))
            return c->Corrupted = shaInputTooLong;
        // The data bits are the high ones of the byte. With bitcount 3, 0xB5 is masked to 0xA0 and
        // the marker 0x10 makes it 0xB0.
        finalize(c, uint8_t((bits & kMasks[bitcount]) | kMarkBit[bitcount]));
        return shaSuccess;
    }

    static int result(Ctx* c, uint8_t* digest) {
        if (!c || !digest)
            return shaNull;
        if (c->Corrupted)
            return c->Corrupted;
        // Finishing happens once, so a second call returns the same digest. 0x80 is the marker bit
        // alone, for a message that ends on a whole byte.
        if (!c->Computed)
            finalize(c, 0x80);
        constexpr int wordBytes = int(sizeof c->Intermediate_Hash[0]);
        // With 4-byte words, digest byte 5 comes from word 1 shifted right by 16.
        for (int i = 0; i < T::kHashSize; ++i)
            digest[i] = uint8_t(c->Intermediate_Hash[i / wordBytes] >>
                                (8 * (wordBytes - 1 - i % wordBytes)));
        return shaSuccess;
    }

private:
    // Pads with the byte that carries the final bits and the marker bit, appends the length and
    // wipes the message data; the digest stays in Intermediate_Hash.
    static void finalize(Ctx* c, uint8_t padByte) {
        constexpr int lengthAt = T::kBlockSize - T::Length::kBytes;
        c->Message_Block[c->Message_Block_Index++] = padByte;
        // A 64-byte block with an 8-byte length has lengthAt 56: 55 buffered bytes plus the pad
        // byte just fit, while 56 need a second block for the length.
        if (c->Message_Block_Index > lengthAt) {
            std::memset(c->Message_Block + c->Message_Block_Index, 0,
                        size_t(T::kBlockSize - c->Message_Block_Index));
            T::process(c);
            c->Message_Block_Index = 0;
        }
        std::memset(c->Message_Block + c->Message_Block_Index, 0,
                    size_t(lengthAt - c->Message_Block_Index));
        T::Length::store(c, c->Message_Block + lengthAt);
        T::process(c);
        // Unlike a plain memset, this call is not dropped as a dead store.
        explicit_bzero(c->Message_Block, sizeof c->Message_Block);
        T::Length::clear(c);
        c->Message_Block_Index = 0;
        c->Computed = 1;
    }
};

// The SHA-2 compression function; Shape gives the word type, the round count and the rotation
// and shift amounts of the four sigma functions.
template <class Shape>
void sha2Compress(typename Shape::Word* hash, const uint8_t* block, const typename Shape::Word* k) {
    using Word = typename Shape::Word;
    constexpr int wordBytes = int(sizeof(Word));
    Word w[Shape::kRounds];
    for (int t = 0; t < 16; ++t) {
        Word v = 0;
        for (int i = 0; i < wordBytes; ++i)
            v = Word(v << 8) | block[wordBytes * t + i];
        w[t] = v;
    }
    for (int t = 16; t < Shape::kRounds; ++t) {
        const Word a = w[t - 15], b = w[t - 2];
        const Word s0 = std::rotr(a, Shape::kSigma0[0]) ^ std::rotr(a, Shape::kSigma0[1]) ^
                        (a >> Shape::kSigma0[2]);
        const Word s1 = std::rotr(b, Shape::kSigma1[0]) ^ std::rotr(b, Shape::kSigma1[1]) ^
                        (b >> Shape::kSigma1[2]);
        w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    Word h[8];
    for (int i = 0; i < 8; ++i)
        h[i] = hash[i];
    for (int t = 0; t < Shape::kRounds; ++t) {
        const Word e = h[4], a = h[0];
        const Word t1 = h[7] +
                        (std::rotr(e, Shape::kBigSigma1[0]) ^ std::rotr(e, Shape::kBigSigma1[1]) ^
                         std::rotr(e, Shape::kBigSigma1[2])) +
                        ((e & h[5]) ^ (~e & h[6])) + k[t] + w[t];
        const Word t2 = (std::rotr(a, Shape::kBigSigma0[0]) ^ std::rotr(a, Shape::kBigSigma0[1]) ^
                         std::rotr(a, Shape::kBigSigma0[2])) +
                        ((a & h[1]) ^ (a & h[2]) ^ (h[1] & h[2]));
        // The moves go from h[7] down so that each slot is read before it is replaced.
        h[7] = h[6];
        h[6] = h[5];
        h[5] = e;
        h[4] = h[3] + t1;
        h[3] = h[2];
        h[2] = h[1];
        h[1] = a;
        h[0] = t1 + t2;
    }
    for (int i = 0; i < 8; ++i)
        hash[i] += h[i];
}

}  // namespace nexa::sha
