// An ASN.1 character string held as UCS-4 characters (wchar_t, 32 bits): the base class, which is
// UniversalString (tag 28); UTF8 and Unicode derive from it.
//
// The text is NUL-terminated, so a character 0 ends it; "no text" (a null pointer) is distinct from
// an empty text and is written as a NULL (05 00). Comparisons take no text as an empty one and
// return 255 for true and 0 for false. Texts returned as "new" are allocated with new[] and
// released by the caller with delete[].
#pragma once

#include <cstdint>
#include <cwchar>

class Buffer;

class ISO10646 {
public:
    static constexpr unsigned char tagUniversalString = 28;

    ISO10646();
    explicit ISO10646(const wchar_t* text);
    // Each byte becomes the character of the same number (0 to 255); null gives no text.
    explicit ISO10646(const char* text);
    ISO10646(const ISO10646&) = delete;
    ISO10646& operator=(const ISO10646&) = delete;
    virtual ~ISO10646();

    // The characters, four big-endian bytes each, under tag 28; no text: a NULL.
    virtual void encode(Buffer* buffer);
    // Every four bytes form one character (a shorter remainder is ignored); a NULL gives no text.
    // 1, or 0 with no text.
    virtual int decode(Buffer* buffer);
    virtual uint32_t encodedLength(Buffer* buffer);

    // Replace the text as the constructors take it.
    void setText(const char* text);
    void setText(const wchar_t* text);
    virtual ISO10646* clone() const;
    // New copy of the UCS-4 text; null when there is none.
    wchar_t* getText() const;
    // The text itself (null when none); valid until it changes.
    const wchar_t* peekText() const { return ucs4; }
    uint32_t getLength() const;

    unsigned char equals(const ISO10646* other) const;
    // As equals, where a "%" in this object's text matches any one character of the other.
    unsigned char matches(const ISO10646* other) const;
    // wcscmp of this text and the other's: nonzero, positive, not negative, negative, not positive.
    unsigned char differs(const ISO10646* other) const;
    unsigned char greater(const ISO10646* other) const;
    unsigned char greaterOrEqual(const ISO10646* other) const;
    unsigned char less(const ISO10646* other) const;
    unsigned char lessOrEqual(const ISO10646* other) const;

    // A new text in the multibyte encoding of the user's locale (LC_CTYPE follows the
    // environment), at most three bytes per character. When some character cannot be converted,
    // U+0251..U+036F are first replaced by the character of their low byte; a character that still
    // cannot be converted, or would not fit, ends the text. Null when there is no text.
    char* toMultibyte() const;

protected:
    // Takes ownership of a new[] text (null for none), freeing the old one.
    void adoptText(wchar_t* text);
    // Called whenever the UCS-4 text is replaced, so that derived forms can drop what they built
    // from the old one.
    virtual void textChanged();
    // Reads a string of unit bytes per character (big-endian) under tag.
    int decodeUnits(Buffer* buffer, unsigned char tag, uint32_t unit);
    void encodeUnits(Buffer* buffer, unsigned char tag, uint32_t unit) const;
    uint32_t unitsEncodedLength(Buffer* buffer, unsigned char tag, uint32_t unit) const;
    // wcscmp of the two texts, no text taken as empty.
    int compare(const ISO10646* other) const;

    wchar_t* ucs4 = nullptr;
};
