// BIT STRINGs of named bits (reason flags, failure information), held as their octets, first
// octet first. They are written with the number of trailing zero bits of the last octet as the
// unused-bit count (0 when that octet is 0), so a value holding no bit is 03 01 00 under its tag.
#pragma once

#include <cstdint>

class Buffer;
class OwnedBytes;

unsigned char trailingZeroBits(const unsigned char* bytes, uint32_t n);
uint32_t namedBitsLength(Buffer* b, unsigned char tag, uint32_t n);
void writeNamedBits(Buffer* b, unsigned char tag, const unsigned char* bytes, uint32_t n);
// A definite BIT STRING under the tag whose content lies within the data, the unused bits of the
// last octet masked; an empty one is an empty array and must have no unused bit. 1 or 0.
int readNamedBits(Buffer* b, unsigned char tag, OwnedBytes* bits, unsigned char* unusedBits);
