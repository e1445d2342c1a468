/*
 * Finds the data by walking over the padding, after k has been checked for the shortest block.
 */
#include "impl/pkcs1.h"

namespace nexa::impl {

std::optional<size_t> pkcs1DataOffset(const unsigned char* block, size_t k, uint8_t blockType) {
    constexpr size_t minimumPadding = 8;
    if (block == nullptr || k < minimumPadding + 3 || block[0] != 0x00 || block[1] != blockType)
        return std::nullopt;
    size_t i = 2;
    if (blockType == 1) {
        while (i < k && block[i] == 0xff)
            ++i;
    } else {
        while (i < k && block[i] != 0x00)
            ++i;
    }
    // With k = 12 and eight padding bytes, i stops at 10 and the data starts at 11.
    if (i == k || block[i] != 0x00 || i - 2 < minimumPadding)
        return std::nullopt;
    return i + 1;
}

}  // namespace nexa::impl
