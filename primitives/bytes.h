/*
 * Moves integers to and from byte buffers through memcpy, so a pointer needs no alignment, and
 * reverses the bytes for the big-endian forms only, which presumes a little-endian host.
 */
#pragma once
// Word loads and stores in a fixed byte order, whatever the alignment of the bytes.

#include <cstdint>
#include <cstring>

namespace nexa::primitives {

inline uint32_t load32be(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}

inline uint32_t load32le(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

inline uint64_t load64be(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

inline void store32be(uint8_t* p, uint32_t v) {
    v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}

inline void store32le(uint8_t* p, uint32_t v) {
    std::memcpy(p, &v, 4);
}

inline void store64be(uint8_t* p, uint64_t v) {
    v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}

inline void store64le(uint8_t* p, uint64_t v) {
    std::memcpy(p, &v, 8);
}

inline uint32_t rotl32(uint32_t x, unsigned n) {
    // Masking both counts keeps each shift below 32: n = 0 gives x | x, which is x, where a plain
    // shift by 32 would be undefined.
    return (x << (n & 31)) | (x >> ((32 - n) & 31));
}

inline uint32_t rotr32(uint32_t x, unsigned n) {
    return (x >> (n & 31)) | (x << ((32 - n) & 31));
}

}  // namespace nexa::primitives
