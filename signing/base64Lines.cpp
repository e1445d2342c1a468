/*
 * Turns bytes into base64 text cut into lines, and such text back into bytes.
 */
#include "base64Lines.h"

#include "base64.h"

#include <cstdint>
#include <memory>

namespace {
constexpr size_t lineLength = 64;
}

std::string base64Lines(const unsigned char* bytes, size_t n) {
    std::string lines;
    // Base64 text is about 4/3 of its input, so this bound keeps the text's length within 32 bits
    // as well.
    if (n == 0 || n > UINT32_MAX / 2)
        return lines;
    std::unique_ptr<char[]> text(base64Encode(bytes, uint32_t(n)));
    const std::string_view all(text.get());
    lines.reserve(all.size() + all.size() / lineLength + 1);
    // For example, 100 bytes encode to 136 characters and give lines of 64, 64 and 8.
    for (size_t at = 0; at < all.size(); at += lineLength) {
        lines.append(all.substr(at, lineLength));
        lines.push_back('\n');
    }
    return lines;
}

bool base64FromLines(const unsigned char* text, size_t n, std::vector<unsigned char>* bytes) {
    bytes->clear();
    if (n == 0)
        return true;
    if (n > UINT32_MAX)
        return false;
    uint32_t length = uint32_t(n);
    // Room for three bytes per four characters, plus one group for a remainder; the decoder then
    // reports the real count in length.
    bytes->resize(n / 4 * 3 + 3);
    if (!base64DecodeInPlace(reinterpret_cast<const char*>(text), bytes->data(), &length))
        return false;
    bytes->resize(length);
    return true;
}
