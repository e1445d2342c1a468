#include "pkiText.h"

#include "Buffer.h"
#include "ISO10646.h"
#include "OwnedBytes.h"
#include "UTF8.h"
#include "Unicode.h"
#include "utf8Character.h"

#include <cstring>

namespace {

constexpr wchar_t replacement = 0xFFFD;

// Big-endian units of the given size; a character 0 and a cut last unit are shown as U+FFFD.
std::wstring unitCharacters(const unsigned char* content, uint32_t n, uint32_t unit) {
    std::wstring shown;
    uint32_t i = 0;
    for (; i + unit <= n; i += unit) {
        uint32_t c = 0;
        for (uint32_t k = 0; k < unit; ++k)
            c = c << 8 | content[i + k];
        shown += c ? wchar_t(c) : replacement;
    }
    if (i < n)
        shown += replacement;
    return shown;
}

// UTF-8 characters, a NUL or a byte that starts no character shown as U+FFFD; valid tells
// whether every byte but the NULs belonged to a character.
std::wstring utf8Characters(const unsigned char* content, uint32_t n, bool* valid) {
    // Held NUL-terminated, so that reading a character never passes the end.
    const std::string held(reinterpret_cast<const char*>(content), n);
    const auto* s = reinterpret_cast<const unsigned char*>(held.c_str());
    std::wstring shown;
    *valid = true;
    for (uint32_t i = 0; i < n;) {
        uint32_t c;
        size_t k = s[i] ? readUtf8Character(s + i, &c) : 0;
        if (k) {
            shown += wchar_t(c);
            i += uint32_t(k);
            continue;
        }
        *valid = *valid && s[i] == 0;
        shown += replacement;
        ++i;
    }
    return shown;
}

std::wstring latin1Characters(const unsigned char* content, uint32_t n) {
    std::wstring shown;
    for (uint32_t i = 0; i < n; ++i)
        shown += content[i] ? wchar_t(content[i]) : replacement;
    return shown;
}

// What a string value kept as received shows (see readStringValue).
void showReceived(unsigned char tag, const unsigned char* content, uint32_t n,
                  std::unique_ptr<char[]>* text, std::unique_ptr<ISO10646>* object) {
    std::wstring shown;
    bool valid = true;
    if (tag == ISO10646::tagUniversalString)
        shown = unitCharacters(content, n, 4);
    else if (tag == Unicode::tagBmpString)
        shown = unitCharacters(content, n, 2);
    else
        shown = utf8Characters(content, n, &valid);
    if (!valid && tag != UTF8::tagUtf8String)
        shown = latin1Characters(content, n);
    object->reset(newStringObject(tag));
    if (*object) {
        (*object)->setText(shown.c_str());
        return;
    }
    UTF8 utf8(shown.c_str());
    text->reset(utf8.getUtf8());
}

// True when the n bytes are UTF-8 throughout, without a NUL.
bool isUtf8Content(const unsigned char* content, uint32_t n) {
    const std::string held(reinterpret_cast<const char*>(content), n);
    return std::strlen(held.c_str()) == n && isValidUtf8(held.c_str());
}

// True when what write appends to an empty Buffer is exactly the n bytes.
bool writesExactly(const unsigned char* bytes, uint32_t n,
                   const std::function<void(Buffer*)>& write) {
    Buffer written(n);
    write(&written);
    return written.getLength() == n && std::memcmp(written.getData(), bytes, n) == 0;
}

}  // namespace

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

bool isValidUtf8(const char* text) {
    uint32_t c;
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    while (*s) {
        size_t n = readUtf8Character(s, &c);
        if (!n)
            return false;
        s += n;
    }
    return true;
}

int readStringValue(Buffer* b, unsigned char tag, uint32_t span, std::unique_ptr<char[]>* text,
                    std::unique_ptr<ISO10646>* object, OwnedBytes* received,
                    const std::function<void(Buffer*)>& write) {
    unsigned char found;
    uint32_t length;
    if (!b->peekHeader(&found, &length))
        return 0;
    const unsigned char* encoding = b->getData() + b->getPosition();
    const uint32_t end = b->getPosition() + span;
    object->reset(newStringObject(tag));
    if (*object) {
        if (!(*object)->decode(b) && b->getPosition() != end)
            return 0;
    } else {
        char* read = nullptr;
        int ok = b->readTextTagged(&read, tag);
        text->reset(read);
        if (!ok)
            return 0;
    }
    // A UTF8String is shown from its characters, so those must be all there is to it.
    const unsigned char* content = encoding + span - length;
    if (!writesExactly(encoding, span, write) ||
        (tag == UTF8::tagUtf8String && !isUtf8Content(content, length))) {
        received->set(encoding, span);
        showReceived(tag, content, length, text, object);
    }
    return 1;
}

std::string takeText(char* text) {
    std::unique_ptr<char[]> owned(text);
    return owned ? owned.get() : "";
}
