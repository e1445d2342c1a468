#include "LZW.h"

#include <algorithm>
#include <iterator>

namespace {

constexpr unsigned clearCode = 256;
constexpr unsigned endCode = 257;
constexpr unsigned firstCode = 258;
constexpr unsigned codeLimit = 4096;
constexpr int maxWidth = 12;

}  // namespace

LZW::~LZW() = default;

void LZW::resetTable() {
    nextCode = firstCode;
    codeWidth = 9;
    widthLimit = 511;
}

inline uint32_t LZW::findChildNode(uint32_t pair, uint32_t* place) const {
    uint32_t h = (pair * 0x9E3779B1u) >> (32 - tableBits);
    uint32_t word = pairs[h];
    // Most searches end here, at their first place.
    if (word >> 12 == pair && word) [[likely]] {
        *place = h;
        return word;
    }
    while (word && word >> 12 != pair) {
        h = (h + 1) & (tableSize - 1);
        word = pairs[h];
    }
    *place = h;
    return word;
}

void LZW::growWidth() {
    ++codeWidth;
    widthLimit = uint16_t(2 * widthLimit + 1);
}

// The loop's state stays in locals, and the codes gather in a block before they go out: every
// byte written through the members could otherwise be taken to change them, and they would be
// read again for each input byte.
template <class NextByte>
void LZW::compressBytes(NextByte nextByte) {
    unsigned char block[1024];
    size_t blockLength = 0;
    uint64_t bits = 0;  // the bits not yet in the block, in the low end
    int bitCount = 0;
    int width = 9;
    unsigned limit = 511;
    unsigned next = firstCode;
    // Most significant bit first.
    auto put = [&](unsigned code) {
        bits = bits << width | code;
        bitCount += width;
        while (bitCount >= 8) {
            bitCount -= 8;
            block[blockLength++] = static_cast<unsigned char>(bits >> bitCount);
        }
    };
    auto restart = [&] {
        std::fill(std::begin(pairs), std::end(pairs), 0);
        width = 9;
        limit = 511;
        next = firstCode;
    };

    restart();
    put(clearCode);
    int s = nextByte();
    if (s < 0) {
        s = endCode;
    } else {
        for (int c; (c = nextByte()) >= 0;) {
            const uint32_t pair = uint32_t(s) << 8 | uint32_t(c);
            uint32_t h;
            if (const uint32_t word = findChildNode(pair, &h)) {
                s = int(word & 0xfff);
                continue;
            }
            pairs[h] = pair << 12 | next++;
            put(unsigned(s));
            if (next >= codeLimit) {
                put(clearCode);
                restart();
            } else if (next > limit) {
                ++width;
                limit = 2 * limit + 1;
            }
            s = c;
            // Room for the codes of one more byte, four bytes at the most.
            if (blockLength > sizeof block - 4) {
                putBytes(block, blockLength);
                blockLength = 0;
                if (outputLost())
                    return;
            }
        }
    }
    put(unsigned(s));
    // The expander defines an entry for that last code too, and may widen before the end code.
    if (next == limit && width < maxWidth)
        ++width;
    put(endCode);
    if (bitCount)
        block[blockLength++] = static_cast<unsigned char>(bits << (8 - bitCount));
    putBytes(block, blockLength);
}

int LZW::compress() {
    uint64_t length;
    if (const unsigned char* input = takeMemoryInput(&length)) {
        compressBytes(
            [input, end = input + length]() mutable { return input < end ? int(*input++) : -1; });
    } else {
        compressBytes([this] { return getByte(); });
    }
    return 0;
}

int LZW::decodeString(int start, int code) {
    int i = start;
    while (code >= int(firstCode)) {
        if (i >= stackSize - 1)
            return -1;
        decodeStack[i++] = characters[code];
        code = prefixes[code];
    }
    decodeStack[i++] = static_cast<unsigned char>(code);
    return i;
}

int LZW::expand() {
    unsigned a = clearCode;
    while (a == clearCode) {
        resetTable();
        do {
            if (!getBits(codeWidth, &a))
                return 0;
        } while (a == clearCode);
        if (a == endCode)
            return 0;
        if (a > 255)
            return -1;
        putByte(static_cast<unsigned char>(a));
        int ch = int(a);

        unsigned b;
        while (getBits(codeWidth, &b) && !outputLost()) {
            if (b == clearCode) {
                a = clearCode;
                break;
            }
            if (b == endCode)
                return 0;
            int n;
            if (b < nextCode) {
                n = decodeString(0, int(b));
            } else if (b == nextCode) {
                decodeStack[0] = static_cast<unsigned char>(ch);
                n = decodeString(1, int(a));
            } else {
                return -1;
            }
            if (n < 0)
                return -1;
            putReversed(decodeStack, n);
            ch = decodeStack[n - 1];
            if (nextCode < codeLimit) {
                prefixes[nextCode] = uint16_t(a);
                characters[nextCode] = static_cast<unsigned char>(ch);
                ++nextCode;
                if (codeWidth < maxWidth && nextCode == widthLimit)
                    growWidth();
            }
            a = b;
        }
    }
    return 0;
}
