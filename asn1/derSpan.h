// Bounds helpers of the PKI decoders, over the toolkit's readElementHeader and bytesLeft: whole
// elements are measured and copied only when they lie within the written data, and the end of an
// indefinite list is read only from written bytes.
#pragma once

#include "derElement.h"

#include <cstdint>

class Buffer;

// The definite element at the position: its tag and whole size (header, with any zero bytes the
// header reader skips, and content). 1 when header and content lie within the written data; the
// position does not move.
int peekElement(Buffer* b, unsigned char* tag, uint32_t* span);

// The length field of the SEQUENCE header at the position, which does not move; 0 when there is
// no SEQUENCE header there.
uint32_t peekSequenceLength(Buffer* b);

// Reads an INTEGER of at most 4 content bytes under the tag when the next element before end
// carries that tag; 1 also when it does not (the value is left alone).
int readOptionalInteger(Buffer* b, uint32_t end, unsigned char tag, int32_t* value);
