// The object printer, exact to the byte, and the deflate of the streams the writers build, judged
// by qpdf (what it reads back) and python3's zlib (what it inflates).
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <functional>

#include "pdf_test_util.h"
#include "primitive_types/primt_deflate.h"
#include "primitive_types/primt_print.h"
#include "testing/peerkit/peerkit.h"

namespace {

using pdftest::build_pdf;

// Drops one reference at the end of the scope, also when an ASSERT leaves the test early.
struct Owned {
    rvpdf_obj* obj;
    explicit Owned(rvpdf_obj* o) : obj(o) {}
    ~Owned() { rvpdf_drop_obj(obj); }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
};

rvpdf_obj* str(const std::string& bytes) {
    // The length is passed explicitly, so NUL bytes inside the string are kept.
    return rvpdf_new_string(bytes.data(), int(bytes.size()));
}

rvpdf_obj* array(std::initializer_list<rvpdf_obj*> items) {
    rvpdf_obj* a = rvpdf_new_array(0);
    for (rvpdf_obj* item : items) {
        rvpdf_array_push(a, item);
        // The array holds its own reference after the push, so the one from the item's constructor
        // is released here. Callers can therefore nest fresh objects without naming them.
        rvpdf_drop_obj(item);
    }
    return a;
}

// Takes over the values as array() does. Entries are added in the order listed, which the expected
// texts rely on.
rvpdf_obj* dict(std::initializer_list<std::pair<const char*, rvpdf_obj*>> entries) {
    rvpdf_obj* d = rvpdf_new_dict(0);
    for (auto [key, value] : entries) {
        rvpdf_dict_puts(d, key, value);
        rvpdf_drop_obj(value);
    }
    return d;
}

// Prints in two passes: the first, without a buffer, gives the length; the second must return the
// same length and end in a NUL. The buffer is filled with 7f beforehand, so a terminator that was
// never written shows up.
std::string print(rvpdf_obj* obj, int compact) {
    int64_t len = rvpdf_sprint_obj(nullptr, 0, obj, compact);
    std::string text(size_t(len) + 1, '\x7f');
    EXPECT_EQ(rvpdf_sprint_obj(text.data(), int64_t(text.size()), obj, compact), len);
    EXPECT_EQ(text.back(), '\0');
    text.pop_back();
    return text;
}

// The 16 marker bytes are followed by 4984 zeros. In hex that makes 32 digits and then the 9968
// zeros of the expected text, 10000 digits between the brackets.
std::string placeholder() {
    std::string p(5000, '\0');
    const unsigned char marker[] = {0xFF, 0xAB, 0x1A, 0x1E, 0x45, 0x12, 0x13, 0x35,
                                    0x51, 0xD0, 0xE0, 0x41, 0x60, 0x41, 0x49, 0x99};
    memcpy(p.data(), marker, sizeof marker);
    return p;
}

struct Example {
    const char* what;
    // A function and not an object, so that each test using the table builds and releases its own
    // copy.
    std::function<rvpdf_obj*()> make;
    std::string compact;
};

// For strings the expected form is the shorter of the literal and the hex one: the three control
// bytes take 8 characters in hex against 14 with octal escapes, while the five bytes ending in E8
// take 10 as a literal against 12. The empty string, where both take 2, is written in hex.
const Example kExamples[] = {
    {"placeholder", [] { return str(placeholder()); },
     "<FFAB1A1E4512133551D0E04160414999" + std::string(9968, '0') + ">"},
    {"parenthesis", [] { return str("a(b"); }, "(a\\(b)"},
    {"control bytes", [] { return str("\x01\x02\x03"); }, "<010203>"},
    {"empty string", [] { return str(""); }, "<>"},
    // Octal escapes always have three digits: byte 01 and then the digit 2 stay two bytes.
    {"octal before a digit", [] { return str(std::string("ab\x01") + "2cd"); }, "(ab\\0012cd)"},
    {"latin-1 letter", [] { return str("Firm\xE8"); }, "(Firm\\350)"},
    {"escapes", [] { return str("x\n\r\t\b\f\\)y"); }, "(x\\n\\r\\t\\b\\f\\\\\\)y)"},
    {"name with a space", [] { return rvpdf_new_name("A B"); }, "/A#20B"},
    {"name with delimiters", [] { return rvpdf_new_name("a#b/c(d)\x7f\xE8"); },
     "/a#23b#2Fc#28d#29#7F#E8"},
    {"real", [] { return rvpdf_new_real(1.5); }, "1.500000"},
    {"negative real", [] { return rvpdf_new_real(-0.25); }, "-0.250000"},
    {"integer", [] { return rvpdf_new_int(-42); }, "-42"},
    {"reference", [] { return rvpdf_new_indirect(12, 3, nullptr); }, "12 3 R"},
    {"null and booleans",
     [] {
         return array({rvpdf_new_null(), rvpdf_new_bool(1), rvpdf_new_bool(0)});
     },
     "[null true false]"},
    {"dictionary",
     [] {
         return dict({{"Type", rvpdf_new_name("Sig")}, {"Length", rvpdf_new_int(5)}});
     },
     "<</Type/Sig/Length 5>>"},
    {"nested",
     [] {
         // Shows where the compact form needs a space: between 1 and 2 0 R, which would otherwise
         // run together, but not before a bracket, a slash or a parenthesis, which end the token
         // before them.
         return dict({{"A", array({rvpdf_new_int(1), rvpdf_new_indirect(2, 0, nullptr),
                                   array({rvpdf_new_int(3)}), rvpdf_new_name("n"), str("s")})},
                      {"B", dict({{"C", rvpdf_new_null()}})}});
     },
     "<</A[1 2 0 R[3]/n(s)]/B<</C null>>>>"},
};

TEST(Printer, CompactFormIsExact) {
    for (const Example& e : kExamples) {
        SCOPED_TRACE(e.what);
        Owned obj(e.make());
        EXPECT_EQ(print(obj.obj, 1), e.compact);
    }
}

TEST(Printer, IndentedForm) {
    Owned obj(dict({{"Type", rvpdf_new_name("XRef")},
                    {"W", array({rvpdf_new_int(1), rvpdf_new_int(3), rvpdf_new_int(2)})},
                    {"Sub", dict({{"K", rvpdf_new_int(7)}})}}));
    // Nested dictionaries indent by two more spaces, while a short array stays on one line with
    // spaces inside its brackets.
    EXPECT_EQ(print(obj.obj, 0),
              "<<\n  /Type /XRef\n  /W [ 1 3 2 ]\n  /Sub <<\n    /K 7\n  >>\n>>");
    // A long array breaks its line once the column passes 60.
    rvpdf_obj* a = rvpdf_new_array(0);
    // Each temporary Owned drops its number at the end of the statement, leaving the array as sole
    // holder. Thirty numbers of four digits with their separators need about 150 columns, so the
    // text has to break.
    for (int i = 0; i < 30; i++)
        rvpdf_array_push(a, Owned(rvpdf_new_int(1000 + i)).obj);
    Owned long_array(a);
    std::string text = print(a, 0);
    EXPECT_NE(text.find('\n'), std::string::npos);
    // Measures the lines one by one; the last has no newline and ends at the end of the text.
    for (size_t start = 0, end; start < text.size(); start = end + 1) {
        end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        // The limit is above 60 because the number that carries the column past it still belongs
        // to the line.
        EXPECT_LE(end - start, 66u);
    }
}

TEST(Printer, DebugPrintsTheIndentedFormOfWhatAReferenceStandsFor) {
    pdftest::Doc doc;
    ASSERT_EQ(
        pdftest::open_mem(doc, build_pdf({"<< /Type /Catalog /Size [1 2] >>"}, "/Root 1 0 R")), 0);
    // Declared after doc, so the reference is dropped before the document it points into is freed.
    Owned ref(rvpdf_new_indirect(1, 0, doc.xref));
    ::testing::internal::CaptureStdout();
    // The first call prints the dictionary the reference leads to, the second the reference
    // itself, hence "1 0 R" as the last line expected.
    rvpdf_debug_ref(ref.obj);
    rvpdf_debug_obj(ref.obj);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "<<\n  /Type /Catalog\n  /Size [ 1 2 ]\n>>\n1 0 R\n");
}

