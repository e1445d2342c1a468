// Strict UTF-8 (RFC 3629) reading, one character at a time: no overlong forms, no surrogates,
// nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <cstdint>

// Reads the character at s (NUL-terminated text): its number in c and its byte count as the
// result; 0 when the bytes there are not a valid UTF-8 character (or s is at the NUL).
size_t readUtf8Character(const unsigned char* s, uint32_t* c);
