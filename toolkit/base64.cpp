// Base64 encoding and the lenient and strict decoders.
#include "base64.h"

#include "primitives/base64.h"

#include <cstring>
#include <memory>

namespace {

using nexa::primitives::base64DecodeGroup;
using nexa::primitives::base64GroupInvalid;
using nexa::primitives::base64NotInAlphabet;
using nexa::primitives::base64Values;

inline bool inAlphabet(char c) {
    return base64Values[(unsigned char)c] != base64NotInAlphabet;
}

uint64_t countAlphabet(const char* text, uint32_t n) {
    uint64_t count = 0;
    for (uint32_t i = 0; i < n; ++i)
        count += inAlphabet(text[i]);
    return count;
}

// Bytes that a characters of the alphabet decode to; a lone sixth bit group adds none.
uint64_t decodedSize(uint64_t a) {
    uint64_t size = (a / 4) * 3;
    if (a % 4 == 3)
        size += 2;
    else if (a % 4 == 2)
        size += 1;
    return size;
}

}  // namespace

char* base64Encode(const unsigned char* bytes, uint32_t n) {
    if (!bytes)
        return nullptr;
    size_t textLength = 4 * ((size_t(n) + 2) / 3);
    auto* out = new char[textLength + 2];
    char* o = nexa::primitives::base64EncodeGroups(bytes, n / 3, out);
    if (n % 3 != 0)
        o = nexa::primitives::base64EncodeTail(bytes + n - n % 3, n % 3, o);
    o[0] = o[1] = '\0';
    return out;
}

unsigned char* base64Decode(const char* text, uint32_t n, uint32_t* outLength) {
    if (!text || !outLength || n == 0)
        return nullptr;
    // One pass: n characters carry at most 6n bits.
    std::unique_ptr<unsigned char[]> out(new unsigned char[uint64_t(n) * 3 / 4]);
    unsigned char* o = out.get();
    uint64_t alphabetCount = 0;
    uint32_t acc = 0;
    int bits = 0;
    for (uint32_t i = 0; i < n;) {
        // Whole groups of four alphabet characters go in one step.
        if (bits == 0 && i + 4 <= n) {
            uint32_t v = base64DecodeGroup(text + i);
            if (!(v & base64GroupInvalid)) {
                o[0] = (unsigned char)(v >> 16);
                o[1] = (unsigned char)(v >> 8);
                o[2] = (unsigned char)v;
                o += 3;
                i += 4;
                alphabetCount += 4;
                continue;
            }
        }
        unsigned d = base64Values[(unsigned char)text[i++]];
        if (d == base64NotInAlphabet)
            continue;
        ++alphabetCount;
        acc = (acc << 6) | d;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            *o++ = (unsigned char)(acc >> bits);
            acc &= (1u << bits) - 1;
        }
    }
    uint64_t expected = decodedSize(alphabetCount);
    *outLength = uint32_t(expected);
    if (expected == 0 || uint64_t(o - out.get()) != expected)
        return nullptr;
    return out.release();
}

unsigned char* base64DecodeText(const char* text, uint32_t* outLength) {
    if (!text)
        return nullptr;
    return base64Decode(text, uint32_t(std::strlen(text)), outLength);
}

bool base64DecodeInPlace(const char* src, unsigned char* dst, uint32_t* length) {
    if (!src || !dst || !length)
        return false;
    const uint32_t n = *length;
    const uint64_t expected = decodedSize(countAlphabet(src, n));
    *length = uint32_t(expected);
    if (expected == 0)
        return false;
    // Writing never overtakes reading (three bytes per four characters), so dst may be src.
    uint64_t written = 0;
    uint32_t acc = 0;
    int bits = 0;
    int q = 0;  // characters of the current group
    for (uint32_t i = 0; i < n; ++i) {
        char c = src[i];
        unsigned d = base64Values[(unsigned char)c];
        if (d != base64NotInAlphabet) {
            acc = (acc << 6) | d;
            bits += 6;
            if (bits >= 8) {
                bits -= 8;
                dst[written++] = (unsigned char)(acc >> bits);
                acc &= (1u << bits) - 1;
            }
            q = (q + 1) % 4;
        } else if (c == '=') {
            // Padding may only follow two or three characters of a group: "xx==" or "xxx=".
            if (q < 2 || (q == 2 && (i + 1 >= n || src[i + 1] != '='))) {
                *length = 0;
                return false;
            }
            if (++q == 4) {
                q = 0;
                acc = 0;
                bits = 0;
            }
        }
    }
    if (q != 0 || written != expected) {
        *length = 0;
        return false;
    }
    return true;
}
