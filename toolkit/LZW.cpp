#include "LZW.h"

namespace {

constexpr unsigned clearCode = 256;
constexpr unsigned endCode = 257;
constexpr unsigned firstCode = 258;
constexpr unsigned codeLimit = 4096;
constexpr int maxWidth = 12;

}  // namespace

LZW::~LZW() = default;

void LZW::resetTable() {
    for (Entry& entry : codeTable)
        entry.code = -1;
    nextCode = firstCode;
    codeWidth = 9;
    widthLimit = 511;
}

int LZW::findChildNode(int prefix, int character) const {
    int h = prefix ^ (character << 4);
    const int step = h == 0 ? 1 : tableSize - h;
    for (;;) {
        const Entry& entry = codeTable[h];
        if (entry.code == -1 || (entry.prefix == prefix && entry.character == character))
            return h;
        h -= step;
        if (h < 0)
            h += tableSize;
    }
}

void LZW::growWidth() {
    ++codeWidth;
    widthLimit = uint16_t(2 * widthLimit + 1);
}

int LZW::compress() {
    resetTable();
    putBits(clearCode, codeWidth);
    int s = getByte();
    if (s < 0) {
        s = endCode;
    } else {
        for (int c; (c = getByte()) >= 0 && !outputLost();) {
            const int h = findChildNode(s, c);
            if (codeTable[h].code != -1) {
                s = codeTable[h].code;
                continue;
            }
            codeTable[h] = Entry{nextCode++, s, c};
            putBits(unsigned(s), codeWidth);
            if (nextCode >= codeLimit) {
                putBits(clearCode, codeWidth);
                resetTable();
            } else if (nextCode > widthLimit) {
                growWidth();
            }
            s = c;
        }
    }
    putBits(unsigned(s), codeWidth);
    // The expander defines an entry for that last code too, and may widen before the end code.
    if (nextCode == widthLimit && codeWidth < maxWidth)
        growWidth();
    putBits(endCode, codeWidth);
    flushOutput();
    return 0;
}

int LZW::decodeString(int start, int code) {
    int i = start;
    while (code >= int(firstCode)) {
        if (i >= stackSize - 1)
            return -1;
        decodeStack[i++] = static_cast<unsigned char>(codeTable[code].character);
        code = codeTable[code].prefix;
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
                codeTable[nextCode] = Entry{int(nextCode), int(a), ch};
                ++nextCode;
                if (codeWidth < maxWidth && nextCode == widthLimit)
                    growWidth();
            }
            a = b;
        }
    }
    return 0;
}
