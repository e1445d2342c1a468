// Base64 with the standard alphabet "A-Za-z0-9+/" and "=" padding.
// Arrays and texts returned by these functions are new[] arrays that the caller releases with
// delete[].
#pragma once

#include <cstdint>

// NUL-terminated text of 4 * ceil(n / 3) characters without line breaks; the array holds two NUL
// bytes after the text. n = 0 gives the empty text, null bytes give null.
char* base64Encode(const unsigned char* bytes, uint32_t n);

// Lenient decoding of n characters: every byte outside the alphabet (line ends, blanks, "=") is
// skipped. Sets *outLength to the decoded size and returns the bytes; null (with *outLength
// untouched) for null arguments or n = 0, and null when no byte decodes.
unsigned char* base64Decode(const char* text, uint32_t n, uint32_t* outLength);

// base64Decode over the whole NUL-terminated text.
unsigned char* base64DecodeText(const char* text, uint32_t* outLength);

// Strict decoding of the *length characters at src into dst, which has room for 3 * *length / 4
// bytes and may be src itself. Padding must close a group correctly ("xx==" or "xxx="), and the
// groups must be complete; other bytes outside the alphabet are skipped. On success *length is the
// decoded size; on a failure it is 0.
bool base64DecodeInPlace(const char* src, unsigned char* dst, uint32_t* length);
