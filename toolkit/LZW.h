// LZW with codes of 9 to 12 bits: 0-255 single bytes, 256 clear, 257 end, 258 the first assigned
// code. Codes are packed most significant bit first. The width grows one code before the next code
// would need it (the PDF LZWDecode default, EarlyChange 1), and the compressor writes a clear code
// when 4096 codes are assigned.
//
// The expander refuses a first code after a clear that is no single byte and a code beyond the
// next one to be assigned (-1, with the bytes so far written); an input that ends inside a code
// ends the expansion there, successfully. No memory is allocated while working.
#pragma once

#include "Compressor.h"

#include <cstdint>

class LZW : public Compressor {
public:
    LZW() = default;
    ~LZW() override;

protected:
    int compress() override;
    int expand() override;

private:
    // Places of the compressor's table: two for each code, so that a search seldom meets
    // another pair before it finds its own or an empty place.
    static constexpr int tableBits = 14;
    static constexpr int tableSize = 1 << tableBits;
    static constexpr int codeCount = 4096;
    static constexpr int stackSize = 5022;

    // Codes from 258 again, 9 bits wide.
    void resetTable();
    // The word of the pair (prefix code << 8 | character) in the compressor's table, and its
    // place; or 0 and the empty place where the pair belongs.
    uint32_t findChildNode(uint32_t pair, uint32_t* place) const;
    // Stacks the characters of the code, last first, from decodeStack[start]; the index after
    // its first character, or -1 when the chain does not fit the stack.
    int decodeString(int start, int code);
    // Widens the codes once nextCode reaches the limit.
    void growWidth();
    // The compression of the bytes nextByte() gives until it gives -1.
    template <class NextByte>
    void compressBytes(NextByte nextByte);

    // The compressor's table, found by a multiplicative hash and linear probing: each pair
    // (prefix << 8 | character) with its code in the low 12 bits, 0 for an empty place (no pair
    // has a code below 258). One word a place keeps the table within the first-level cache.
    uint32_t pairs[tableSize];
    // The expander's table, by code: the prefix code and the last character.
    uint16_t prefixes[codeCount];
    unsigned char characters[codeCount];
    unsigned char decodeStack[stackSize];
    uint16_t nextCode = 258;
    int codeWidth = 9;
    uint16_t widthLimit = 511;
};
