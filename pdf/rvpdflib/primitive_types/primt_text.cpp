// Text and number routines of the library. Numbers never go through the C library's locale-aware
// conversions: a process running under a locale with a decimal comma must read "1.5" as 1.5.
#include "primt_base.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>

// Splits and copies strings, converts between UTF-8 and code points, and parses and formats
// numbers. The routines share no state and work in memory the caller owns. Bad input gives a
// substitute value and not an error: malformed UTF-8 decodes to U+FFFD, unreadable numbers become
// 0, and integers out of range are clamped. The splitter cuts its input in place and moves the
// cursor past the delimiter, or sets it to null after the last piece.
char* rvpdf_strsep(char** cursor, const char* delims) {
    char* start = *cursor;
    if (!start)
        return nullptr;
    char* end = start + strcspn(start, delims);
    if (*end) {
        *end = 0;
        *cursor = end + 1;
    } else {
        *cursor = nullptr;
    }
    return start;
}

// Returns the full source length, so a result of size or more means the copy was cut: with size 4,
// "hello" leaves "hel" and returns 5.
size_t rvpdf_strlcpy(char* dst, const char* src, size_t size) {
    size_t len = strlen(src);
    if (size > 0) {
        size_t n = len < size - 1 ? len : size - 1;
        memcpy(dst, src, n);
        dst[n] = 0;
    }
    return len;
}

size_t rvpdf_strlcat(char* dst, const char* src, size_t size) {
    size_t dlen = strnlen(dst, size);
    // No terminator within size: dst stays as it is, and the returned sum shows that the text did
    // not fit.
    if (dlen == size)
        return size + strlen(src);
    return dlen + rvpdf_strlcpy(dst + dlen, src, size - dlen);
}

enum { RUNE_ERROR = 0xFFFD };

int rvpdf_chartorune(int* rune, const char* str) {
    const unsigned char* s = reinterpret_cast<const unsigned char*>(str);
    unsigned c = s[0];
    if (c < 0x80) {
        *rune = int(c);
        return 1;
    }
    int len;
    unsigned value;
    unsigned minimum;
    if (c >= 0xC0 && c < 0xE0) {
        len = 2;
        value = c & 0x1F;
        minimum = 0x80;
    } else if (c >= 0xE0 && c < 0xF0) {
        len = 3;
        value = c & 0x0F;
        minimum = 0x800;
    } else if (c >= 0xF0 && c <= 0xF7) {
        len = 4;
        value = c & 0x07;
        minimum = 0x10000;
    } else {
        *rune = RUNE_ERROR;
        return 1;
    }
    for (int i = 1; i < len; i++) {
        // Only the lead byte is consumed, so decoding resumes at the next one. A NUL fails this
        // test too, which keeps a sequence cut short from being read past the end of the string.
        if ((s[i] & 0xC0) != 0x80) {
            *rune = RUNE_ERROR;
            return 1;
        }
        value = (value << 6) | (s[i] & 0x3F);
    }
    // Rejects overlong forms: C0 80 would decode to 0, below the two-byte minimum of 0x80.
    if (value < minimum) {
        *rune = RUNE_ERROR;
        return 1;
    }
    *rune = int(value);
    return len;
}

// Writes one to four bytes and no terminator.
int rvpdf_runetochar(char* str, int rune) {
    unsigned c = unsigned(rune);
    unsigned char* s = reinterpret_cast<unsigned char*>(str);
    if (c < 0x80) {
        s[0] = c;
        return 1;
    }
    if (c < 0x800) {
        s[0] = 0xC0 | (c >> 6);
        s[1] = 0x80 | (c & 0x3F);
        return 2;
    }
    // A negative rune is huge as unsigned, so it is replaced as well and takes three bytes.
    if (c > 0x10FFFF)
        c = RUNE_ERROR;
    if (c > 0xFFFF) {
        s[0] = 0xF0 | (c >> 18);
        s[1] = 0x80 | ((c >> 12) & 0x3F);
        s[2] = 0x80 | ((c >> 6) & 0x3F);
        s[3] = 0x80 | (c & 0x3F);
        return 4;
    }
    s[0] = 0xE0 | (c >> 12);
    s[1] = 0x80 | ((c >> 6) & 0x3F);
    s[2] = 0x80 | (c & 0x3F);
    return 3;
}

int rvpdf_runelen(int c) {
    char buf[4];
    return rvpdf_runetochar(buf, c);
}

int rvpdf_hex_value(int c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

static bool is_pdf_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

int rvpdf_atoi(const char* s) {
    while (is_pdf_space(*s))
        s++;
    bool negative = false;
    if (*s == '+' || *s == '-')
        negative = *s++ == '-';
    long long value = 0;
    for (; *s >= '0' && *s <= '9'; s++) {
        value = value * 10 + (*s - '0');
        // Checked after each digit, so value cannot overflow. "-2147483648" leaves here too, with
        // INT_MIN as its correct result.
        if (value > INT_MAX)
            return negative ? INT_MIN : INT_MAX;
    }
    return int(negative ? -value : value);
}

double rvpdf_atof(const char* s) {
    while (is_pdf_space(*s))
        s++;
    bool negative = false;
    if (*s == '+' || *s == '-')
        negative = *s++ == '-';
    // from_chars accepts a minus of its own, so "--5" would otherwise come out as 5.
    if (*s == '-')
        return 0;
    double value = 0;
    const char* end = s + strlen(s);
    auto [ptr, ec] = std::from_chars(s, end, value, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
        // A run of digits too long for a double: huge when a non-zero digit precedes the point.
        const char* p = s;
        while (*p == '0')
            p++;
        value = (*p >= '1' && *p <= '9') ? HUGE_VAL : 0.0;
    } else if (ec != std::errc()) {
        value = 0;
    }
    return negative ? -value : value;
}

int rvpdf_ftoa(char* buf, int size, double v, int decimals) {
    if (size <= 0)
        return 0;
    // No PDF number is infinite: a value too large for its type is written as 0.
    if (!std::isfinite(v))
        v = 0;
    auto [end, ec] = std::to_chars(buf, buf + size - 1, v, std::chars_format::fixed, decimals);
    // Text that does not fit gives an empty string and a length of 0, not a cut number.
    if (ec != std::errc())
        end = buf;
    *end = 0;
    return int(end - buf);
}
