#include "primitives/base64.h"

#include <cstring>

namespace nexa::primitives {

namespace {

// 12 bits -> their two characters, so that three bytes take two look-ups.
constexpr auto pairTable = [] {
    std::array<std::array<char, 2>, 4096> table{};
    for (unsigned v = 0; v < 4096; ++v)
        table[v] = {base64Alphabet[v >> 6], base64Alphabet[v & 63]};
    return table;
}();

}  // namespace

char* base64EncodeGroups(const uint8_t* bytes, size_t groups, char* out) {
    for (; groups != 0; --groups, bytes += 3, out += 4) {
        uint32_t v = (uint32_t(bytes[0]) << 16) | (uint32_t(bytes[1]) << 8) | bytes[2];
        std::memcpy(out, pairTable[v >> 12].data(), 2);
        std::memcpy(out + 2, pairTable[v & 0xFFF].data(), 2);
    }
    return out;
}

char* base64EncodeTail(const uint8_t* bytes, size_t n, char* out) {
    uint32_t v = uint32_t(bytes[0]) << 16;
    if (n > 1)
        v |= uint32_t(bytes[1]) << 8;
    out[0] = base64Alphabet[v >> 18];
    out[1] = base64Alphabet[(v >> 12) & 63];
    out[2] = n > 1 ? base64Alphabet[(v >> 6) & 63] : '=';
    out[3] = '=';
    return out + 4;
}

}  // namespace nexa::primitives
