// Texts of the PKI types: owned copies, texts handed out in areas of a fixed size, and ASCII case
// folding (names and keys compare without regard to the locale). Every new text is allocated with
// new[] and released by the caller with delete[].
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class Buffer;
class ISO10646;
class OwnedBytes;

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

// True when the text is UTF-8 throughout.
bool isValidUtf8(const char* text);

// Reads the string value of the tag at the position, whose whole encoding (span bytes) lies
// within the data: an 8-bit string into text; a UTF8String, UniversalString or BMPString into a
// new object, where characters the object refuses (a NUL, a broken sequence) still give a value
// once its bytes were consumed. A value that write does not give back as it came (a NUL inside,
// bytes that form no character, a cut character, a long-form length) keeps its encoding in
// received, and text or object then hold what it shows: each character that cannot be shown as
// U+FFFD, an 8-bit string read as UTF-8 where it is valid, else as ISO 8859-1. 1 or 0.
int readStringValue(Buffer* b, unsigned char tag, uint32_t span, std::unique_ptr<char[]>* text,
                    std::unique_ptr<ISO10646>* object, OwnedBytes* received,
                    const std::function<void(Buffer*)>& write);

// The content of a new text, which is deleted; empty for null.
std::string takeText(char* text);
