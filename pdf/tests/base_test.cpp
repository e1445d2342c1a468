// Result codes, error lines, allocation, text and number routines.
#include <gtest/gtest.h>

#include <climits>
#include <clocale>
#include <cstdlib>
#include <cstring>

#include "pdf_test_util.h"
#include "primitive_types/primt_base.h"
#include "testing/peerkit/peerkit.h"

using namespace peerkit;
using namespace pdftest;

namespace {

// Exercises the library's lowest layer by calling its C routines directly and comparing the
// results with values written out in the tests. The error tests place a ReportCapture before the
// calls and read the produced lines back from it. Sizes that the allocator answers by ending the
// process go into death tests, while the rune and number tests walk small tables of input and
// expected result.
TEST(Errors, CodesAndLines) {
    ReportCapture report;
    // The path is cut to start at rvpdflib and loses its extension, so
    // src/pdf/rvpdflib/objects/xref.cpp is reported as rvpdflib/objects/xref.
    EXPECT_EQ(rvpdf_throw("src/pdf/rvpdflib/objects/xref.cpp", 12, "open", "bad %s", "thing"), -1);
    EXPECT_EQ(rvpdf_rethrow("rvpdflib/primitive_types/stream_io.cpp", 7, "read", 7, "again"), 7);
    rvpdf_catch("x.cpp", 1, "f", -1, "caught");
    EXPECT_EQ(rvpdf_throw_plain("plain"), -1);
    EXPECT_EQ(rvpdf_rethrow_plain(-5, "plain %d", 5), -5);
    rvpdf_catch_plain(-1, "plain caught");
    rvpdf_warn("warned %d", 3);
    rvpades_log(3, "rvpadeslib", "build_filter", 99, "TODO - %s", "DCTDecode");
    std::vector<std::string> expected = {
        "rvpdflib/objects/xref:12: open(): bad thing",
        "rvpdflib/primitive_types/stream_io:7: read(): again",
        "x:1: f(): caught",
        "plain",
        "plain 5",
        "plain caught",
        "warned 3",
        "rvpadeslib:99: build_filter(): TODO - DCTDecode",
    };
    EXPECT_EQ(report.lines(), expected);
}

TEST(Errors, LongMessagesAreCut) {
    ReportCapture report;
    std::string longtext(400, 'x');
    EXPECT_EQ(rvpdf_throw_plain("%s", longtext.c_str()), -1);
    ASSERT_EQ(report.lines().size(), 1u);
    // The 400 characters are cut to one less than the line size, which leaves a byte for the
    // terminator.
    EXPECT_EQ(report.lines()[0].size(), size_t(RVPDF_LINE_SIZE - 1));
    std::string longfunc(300, 'f');
    EXPECT_EQ(rvpdf_rethrow("rvpdflib/objects/lex.cpp", 1, longfunc.c_str(), 3, "m"), 3);
    EXPECT_EQ(report.lines()[1].size(), size_t(RVPDF_LINE_SIZE - 1) + 1);
}

TEST(Errors, NothingIsKept) {
    rvpdf_throw_plain("not stored");
    EXPECT_EQ(rvpdf_error_count(), 0);
    ASSERT_NE(rvpdf_error_line(0), nullptr);
    // Index 24 is the last that gives a string; 25 and -1 give null.
    EXPECT_STREQ(rvpdf_error_line(24), "");
    EXPECT_EQ(rvpdf_error_line(25), nullptr);
    EXPECT_EQ(rvpdf_error_line(-1), nullptr);
    rvpdf_flush_warnings();
}

TEST(Memory, ArraysAndOverflow) {
    // A zero count or a zero size yields null, not a zero-byte block.
    EXPECT_EQ(rvpdf_malloc_array(0, 16), nullptr);
    EXPECT_EQ(rvpdf_malloc_array(16, 0), nullptr);
    void* p = rvpdf_malloc_array(16, 16);
    ASSERT_NE(p, nullptr);
    p = rvpdf_realloc_array(p, 32, 16);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(rvpdf_realloc_array(p, 0, 8),
              nullptr);  // frees: the leak checker would see it otherwise
    char* s = rvpdf_strdup("copy");
    EXPECT_STREQ(s, "copy");
    rvpdf_free(s);
    rvpdf_free(nullptr);
}

TEST(MemoryDeathTest, SizeOverflowEndsTheProcess) {
    // 65536 * 65536 is 2^32, which wraps to 0 in 32 bits; an unchecked product would look like a
    // zero-size request.
    EXPECT_DEATH(rvpdf_malloc_array(65536, 65536), "");
    EXPECT_DEATH(rvpdf_malloc_array(-1, 8), "");
    EXPECT_DEATH(rvpdf_malloc(-5), "");
    EXPECT_DEATH(rvpdf_realloc_array(nullptr, INT_MAX, 2), "");
}

TEST(Text, Strsep) {
    // A writable array is needed, because strsep ends a token by overwriting its separator.
    char text[] = "12 34";
    char* cursor = text;
    EXPECT_STREQ(rvpdf_strsep(&cursor, " "), "12");
    EXPECT_STREQ(rvpdf_strsep(&cursor, " "), "34");
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(rvpdf_strsep(&cursor, " "), nullptr);
}

TEST(Text, Strlcpy) {
    char buf[6];
    // The result is the length wanted, not the length copied: 8 for the source, of which 5
    // characters and the terminator fit.
    EXPECT_EQ(rvpdf_strlcpy(buf, "abcdefgh", sizeof buf), 8u);
    EXPECT_STREQ(buf, "abcde");
    EXPECT_EQ(rvpdf_strlcpy(buf, "ab", sizeof buf), 2u);
    EXPECT_EQ(rvpdf_strlcat(buf, "cdefg", sizeof buf), 7u);
    EXPECT_STREQ(buf, "abcde");
    // With size 0 nothing is written, not even a terminator.
    EXPECT_EQ(rvpdf_strlcpy(buf, "xyz", 0), 3u);
    EXPECT_STREQ(buf, "abcde");
}

TEST(Text, Runes) {
    // The field used is how far a reader advances. Malformed input gives U+FFFD and 1, so a
    // decoding loop moves on by one byte and tries again there.
    struct Case {
        const char* bytes;
        int rune;
        int used;
    } cases[] = {
        {"A", 0x41, 1},
        {"\xC3\xA9", 0xE9, 2},
        {"\xE2\x82\xAC", 0x20AC, 3},
        {"\xF0\x9F\x98\x80", 0x1F600, 4},
        {"\xC0\x80", 0xFFFD, 1},          // overlong
        {"\xE0\x80\x80", 0xFFFD, 1},      // overlong
        {"\xF0\x80\x80\x80", 0xFFFD, 1},  // overlong
        {"\xF8\x88\x80\x80", 0xFFFD, 1},  // lead byte above 0xF7
        {"\xC3\x41", 0xFFFD, 1},          // missing continuation
        {"\x80", 0xFFFD, 1},
    };
    for (const Case& c : cases) {
        int rune = 0;
        EXPECT_EQ(rvpdf_chartorune(&rune, c.bytes), c.used) << hex(c.bytes);
        EXPECT_EQ(rune, c.rune) << hex(c.bytes);
    }
    // Most values sit at the edges between encoded lengths; 0x110000 is past the last code point
    // and is written as U+FFFD, EF BF BD.
    struct Back {
        int rune;
        const char* bytes;
    } back[] = {{0x41, "A"},
                {0x7F, "\x7F"},
                {0x80, "\xC2\x80"},
                {0xFFFF, "\xEF\xBF\xBF"},
                {0x10000, "\xF0\x90\x80\x80"},
                {0x110000, "\xEF\xBF\xBD"}};
    for (const Back& b : back) {
        char out[4];
        int n = rvpdf_runetochar(out, b.rune);
        EXPECT_EQ(std::string(out, size_t(n)), b.bytes) << b.rune;
        EXPECT_EQ(rvpdf_runelen(b.rune), n);
    }
}

// The same table holds under a locale whose decimal separator is a comma.
TEST(Numbers, LocaleFree) {
    const char* old = setlocale(LC_ALL, nullptr);
    // Copied, because a later setlocale call may overwrite the returned string.
    std::string saved = old ? old : "C";
    for (const char* locale : {"C", "it_IT.UTF-8"}) {
        ASSERT_NE(setlocale(LC_ALL, locale), nullptr) << locale;
        // Out-of-range values stick at the limits, so 2147483648 gives INT_MAX. Leading blanks are
        // skipped and parsing stops at the first non-digit.
        struct Int {
            const char* text;
            int value;
        } ints[] = {{"42", 42},
                    {"-17", -17},
                    {"+7", 7},
                    {"007", 7},
                    {" 12x", 12},
                    {"2147483647", INT_MAX},
                    {"2147483648", INT_MAX},
                    {"-2147483648", INT_MIN},
                    {"-99999999999", INT_MIN},
                    {"", 0},
                    {"-", 0}};
        for (const Int& c : ints)
            EXPECT_EQ(rvpdf_atoi(c.text), c.value) << locale << " " << c.text;
        // "1,5" must give 1 even where the comma is the decimal separator; strtod would give 1.5
        // there.
        struct Real {
            const char* text;
            double value;
        } reals[] = {{"1.5", 1.5},   {"-.5", -0.5}, {"+.25", 0.25}, {".5", 0.5}, {"5.", 5.0},
                     {"1.5.2", 1.5}, {".", 0},      {"-", 0},       {"1,5", 1},  {"17", 17}};
        for (const Real& c : reals)
            EXPECT_DOUBLE_EQ(rvpdf_atof(c.text), c.value) << locale << " " << c.text;
        // About 1e400 exceeds the range of double, so infinity passes as well as any other huge
        // value.
        EXPECT_GT(rvpdf_atof(std::string(400, '9').c_str()), 1e300);
    }
    setlocale(LC_ALL, saved.c_str());
}

}  // namespace
