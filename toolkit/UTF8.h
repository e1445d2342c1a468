// UTF8String (tag 12): the UCS-4 text of ISO10646 together with its UTF-8 form, each built from
// the other when needed. UTF-8 follows RFC 2279: sequences of up to six bytes, characters up to
// 0x7FFFFFFF.
#pragma once

#include "ISO10646.h"

class UTF8 : public ISO10646 {
public:
    static constexpr unsigned char tagUtf8String = 12;

    UTF8();
    // Keeps the UTF-8 text and builds the characters from it (see decodeUtf8).
    explicit UTF8(const char* utf8Text);
    // The characters; the UTF-8 form is built when first needed.
    explicit UTF8(const wchar_t* text);
    ~UTF8() override;

    // The UTF-8 text under tag 12; no text: 0C 00.
    void encode(Buffer* buffer) override;
    // 1 (a NULL gives no text), 0 when the element cannot be read or holds a stray continuation
    // byte.
    int decode(Buffer* buffer) override;
    uint32_t encodedLength(Buffer* buffer) override;

    UTF8* clone() const override;
    // Builds the UTF-8 form from the characters and returns it (owned by this object); characters
    // of 0x80000000 and above are left out.
    const char* encodeUtf8();
    // Builds the characters from the UTF-8 form: 1; 0 when a continuation byte stands where a
    // character starts or a sequence is cut short by the end, which drops the UTF-8 form and keeps
    // the characters read before it.
    int decodeUtf8();
    // New copy of the UTF-8 form (built first when needed); null when there is no text.
    char* getUtf8();
    uint32_t getUtf8Length();
    // A new UTF-8 text of an ISO 8859-1 text; null for null.
    static char* latin1ToUtf8(const char* text);

protected:
    void textChanged() override;

private:
    void dropUtf8();

    char* utf8 = nullptr;
};
