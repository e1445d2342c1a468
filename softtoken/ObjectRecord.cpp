/*
 * Turns numbers, flags and byte runs into a record and back. Writes go through reserve() and reads
 * through take(), which do the bounds checks and move the position, so the typed methods only test
 * for a null pointer. The record holds no field names or tags: fields must be read in the order
 * and widths they were written. Failure is sticky in both classes, so a caller can run a whole
 * sequence and check once at the end.
 */
#include "ObjectRecord.h"

#include "primitives/bytes.h"

#include <cstring>

namespace nexa {

unsigned char* ObjectRecordWriter::reserve(size_t n) {
    size_t at = pos;
    // Advances even without an area or after an overflow, so position() tells the length the whole
    // record needs.
    pos += n;
    if (area == nullptr)
        return nullptr;
    // The order of tests keeps capacity - at from wrapping. With capacity 10 and at 8, n = 4 fails
    // because 4 > 2.
    if (overflow || at > capacity || n > capacity - at) {
        overflow = true;
        return nullptr;
    }
    return area + at;
}

void ObjectRecordWriter::flag(uint8_t value) {
    if (unsigned char* p = reserve(1))
        *p = value;
}

void ObjectRecordWriter::be32(uint32_t value) {
    if (unsigned char* p = reserve(4))
        primitives::store32be(p, value);
}

void ObjectRecordWriter::be64(uint64_t value) {
    if (unsigned char* p = reserve(8))
        primitives::store64be(p, value);
}

void ObjectRecordWriter::le32(uint32_t value) {
    if (unsigned char* p = reserve(4))
        primitives::store32le(p, value);
}

void ObjectRecordWriter::le64(uint64_t value) {
    if (unsigned char* p = reserve(8))
        primitives::store64le(p, value);
}

void ObjectRecordWriter::raw(const unsigned char* bytes, size_t n) {
    unsigned char* p = reserve(n);
    if (p != nullptr && n != 0)
        std::memcpy(p, bytes, n);
}

const unsigned char* ObjectRecordReader::take(uint64_t n) {
    // n is compared in 64 bits before it is narrowed to size_t. A refused read leaves pos where it
    // was.
    if (bad || n > length - pos) {
        bad = true;
        return nullptr;
    }
    const unsigned char* p = area + pos;
    pos += static_cast<size_t>(n);
    return p;
}

uint8_t ObjectRecordReader::flag() {
    const unsigned char* p = take(1);
    return p ? *p : 0;
}

uint32_t ObjectRecordReader::be32() {
    const unsigned char* p = take(4);
    return p ? primitives::load32be(p) : 0;
}

uint64_t ObjectRecordReader::be64() {
    const unsigned char* p = take(8);
    return p ? primitives::load64be(p) : 0;
}

uint32_t ObjectRecordReader::le32() {
    const unsigned char* p = take(4);
    return p ? primitives::load32le(p) : 0;
}

uint64_t ObjectRecordReader::le64() {
    const unsigned char* p = take(8);
    uint64_t v = 0;
    if (p != nullptr)
        std::memcpy(&v, p, 8);
    return v;
}

// A failed read clears out, so the caller gets zeros and not its old contents.
void ObjectRecordReader::raw(unsigned char* out, size_t n) {
    const unsigned char* p = take(n);
    if (p != nullptr && n != 0)
        std::memcpy(out, p, n);
    else if (n != 0)
        std::memset(out, 0, n);
}

SecretBytes ObjectRecordReader::bytes(uint64_t n) {
    const unsigned char* p = take(n);
    if (p == nullptr || n == 0)
        return {};
    return SecretBytes(p, p + n);
}

}  // namespace nexa
