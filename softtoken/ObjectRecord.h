#pragma once
// The byte record a token object is stored as: big-endian and little-endian numbers, flags and
// length-prefixed byte arrays, written and read at size_t positions that never pass the end of
// the area. A writer without an area only counts, which gives the record length.

#include "SecretBytes.h"

#include <cstddef>
#include <cstdint>

namespace nexa {

class ObjectRecordWriter {
public:
    // Counts only.
    ObjectRecordWriter() = default;
    ObjectRecordWriter(unsigned char* area, size_t capacity) : area(area), capacity(capacity) {}

    void flag(uint8_t value);
    void be32(uint32_t value);
    void be64(uint64_t value);
    void le32(uint32_t value);
    void le64(uint64_t value);
    void raw(const unsigned char* bytes, size_t n);

    size_t position() const { return pos; }
    // True when a write did not fit; nothing is written past the area.
    bool overflowed() const { return overflow; }

private:
    unsigned char* reserve(size_t n);

    unsigned char* area = nullptr;
    size_t capacity = 0;
    size_t pos = 0;
    bool overflow = false;
};

class ObjectRecordReader {
public:
    ObjectRecordReader(const unsigned char* area, size_t length) : area(area), length(length) {}

    // Each read past the end yields zero and marks the record damaged.
    uint8_t flag();
    uint32_t be32();
    uint64_t be64();
    uint32_t le32();
    uint64_t le64();
    // n bytes into out.
    void raw(unsigned char* out, size_t n);
    // n bytes as an array; nothing read (and damage) when fewer remain.
    SecretBytes bytes(uint64_t n);

    size_t position() const { return pos; }
    bool damaged() const { return bad; }

private:
    const unsigned char* take(uint64_t n);

    const unsigned char* area;
    size_t length;
    size_t pos = 0;
    bool bad = false;
};

}  // namespace nexa