TEST(Printer, MeasuringEqualsPrintingAndCutPrintsEndTerminated) {
    for (const Example& e : kExamples) {
        SCOPED_TRACE(e.what);
        Owned obj(e.make());
        std::string full = print(obj.obj, 1);
        EXPECT_EQ(rvpdf_sprint_obj(nullptr, 0, obj.obj, 1), int64_t(full.size()));
        // The smallest capacity has room for the terminator alone, and the largest is one byte
        // short of the full text. For "-42" the capacities 1, 2 and 3 give "", "-" and "-4", and
        // the return value is 3 each time.
        for (size_t cap : {size_t(1), size_t(2), full.size()}) {
            // Four guard bytes follow the stated capacity and must still be 7f afterwards.
            std::string buf(cap + 4, '\x7f');
            EXPECT_EQ(rvpdf_sprint_obj(buf.data(), int64_t(cap), obj.obj, 1), int64_t(full.size()));
            EXPECT_EQ(std::string(buf.c_str()), full.substr(0, cap - 1));
            EXPECT_EQ(buf.substr(cap), "\x7f\x7f\x7f\x7f") << "written past the capacity";
        }
    }
}

TEST(Printer, NumbersIgnoreTheLocale) {
    // Italian writes a decimal comma, which would be a syntax error in a PDF number. The locale
    // has to be installed on the machine, or the test fails at setlocale.
    const char* locales[] = {"it_IT.UTF-8", "C"};
    std::string previous;
    for (const char* name : locales) {
        ASSERT_NE(setlocale(LC_ALL, name), nullptr) << name;
        Owned obj(array({rvpdf_new_real(1234.5), rvpdf_new_real(-0.125)}));
        std::string text = print(obj.obj, 1);
        EXPECT_EQ(text, "[1234.500000 -0.125000]") << name;
    }
    setlocale(LC_ALL, "C");
}

