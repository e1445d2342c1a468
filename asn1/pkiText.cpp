#include "pkiText.h"

#include "ISO10646.h"
#include "UTF8.h"
#include "Unicode.h"

#include <cstring>

char* newTextCopy(const char* text) {
    if (!text)
        return nullptr;
    size_t n = std::strlen(text);
    auto* out = new char[n + 1];
    std::memcpy(out, text, n + 1);
    return out;
}

char* newCappedText(const std::string& text, size_t capacity) {
    size_t n = text.size();
    if (n > capacity - 1) {
        n = capacity - 1;
        // Never end inside a character: step back over continuation bytes to its lead byte.
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
            --n;
    }
    auto* out = new char[capacity];
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
    return out;
}

unsigned char asciiLower(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? (unsigned char)(c + ('a' - 'A')) : c;
}

bool equalsNoCase(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b)
        if (asciiLower((unsigned char)*a) != asciiLower((unsigned char)*b))
            return false;
    return *a == *b;
}

ISO10646* newStringObject(unsigned char tag) {
    switch (tag) {
    case UTF8::tagUtf8String:
        return new UTF8();
    case ISO10646::tagUniversalString:
        return new ISO10646();
    case Unicode::tagBmpString:
        return new Unicode();
    default:
        return nullptr;
    }
}

std::string takeText(char* text) {
    std::unique_ptr<char[]> owned(text);
    return owned ? owned.get() : "";
}
