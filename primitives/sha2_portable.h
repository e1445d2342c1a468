#pragma once
// The SHA-2 rounds and the portable block loop, shared by SHA-256 (32-bit words, 64 rounds) and
// SHA-512 (64-bit words, 80 rounds); the functions struct brings word size, constants and sigmas.

#include "primitives/bytes.h"

#include <bit>
#include <cstddef>
#include <cstdint>

namespace nexa::primitives {

// The rotation (and, last in the small sigmas, shift) amounts of the four sigma functions.
struct Sha2Amounts {
    int bigSigma0[3], bigSigma1[3], sigma0[3], sigma1[3];
};

// The functions of one family: the same formulas over its word size and amounts (FIPS 180-4
// sections 4.1.2 and 4.1.3), with its round count and constants.
template <class W, int Rounds, const W* RoundConstants, Sha2Amounts A>
struct Sha2Functions {
    using Word = W;
    static constexpr int rounds = Rounds;
    static constexpr const W* K = RoundConstants;
    static W load(const uint8_t* p) {
        if constexpr (sizeof(W) == 8)
            return load64be(p);
        else
            return load32be(p);
    }
    static W bigSigma0(W x) {
        return std::rotr(x, A.bigSigma0[0]) ^ std::rotr(x, A.bigSigma0[1]) ^
               std::rotr(x, A.bigSigma0[2]);
    }
    static W bigSigma1(W x) {
        return std::rotr(x, A.bigSigma1[0]) ^ std::rotr(x, A.bigSigma1[1]) ^
               std::rotr(x, A.bigSigma1[2]);
    }
    static W sigma0(W x) {
        return std::rotr(x, A.sigma0[0]) ^ std::rotr(x, A.sigma0[1]) ^ (x >> A.sigma0[2]);
    }
    static W sigma1(W x) {
        return std::rotr(x, A.sigma1[0]) ^ std::rotr(x, A.sigma1[1]) ^ (x >> A.sigma1[2]);
    }
};

// The working variables of one block.
template <class F>
struct Sha2Rounds {
    using Word = typename F::Word;

    explicit Sha2Rounds(const Word* s)
        : a(s[0]), b(s[1]), c(s[2]), d(s[3]), e(s[4]), f(s[5]), g(s[6]), h(s[7]), bc(s[1] ^ s[2]) {}

    // One round, given W[t] + K[t].
    void round(Word wk) {
        Word t1 = h + wk + (g ^ (e & (f ^ g))) + F::bigSigma1(e);
        // Maj(a, b, c) = b ^ ((a ^ b) & (b ^ c)); a ^ b is the next round's b ^ c.
        Word ab = a ^ b;
        Word t2 = F::bigSigma0(a) + (b ^ (ab & bc));
        bc = ab;
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }

    void addTo(Word* s) const {
        s[0] += a;
        s[1] += b;
        s[2] += c;
        s[3] += d;
        s[4] += e;
        s[5] += f;
        s[6] += g;
        s[7] += h;
    }

    Word a, b, c, d, e, f, g, h, bc;
};

template <class F>
void sha2CompressPortable(typename F::Word* state, const uint8_t* blocks, size_t count) {
    using Word = typename F::Word;
    for (; count != 0; --count, blocks += 16 * sizeof(Word)) {
        Word w[16];
        for (int k = 0; k < 16; ++k)
            w[k] = F::load(blocks + sizeof(Word) * k);
        Sha2Rounds<F> v(state);
#pragma GCC unroll 80
        for (int t = 0; t < F::rounds; ++t) {
            if (t >= 16)
                w[t & 15] +=
                    F::sigma1(w[(t + 14) & 15]) + w[(t + 9) & 15] + F::sigma0(w[(t + 1) & 15]);
            v.round(w[t & 15] + F::K[t]);
        }
        v.addTo(state);
    }
}

}  // namespace nexa::primitives
