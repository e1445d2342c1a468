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
