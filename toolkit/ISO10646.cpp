/*
 * Holds a character string as owned, NUL-terminated wide text, and compares it or converts it to
 * DER and to the locale's encoding. Text is replaced through adoptText, which frees the old one,
 * and textChanged lets derived classes drop what they built from it. The DER methods pass a tag
 * and a width to encodeUnits, decodeUnits and unitsEncodedLength, so forms of another width can
 * share them. A null pointer means no text and is kept apart from an empty text, except in
 * comparisons and lengths.
 */
#include "ISO10646.h"
#include "Buffer.h"

#include <climits>
#include <clocale>
#include <cstring>
#include <memory>

namespace {

wchar_t* copyText(const wchar_t* text) {
    if (!text)
        return nullptr;
    size_t n = std::wcslen(text);
    auto* out = new wchar_t[n + 1];
    std::wmemcpy(out, text, n + 1);
    return out;
}

// Bytes read unsigned, so 0xE9 is U+00E9.
wchar_t* widenBytes(const char* text) {
    if (!text)
        return nullptr;
    size_t n = std::strlen(text);
    auto* out = new wchar_t[n + 1];
    for (size_t i = 0; i <= n; ++i)
        out[i] = wchar_t((unsigned char)text[i]);
    return out;
}

const wchar_t* orEmpty(const wchar_t* text) {
    return text ? text : L"";
}

unsigned char truth(bool b) {
    return b ? 255 : 0;
}

// Converts characters into out (room for cap bytes) until the end, a character that does not fit,
// or one the locale cannot express; gives the bytes written and whether every character was
// expressible.
bool toLocale(const wchar_t* text, char* out, size_t cap, size_t* written) {
    std::mbstate_t state{};
    char one[MB_LEN_MAX];
    size_t n = 0;
    for (; *text; ++text) {
        size_t k = std::wcrtomb(one, *text, &state);
        if (k == size_t(-1)) {
            *written = n;
            return false;
        }
        // Lack of room ends the text but still counts as success, so it does not start the folding
        // in toMultibyte.
        if (n + k > cap)
            break;
        std::memcpy(out + n, one, k);
        n += k;
    }
    *written = n;
    return true;
}

}  // namespace

ISO10646::ISO10646() = default;

ISO10646::ISO10646(const wchar_t* text) : ucs4(copyText(text)) {}

ISO10646::ISO10646(const char* text) : ucs4(widenBytes(text)) {}

ISO10646::~ISO10646() {
    delete[] ucs4;
}

void ISO10646::adoptText(wchar_t* text) {
    delete[] ucs4;
    ucs4 = text;
}

void ISO10646::textChanged() {}

void ISO10646::setText(const char* text) {
    adoptText(widenBytes(text));
    textChanged();
}

void ISO10646::setText(const wchar_t* text) {
    // The copy is made before the old text is freed, so this object's own text may be passed in.
    adoptText(copyText(text));
    textChanged();
}

ISO10646* ISO10646::clone() const {
    return new ISO10646(ucs4);
}

wchar_t* ISO10646::getText() const {
    return copyText(ucs4);
}

uint32_t ISO10646::getLength() const {
    return ucs4 ? uint32_t(std::wcslen(ucs4)) : 0;
}

// ---- DER ----------------------------------------------------------------------------------------

void ISO10646::encodeUnits(Buffer* buffer, unsigned char tag, uint32_t unit) const {
    if (!ucs4) {
        buffer->writeNull();
        return;
    }
    uint32_t n = getLength() * unit;
    std::unique_ptr<unsigned char[]> bytes(new unsigned char[size_t(n) + 1]);
    unsigned char* p = bytes.get();
    // Most significant byte first: U+00E9 becomes 00 00 00 E9 with a unit of 4 and 00 E9 with a
    // unit of 2.
    for (const wchar_t* c = ucs4; *c; ++c)
        for (uint32_t k = unit; k-- > 0;)
            *p++ = (unsigned char)(uint32_t(*c) >> (8 * k));
    buffer->writeOctetStringTagged(bytes.get(), n, tag);
}

uint32_t ISO10646::unitsEncodedLength(Buffer* buffer, unsigned char tag, uint32_t unit) const {
    if (!ucs4)
        return 2;
    uint32_t n = getLength() * unit;
    return buffer->headerLength(tag, n) + n;
}

