/*
 * Keeps two forms of one text, wide characters and UTF-8 bytes, and moves the bytes to and from
 * DER. The byte form is a cache: null means not built yet or no text, and the getters and DER
 * writers build it on demand through encodeUtf8. Decoding runs the other way, storing the received
 * bytes first and then deriving the characters with decodeUtf8. Any change to the characters has
 * to drop the cached bytes, or later output would show the old text.
 */
#include "UTF8.h"
#include "Buffer.h"

#include <cstring>
#include <memory>

namespace {

char* copyUtf8(const char* text) {
    if (!text)
        return nullptr;
    size_t n = std::strlen(text);
    auto* out = new char[n + 1];
    std::memcpy(out, text, n + 1);
    return out;
}

// Bytes of one character in RFC 2279 UTF-8; 0 for 0x80000000 and above, which have no form.
int utf8Size(uint32_t c) {
    if (c < 0x80)
        return 1;
    if (c < 0x800)
        return 2;
    if (c < 0x10000)
        return 3;
    if (c < 0x200000)
        return 4;
    if (c < 0x4000000)
        return 5;
    if (c < 0x80000000)
        return 6;
    return 0;
}

// Leading 1 bits of a lead byte, at most 6.
int sequenceLength(unsigned char b) {
    // Counts from the top bit down: 0xE2 (1110 0010) gives 3, an ASCII byte 0, and a continuation
    // byte such as 0xA9 gives 1.
    int k = 0;
    while (k < 6 && (b & (0x80 >> k)))
        ++k;
    return k;
}

}  // namespace

UTF8::UTF8() = default;

UTF8::UTF8(const char* utf8Text) : utf8(copyUtf8(utf8Text)) {
    decodeUtf8();
}

UTF8::UTF8(const wchar_t* text) : ISO10646(text) {}

UTF8::~UTF8() {
    dropUtf8();
}

void UTF8::dropUtf8() {
    delete[] utf8;
    utf8 = nullptr;
}

void UTF8::textChanged() {
    dropUtf8();
}

UTF8* UTF8::clone() const {
    auto* copy = new UTF8(ucs4);
    // The copy takes the cached bytes along, so it need not encode again.
    copy->utf8 = copyUtf8(utf8);
    return copy;
}

const char* UTF8::encodeUtf8() {
    dropUtf8();
    if (!ucs4)
        return nullptr;
    // The first pass sizes the array exactly; both passes use utf8Size, so a character without a
    // form adds no bytes in either.
    size_t n = 0;
    for (const wchar_t* c = ucs4; *c; ++c)
        n += size_t(utf8Size(uint32_t(*c)));
    utf8 = new char[n + 1];
    auto* p = reinterpret_cast<unsigned char*>(utf8);
    static const unsigned char leads[] = {0, 0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
    for (const wchar_t* c = ucs4; *c; ++c) {
        uint32_t v = uint32_t(*c);
        int k = utf8Size(v);
        if (k == 1) {
            *p++ = (unsigned char)v;
            continue;
        }
        // Filled from the last byte back, six bits each: 0x20AC has k = 3 and gives AC, then 82,
        // and the lead 0xE0 | 2 = E2.
        for (int i = k - 1; i > 0; --i)
            p[i] = (unsigned char)(0x80 | (v >> (6 * (k - 1 - i)) & 0x3F));
        if (k)
            p[0] = (unsigned char)(leads[k] | (v >> (6 * (k - 1))));
        p += k;
    }
    *p = '\0';
    return utf8;
}

int UTF8::decodeUtf8() {
    // Clears the old characters while utf8 must survive, since it is the input read next.
    adoptText(nullptr);
    if (!utf8)
        return 1;
    const auto* s = reinterpret_cast<const unsigned char*>(utf8);
    size_t len = std::strlen(utf8);
    // Each character uses at least one byte, so len + 1 places are enough.
    auto* text = new wchar_t[len + 1];
    size_t count = 0;
    int result = 1;
    for (size_t i = 0; i < len;) {
        int k = sequenceLength(s[i]);
        if (k == 0) {
            text[count++] = wchar_t(s[i++]);
            continue;
        }
        if (k == 1 || len - i < size_t(k)) {
            result = 0;
            break;
        }
        // Keeps the lead byte's payload bits: for k = 3 the mask is 0x0F, so 0xE2 gives 2.
        uint32_t c = s[i] & ((1u << (7 - k)) - 1);
        for (int j = 1; j < k; ++j)
            c = (c << 6) | (s[i + j] & 0x3F);
        // An overlong form of 0 would end the characters while the UTF-8 text goes on.
        if (c == 0) {
            result = 0;
            break;
        }
        text[count++] = wchar_t(c);
        i += size_t(k);
    }
    text[count] = L'\0';
    adoptText(text);
    if (!result)
        dropUtf8();
    return result;
}

char* UTF8::getUtf8() {
    if (!utf8)
        encodeUtf8();
    return copyUtf8(utf8);
}

uint32_t UTF8::getUtf8Length() {
    if (!utf8)
        encodeUtf8();
    return utf8 ? uint32_t(std::strlen(utf8)) : 0;
}

char* UTF8::latin1ToUtf8(const char* text) {
    if (!text)
        return nullptr;
    size_t n = std::strlen(text);
    // A character takes at most two bytes: 0xE9 becomes C3 A9.
    auto* out = new char[2 * n + 1];
    auto* p = reinterpret_cast<unsigned char*>(out);
    for (const auto* b = reinterpret_cast<const unsigned char*>(text); *b; ++b) {
        if (*b < 0x80) {
            *p++ = *b;
        } else {
            *p++ = (unsigned char)(0xC0 + (*b >> 6));
            *p++ = (unsigned char)(0x80 + (*b & 0x3F));
        }
    }
    *p = '\0';
    return out;
}

// ---- DER ----------------------------------------------------------------------------------------

void UTF8::encode(Buffer* buffer) {
    if (!utf8)
        encodeUtf8();
    buffer->writeTextTagged(utf8, tagUtf8String);
}

uint32_t UTF8::encodedLength(Buffer* buffer) {
    if (!utf8)
        encodeUtf8();
    return buffer->textTaggedEncodedLength(utf8, tagUtf8String);
}

int UTF8::decode(Buffer* buffer) {
    // Both forms go first, so a failed read leaves no text instead of the previous value.
    dropUtf8();
    adoptText(nullptr);
    const unsigned char* content;
    uint32_t n;
    if (!buffer->readOctetStringTaggedInPlace(&content, &n, tagUtf8String))
        return 0;
    if (!content)
        return 1;
    // A NUL would end the text early and hide what follows it.
    if (std::memchr(content, 0, n))
        return 0;
    // Widening before adding 1 keeps the size from wrapping at the largest n.
    utf8 = new char[size_t(n) + 1];
    std::memcpy(utf8, content, n);
    utf8[n] = '\0';
    return decodeUtf8();
}
