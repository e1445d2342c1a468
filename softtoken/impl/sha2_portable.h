#pragma once
// The portable SHA-2 block loop, shared by SHA-256 (32-bit words, 64 rounds) and SHA-512
// (64-bit words, 80 rounds); the functions struct brings word size, constants and sigmas.

#include <cstddef>
#include <cstdint>

namespace nexa::impl {

template <class F>
void sha2CompressPortable(typename F::Word* state, const uint8_t* blocks, size_t count)
{
    using Word = typename F::Word;
    for (; count != 0; --count, blocks += 16 * sizeof(Word)) {
        Word w[16];
        for (int k = 0; k < 16; ++k)
            w[k] = F::load(blocks + sizeof(Word) * k);
        Word a = state[0], b = state[1], c = state[2], d = state[3];
        Word e = state[4], f = state[5], g = state[6], h = state[7];
#pragma GCC unroll 80
        for (int t = 0; t < F::rounds; ++t) {
            if (t >= 16)
                w[t & 15] += F::sigma1(w[(t + 14) & 15]) + w[(t + 9) & 15] + F::sigma0(w[(t + 1) & 15]);
            Word t1 = h + F::bigSigma1(e) + (g ^ (e & (f ^ g))) + F::K[t] + w[t & 15];
            Word t2 = F::bigSigma0(a) + ((a & b) | (c & (a | b)));
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

} // namespace nexa::impl