int ISO10646::decodeUnits(Buffer* buffer, unsigned char tag, uint32_t unit) {
    // The old text goes before anything is read, so a failure leaves no text. textChanged runs
    // only here; adopting the new text below does not call it again.
    adoptText(nullptr);
    textChanged();
    const unsigned char* content;
    uint32_t n;
    if (!buffer->readOctetStringTaggedInPlace(&content, &n, tag))
        return 0;
    if (!content)
        return 1;
    uint32_t count = n / unit;
    std::unique_ptr<wchar_t[]> text(new wchar_t[size_t(count) + 1]);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t c = 0;
        for (uint32_t k = 0; k < unit; ++k)
            c = (c << 8) | content[i * unit + k];
        // A character 0 would end the text early and hide what follows it.
        if (c == 0)
            return 0;
        text[i] = wchar_t(c);
    }
    text[count] = L'\0';
    adoptText(text.release());
    return 1;
}

void ISO10646::encode(Buffer* buffer) {
    encodeUnits(buffer, tagUniversalString, 4);
}

int ISO10646::decode(Buffer* buffer) {
    return decodeUnits(buffer, tagUniversalString, 4);
}

uint32_t ISO10646::encodedLength(Buffer* buffer) {
    return unitsEncodedLength(buffer, tagUniversalString, 4);
}

// ---- Comparisons --------------------------------------------------------------------------------

int ISO10646::compare(const ISO10646* other) const {
    return std::wcscmp(orEmpty(ucs4), orEmpty(other->ucs4));
}

unsigned char ISO10646::equals(const ISO10646* other) const {
    return truth(other && compare(other) == 0);
}

unsigned char ISO10646::matches(const ISO10646* other) const {
    if (!other)
        return 0;
    const wchar_t* pattern = orEmpty(ucs4);
    const wchar_t* text = orEmpty(other->ucs4);
    // A % stands for exactly one character, so a%c matches abc but not ac. With equal lengths the
    // loop needs to test only the pattern's end.
    if (std::wcslen(pattern) != std::wcslen(text))
        return 0;
    for (; *pattern; ++pattern, ++text)
        if (*pattern != L'%' && *pattern != *text)
            return 0;
    return 255;
}

unsigned char ISO10646::differs(const ISO10646* other) const {
    // A null other gives 0 here as it does in equals, so the two are not opposites in that case.
    return truth(other && compare(other) != 0);
}

unsigned char ISO10646::greater(const ISO10646* other) const {
    return truth(other && compare(other) > 0);
}

unsigned char ISO10646::greaterOrEqual(const ISO10646* other) const {
    return truth(other && compare(other) >= 0);
}

unsigned char ISO10646::less(const ISO10646* other) const {
    return truth(other && compare(other) < 0);
}

unsigned char ISO10646::lessOrEqual(const ISO10646* other) const {
    return truth(other && compare(other) <= 0);
}

// ---- Locale text --------------------------------------------------------------------------------

char* ISO10646::toMultibyte() const {
    if (!ucs4)
        return nullptr;
    // wcrtomb follows the process-wide LC_CTYPE, and the setting stays in force after the return.
    std::setlocale(LC_CTYPE, "");
    // The room is for the text as a whole: in UTF-8 one ASCII letter and one four-byte character
    // need 5 of the 6 bytes and fit.
    size_t cap = size_t(getLength()) * 3;
    auto* out = new char[cap + 1];
    size_t n = 0;
    if (!toLocale(ucs4, out, cap, &n)) {
        // IPA letters and combining marks fall back to the Latin-1 character of their low byte.
        std::unique_ptr<wchar_t[]> folded(copyText(ucs4));
        // The whole text is folded, including characters before the one that failed: U+0251
        // becomes 0x51, the letter Q.
        for (wchar_t* c = folded.get(); *c; ++c)
            if (*c >= 0x251 && *c <= 0x36F)
                *c &= 0xFF;
        // Starts again at the beginning of out, overwriting the first attempt; if this one stops
        // early too, n marks where the text ends.
        toLocale(folded.get(), out, cap, &n);
    }
    out[n] = '\0';
    return out;
}