// Every byte value in strings and names, printed and read back by qpdf: the same bytes as the
// hex form that cannot be misread.
TEST(Printer, QpdfReadsBackEveryByte) {
    // The two lists run in parallel: the same index holds our text and a plain spelling of the
    // same bytes.
    std::vector<std::string> ours, reference;
    // Four blocks of 64 byte values give three entries each: a string of all values, one of the
    // printable values only, and a name.
    for (int start = 0; start < 256; start += 64) {
        std::string bytes;
        for (int c = start; c < start + 64; c++) {
            bytes += char(c);
            bytes += '2';  // a digit after every byte tries the octal escapes
        }
        // Without control bytes this string tries the literal form, with its parentheses and
        // backslash. In the two blocks from 128 up it is empty.
        std::string printable;
        for (int c = start; c < start + 64; c++)
            if (c >= 32 && c < 127)
                printable += char(c);
        for (const std::string& s : {bytes, printable}) {
            Owned obj(str(s));
            ours.push_back(print(obj.obj, 1));
            reference.push_back("<" + peerkit::hex(s) + ">");
        }
        std::string name_bytes;
        // Starts at 1 because rvpdf_new_name takes a C string, which a zero byte would end.
        for (int c = std::max(start, 1); c < start + 64; c++)
            name_bytes += char(c);
        Owned name(rvpdf_new_name(name_bytes.c_str()));
        ours.push_back(print(name.obj, 1));
        // Escaping all bytes, letters included, is valid in a name and leaves no choice of which
        // ones need it.
        std::string escaped = "/";
        for (unsigned char c : name_bytes)
            escaped += "#" + peerkit::hex(std::string(1, char(c)));
        reference.push_back(escaped);
    }
    peerkit::TempDir dir;
    std::vector<std::string> a = {"<< /Type /Catalog >>"}, b = a;
    for (size_t i = 0; i < ours.size(); i++) {
        a.push_back("[" + ours[i] + "]");
        b.push_back("[" + reference[i] + "]");
    }
    peerkit::writeFile(dir / "ours.pdf", build_pdf(a, "/Root 1 0 R"));
    peerkit::writeFile(dir / "reference.pdf", build_pdf(b, "/Root 1 0 R"));
    for (size_t i = 0; i < ours.size(); i++) {
        // Entry i is object i + 2, since numbering starts at 1 and the catalog comes first.
        std::string n = "--show-object=" + std::to_string(i + 2);
        peerkit::ProgramResult mine = peerkit::run({"qpdf", n, dir / "ours.pdf"});
        peerkit::ProgramResult theirs = peerkit::run({"qpdf", n, dir / "reference.pdf"});
        EXPECT_EQ(mine.status, 0);
        // qpdf parses both files and prints the values in its own notation, so differences in
        // spelling vanish and only differing bytes remain.
        EXPECT_EQ(mine.output, theirs.output) << ours[i];
    }
}

