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
    static constexpr int tableSize = 5021;  // prime, above the 4096 codes
    static constexpr int stackSize = 5022;

    // {code, prefix, character}: found by hashing the pair when compressing (code -1 when empty),
    // by code number when expanding.
    struct Entry {
        int code;
        int prefix;
        int character;
    };

    void resetTable();
    // The entry holding the pair, or the empty entry where it belongs.
    int findChildNode(int prefix, int character) const;
    // Stacks the characters of the code, last first, from decodeStack[start]; the index after
    // its first character, or -1 when the chain does not fit the stack.
    int decodeString(int start, int code);
    // Widens the codes once nextCode reaches the limit.
    void growWidth();

    Entry codeTable[tableSize];
    unsigned char decodeStack[stackSize];
    uint16_t nextCode = 258;
    int codeWidth = 9;
    uint16_t widthLimit = 511;
};
