// Texts of the PKI types: owned copies, texts handed out in areas of a fixed size, and ASCII case
// folding (names and keys compare without regard to the locale). Every new text is allocated with
// new[] and released by the caller with delete[].
#pragma once

#include <cstddef>
#include <memory>
#include <string>

class ISO10646;

// A new copy of the text; null for null.
char* newTextCopy(const char* text);

inline std::unique_ptr<char[]> textCopy(const char* text) {
    return std::unique_ptr<char[]>(newTextCopy(text));
}

// A new area of capacity bytes holding the text, cut when longer than capacity - 1 bytes at the
// last UTF-8 character boundary that fits, and a NUL.
char* newCappedText(const std::string& text, size_t capacity);

unsigned char asciiLower(unsigned char c);
// 1 when both texts are equal ignoring the case of ASCII letters.
bool equalsNoCase(const char* a, const char* b);

// A new empty string object of the tag: UTF8 (12), ISO10646 (28) or Unicode (30); null for
// any other tag.
ISO10646* newStringObject(unsigned char tag);

// The content of a new text, which is deleted; empty for null.
std::string takeText(char* text);
