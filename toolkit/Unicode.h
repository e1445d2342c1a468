// BMPString (tag 30): the UCS-4 text of ISO10646 written as two big-endian bytes per character
// (the low 16 bits of each).
#pragma once

#include "ISO10646.h"

class Unicode : public ISO10646 {
public:
    static constexpr unsigned char tagBmpString = 30;

    Unicode();
    explicit Unicode(const wchar_t* text);
    explicit Unicode(const char* text);
    // n / 2 characters from big-endian byte pairs (an odd last byte is ignored); null gives no
    // text.
    Unicode(const unsigned char* bytes, unsigned n);
    ~Unicode() override;

    void encode(Buffer* buffer) override;
    int decode(Buffer* buffer) override;
    uint32_t encodedLength(Buffer* buffer) override;

    Unicode* clone() const override;
    // A new array of 16-bit units holding each character's low 16 bits in big-endian byte order,
    // then a zero unit (the form PKCS#12 takes passwords in); null when there is no text.
    uint16_t* getUcs2() const;
};
