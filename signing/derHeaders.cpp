/*
 * Converts between DER header octets and their tag and length, without touching the content.
 */
#include "derHeaders.h"

bool parseDerHeader(const unsigned char* bytes, size_t n, uint64_t offset, DerHeader* header) {
    // Five low bits all set announce a tag of several bytes.
    if (n < 2 || (bytes[0] & 0x1F) == 0x1F)
        return false;
    header->start = offset;
    header->tag = bytes[0];
    const unsigned char first = bytes[1];
    header->definite = first != 0x80;
    header->length = 0;
    if (first < 0x80 || first == 0x80) {
        header->length = first == 0x80 ? 0 : first;
        header->size = 2;
        return true;
    }
    const size_t octets = first & 0x7F;
    // Eight octets are what uint64_t can hold. The octets 82 01 00 after the tag give length 256
    // and size 4.
    if (octets > 8 || n < 2 + octets)
        return false;
    for (size_t i = 0; i < octets; ++i)
        header->length = header->length << 8 | bytes[2 + i];
    header->size = uint32_t(2 + octets);
    return true;
}

std::vector<unsigned char> derHeaderBytes(unsigned char tag, uint64_t length) {
    std::vector<unsigned char> header = {tag};
    if (length < 0x80) {
        header.push_back((unsigned char)length);
        return header;
    }
    unsigned char octets[8];
    size_t n = 0;
    // Octets are collected lowest first and appended in reverse: 300 gives 2C 01, written as 82 01
    // 2C.
    for (uint64_t rest = length; rest; rest >>= 8)
        octets[n++] = (unsigned char)rest;
    header.push_back((unsigned char)(0x80 | n));
    while (n)
        header.push_back(octets[--n]);
    return header;
}
