// Random bytes of the bindings, all from the kernel's generator (getrandom(2)).
#pragma once

#include <stddef.h>

namespace nexa::lua {

// Fills out with length random bytes.
void RandomBytes(unsigned char* out, size_t length);
// Fills out with bytes spread evenly over 0..254: a 255 is drawn again.
void RandomBytesBelow255(unsigned char* out, size_t length);

}  // namespace nexa::lua
