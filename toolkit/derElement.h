// Helpers of the value decoders for the bounds of constructed elements: every inner element must
// lie within its SEQUENCE or BIT STRING, and a structure whose components are all known must be
// used up exactly, so that a damaged length never lets one element take bytes of the next.
#pragma once

#include <cstdint>

class Buffer;
class OwnedBytes;

// Bytes a codec reader may still consume from the read position.
uint32_t bytesLeft(const Buffer* b);

// Reads the header of a definite-length element with the given tag whose content lies wholly
// within the data; end receives the position just after the content. 1 or 0.
int readElementHeader(Buffer* b, unsigned char tag, uint32_t* end);

// 1 when the next written byte is 0: the end-of-contents of an indefinite value.
int atEndOfContents(const Buffer* b);

// Reads 00 00 from written bytes; 1 or 0.
int readEndOfContentsWithin(Buffer* b);

// Reads an OCTET STRING (primitive, constructed, or NULL for none) into out, replacing what it
// held; 1 when it was read and ends within end.
int readOctetStringWithin(Buffer* b, uint32_t end, OwnedBytes* out);
