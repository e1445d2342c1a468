// X.520 DirectoryString CHOICE: PrintableString (19) and TeletexString (20) as 8-bit text,
// UTF8String (12), UniversalString (28) and BMPString (30) as string objects. Only the member of
// the tag is set. A received value that the text or object cannot give back as it came keeps its
// encoding, written back unchanged, and shows U+FFFD for each character that cannot be shown (see
// readStringValue).
#pragma once

#include "OwnedBytes.h"

#include <cstdint>
#include <memory>

class Buffer;
class ISO10646;

class DirectoryString {
public:
    DirectoryString();
    DirectoryString(const DirectoryString&) = delete;
    DirectoryString& operator=(const DirectoryString&) = delete;
    ~DirectoryString();

    DirectoryString* clone() const;
    unsigned char getTag() const { return tag; }
    // Tag 19 and a copy of the text.
    void setPrintableString(const char* text);
    // Tag 30: a BMPString of the 8-bit text; 12: a UTF8String of the UTF-8 text; 19, 20: a copy;
    // other tags: no value.
    void setText(unsigned char newTag, const char* text);
    // Tag 30 or 12 from UCS-4 characters; other tags: no value.
    void setUcs4(unsigned char newTag, const wchar_t* text);
    // New text in the locale's encoding (tags 12, 28, 30) or a copy (19, 20); null otherwise.
    char* toText() const;
    // Same tag and equal value (a value kept as received: the same bytes); 255 or 0.
    unsigned char equals(const DirectoryString* other) const;

    void encode(Buffer* b) const;
    uint32_t encodedLength(Buffer* b) const;
    // Any other tag fails.
    int decode(Buffer* b);

private:
    void clear();

    unsigned char tag = 0;
    std::unique_ptr<char[]> text;
    std::unique_ptr<ISO10646> object;
    OwnedBytes received;
};