// The packed bytes travel through a file and come back through Python's binary stdout, so no text
// conversion alters them. Corrupt or truncated data raises an exception in zlib, seen here as a
// nonzero status.
std::string Inflated(const std::string& packed) {
    peerkit::TempDir dir;
    peerkit::writeFile(dir / "packed", packed);
    peerkit::ProgramResult r =
        peerkit::run({"/usr/bin/python3", "-c",
                      "import sys, zlib\nsys.stdout.buffer.write(zlib.decompress(open(sys.argv[1], "
                      "'rb').read()))",
                      dir / "packed"});
    EXPECT_EQ(r.status, 0);
    return r.output;
}

// The sizes straddle 16 KiB by one byte and reach 1 MiB. Random data hardly compresses, so its
// output needs at least about the room of the input, while the repeated phrase shrinks to very
// little.
TEST(Deflate, ZlibRestoresEveryLength) {
    std::mt19937_64 rng = peerkit::seededGenerator();
    struct Case {
        const char* what;
        std::string data;
    } cases[] = {
        {"one byte", "x"},
        {"16384 bytes", std::string(16384, 'a')},
        {"16385 random bytes", peerkit::randomBytes<std::string>(rng, 16385)},
        {"1 MiB random", peerkit::randomBytes<std::string>(rng, 1 << 20)},
        {"1 MiB of text",
         [] {
             std::string s;
             // The phrase has 24 bytes, so the loop stops at 1048584, eight bytes past 1 MiB.
             while (s.size() < (1 << 20))
                 s += "Firmato da: Mario Rossi ";
             return s;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int len = -1;
        unsigned char* packed = rvpdf_deflate_buffer(
            reinterpret_cast<const unsigned char*>(c.data.data()), int(c.data.size()), &len);
        ASSERT_NE(packed, nullptr);
        // Copied with its length, since compressed data may contain zero bytes; the library's
        // buffer can then be released at once.
        std::string bytes(reinterpret_cast<char*>(packed), size_t(len));
        rvpdf_free(packed);
        EXPECT_EQ(Inflated(bytes), c.data);
    }
}

TEST(Deflate, EmptyInputGivesNothing) {
    // Starts at a value other than 0, to show that the call sets the length even when it returns
    // no buffer.
    int len = 7;
    EXPECT_EQ(rvpdf_deflate_buffer(reinterpret_cast<const unsigned char*>(""), 0, &len), nullptr);
    EXPECT_EQ(len, 0);
}

}  // namespace
