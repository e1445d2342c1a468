// Expands arbitrary bytes as LZW into an area whose size the first byte picks, then compresses the
// input and expands it back. Nothing may be read or written outside the arrays, whatever the
// codes say, and the round trip must give the input.
#include "LZW.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

void check(bool condition) {
    if (!condition)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    LZW lzw;
    const size_t capacity = size ? size_t(data[0]) * 64 : 0;
    std::vector<unsigned char> area(capacity);
    uint64_t length = capacity;
    const int result = lzw.expandMemory(area.data(), &length, data, size);
    check((result == 0 || result == -1) && length <= capacity);

    std::vector<unsigned char> packed(2 * size + 16);
    uint64_t packedLength = packed.size();
    check(lzw.compressMemory(packed.data(), &packedLength, data, size) == 0);
    std::vector<unsigned char> back(size);
    uint64_t backLength = size;
    check(lzw.expandMemory(back.data(), &backLength, packed.data(), packedLength) == 0);
    check(backLength == size && (size == 0 || std::memcmp(back.data(), data, size) == 0));
    return 0;
}
