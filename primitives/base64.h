#pragma once
// Base64 with the standard alphabet "A-Za-z0-9+/" and "=" padding (RFC 4648): the alphabet, the
// tables behind fast decoding, and the encoding of whole groups. Line breaks, leniency and
// streaming are the callers' own rules.

#include <array>
#include <cstddef>
#include <cstdint>

namespace nexa::primitives {

inline constexpr char base64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
inline constexpr uint8_t base64NotInAlphabet = 0x80;

// Character -> its 6-bit value, or base64NotInAlphabet.
inline constexpr std::array<uint8_t, 256> base64Values = [] {
    std::array<uint8_t, 256> table{};
    table.fill(base64NotInAlphabet);
    for (uint8_t i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(base64Alphabet[i])] = i;
    return table;
}();

// Character -> its 6-bit value already shifted to its place in a group of four, or
// base64GroupInvalid, so that a group takes four look-ups.
inline constexpr uint32_t base64GroupInvalid = 0x80000000u;
inline constexpr std::array<std::array<uint32_t, 256>, 4> base64GroupValues = [] {
    std::array<std::array<uint32_t, 256>, 4> tables{};
    for (int place = 0; place < 4; ++place)
        for (int c = 0; c < 256; ++c)
            tables[place][c] = base64Values[c] == base64NotInAlphabet
                                   ? base64GroupInvalid
                                   : uint32_t(base64Values[c]) << (6 * (3 - place));
    return tables;
}();

// The 24 bits of the four characters at text, with base64GroupInvalid set when one of them is
// outside the alphabet.
inline uint32_t base64DecodeGroup(const char* text) {
    return base64GroupValues[0][static_cast<unsigned char>(text[0])] |
           base64GroupValues[1][static_cast<unsigned char>(text[1])] |
           base64GroupValues[2][static_cast<unsigned char>(text[2])] |
           base64GroupValues[3][static_cast<unsigned char>(text[3])];
}

// Encodes `groups` groups of three bytes as four characters each; returns the end of the text.
// Runs on AVX2 where the CPU has it (cpu_features.h), on portable code elsewhere.
char* base64EncodeGroups(const uint8_t* bytes, size_t groups, char* out);
// The last one or two bytes of a message as four characters closed by "=" padding.
char* base64EncodeTail(const uint8_t* bytes, size_t n, char* out);

}  // namespace nexa::primitives
