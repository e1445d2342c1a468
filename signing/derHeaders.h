// DER headers read at offsets of an envelope that may be far larger than memory should hold, and
// written with lengths of any size: what splicing an element into an envelope needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct DerHeader {
    uint64_t start = 0;  // offset of the tag
    unsigned char tag = 0;
    uint64_t length = 0;  // content length; 0 for the indefinite form
    uint32_t size = 0;    // tag and length octets
    bool definite = true;

    uint64_t contentStart() const { return start + size; }
    uint64_t end() const { return start + size + length; }
};

// The header in bytes[0..n) (which stand at offset in the whole); false when it is cut short, has
// a tag of more than one byte, or a length of more than eight octets.
bool parseDerHeader(const unsigned char* bytes, size_t n, uint64_t offset, DerHeader* header);

// The octets of a definite header.
std::vector<unsigned char> derHeaderBytes(unsigned char tag, uint64_t length);
inline uint64_t derHeaderSize(unsigned char tag, uint64_t length) {
    return derHeaderBytes(tag, length).size();
}
