// Byte strings carried as BIT STRINGs of whole bytes (unique identifiers, object digests): written
// with 0 unused bits; an absent one is left out when optional and written as NULL otherwise. The
// unused-bit count read is dropped.
#pragma once

#include <cstdint>

class Buffer;
class OwnedBytes;

uint32_t bitBytesLength(Buffer* b, const OwnedBytes& bits, bool optional);
void writeBitBytes(Buffer* b, const OwnedBytes& bits, bool optional);
// A BIT STRING (or NULL for none) into bits, replacing what they held; 1 or 0.
int readBitBytes(Buffer* b, OwnedBytes* bits);
