/*
 * Carries the text as 16-bit big-endian units, both in DER, where the shared unit routines are
 * called with a width of 2, and in plain arrays.
 */
#include "Unicode.h"

#include <endian.h>

Unicode::Unicode() = default;

Unicode::Unicode(const wchar_t* text) : ISO10646(text) {}

Unicode::Unicode(const char* text) : ISO10646(text) {}

Unicode::Unicode(const unsigned char* bytes, unsigned n) {
    if (!bytes)
        return;
    // Five bytes 00 41 00 42 43 give count 2 and the text "AB".
    unsigned count = n / 2;
    auto* text = new wchar_t[count + 1];
    for (unsigned i = 0; i < count; ++i)
        text[i] = wchar_t((bytes[2 * i] << 8) | bytes[2 * i + 1]);
    text[count] = L'\0';
    adoptText(text);
}

Unicode::~Unicode() = default;

void Unicode::encode(Buffer* buffer) {
    encodeUnits(buffer, tagBmpString, 2);
}

int Unicode::decode(Buffer* buffer) {
    return decodeUnits(buffer, tagBmpString, 2);
}

uint32_t Unicode::encodedLength(Buffer* buffer) {
    return unitsEncodedLength(buffer, tagBmpString, 2);
}

Unicode* Unicode::clone() const {
    return new Unicode(ucs4);
}

uint16_t* Unicode::getUcs2() const {
    if (!ucs4)
        return nullptr;
    uint32_t n = getLength();
    auto* units = new uint16_t[size_t(n) + 1];
    // The swap puts the high byte first in memory on any host: "A" is stored as 00 41.
    for (uint32_t i = 0; i < n; ++i)
        units[i] = htobe16(uint16_t(ucs4[i]));
    units[n] = 0;
    return units;
}
