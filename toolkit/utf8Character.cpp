/*
 * Decodes one character by letting the lead byte set how many bytes follow and the least value
 * that length may carry, then adding six bits per byte. The output is written only on success.
 */
#include "utf8Character.h"

size_t readUtf8Character(const unsigned char* s, uint32_t* c) {
    unsigned char lead = s[0];
    if (lead == 0)
        return 0;
    if (lead < 0x80) {
        *c = lead;
        return 1;
    }
    size_t more;
    uint32_t value, least;
    if ((lead & 0xE0) == 0xC0) {
        more = 1, value = lead & 0x1F, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        more = 2, value = lead & 0x0F, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        more = 3, value = lead & 0x07, least = 0x10000;
    } else {
        return 0;
    }
    // A NUL is not a continuation byte, so the text's end is never passed.
    for (size_t i = 1; i <= more; ++i) {
        if ((s[i] & 0xC0) != 0x80)
            return 0;
        value = (value << 6) | (s[i] & 0x3F);
    }
    // C0 80 gives 0, below the least 0x80 for two bytes, so it is refused.
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    *c = value;
    return more + 1;
}
