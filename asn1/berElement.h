// Measuring a whole BER element without knowing its syntax, for values kept as received bytes.
#pragma once

#include <cstdint>

class Buffer;

// The size of the element at the read position: header and content, an indefinite content up to
// and with its end-of-contents octets (nested ones included), tags of any number. 1 when all of it
// lies within the written data; the position does not move.
int measureBerElement(Buffer* b, uint32_t* span);
