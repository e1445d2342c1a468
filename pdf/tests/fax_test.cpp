// The CCITT fax decoder: random images coded by libtiff's tiffcp decode to their rows, as
// pdfimages decodes them; hand-made codes show the edges of the format.
#include <gtest/gtest.h>

#include "objects/stream.h"
#include "pdf_test_util.h"
#include "testing/peerkit/peerkit.h"

using namespace peerkit;
using namespace pdftest;

namespace {

// Bits given as text, most significant first, zero-padded to whole bytes.
std::string bits(const std::string& text) {
    // The size rounds up to whole bytes and the string starts zeroed, so only '1' characters need
    // a write: "11" gives the single byte 0xC0.
    std::string out((text.size() + 7) / 8, '\0');
    for (size_t i = 0; i < text.size(); i++)
        if (text[i] == '1')
            out[i / 8] = char(out[i / 8] | (0x80 >> (i % 8)));
    return out;
}

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; i++)
        out += s;
    return out;
}

// Eleven zeros and a one, the end-of-line code of CCITT Group 3. Two in a row also end Group 4
// data.
const std::string kEol = "000000000001";

// The stream becomes object 2, the number decode() opens. /Length counts the packed bytes, so data
// may hold zero bytes.
std::string fax_pdf(const std::string& params, const std::string& data) {
    return build_pdf({"<< /Type /Catalog >>",
                      "<< /Filter /CCITTFaxDecode /DecodeParms << " + params + " >> /Length " +
                          std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream"},
                     "/Root 1 0 R");
}

// Rows delivered before a failure stay in rows, so a case can check both how far the decoder came
// and that it failed.
struct Decoded {
    std::string rows;  // what was read before the end or the failure
    bool failed = false;
};

// Reads the stream a few bytes at a time, as far as it goes.
Decoded decode(const std::string& pdf) {
    Decoded d;
    Doc doc;
    EXPECT_EQ(open_mem(doc, pdf), 0);
    // ASSERT_EQ cannot be used in a function that returns a value, so a failed open gets past the
    // check above. Returning here keeps a null xref away from the calls below.
    if (!doc.xref)
        return d;
    rvpdf_stream* stm;
    EXPECT_EQ(rvpdfs_open_stream(&stm, doc.xref, 2, 0), 0);
    // Seven bytes are fewer than a 217-byte row of 1729 columns, so the decoder has to stop inside
    // the row and resume there on the next call.
    unsigned char buf[7];
    for (;;) {
        // A negative count is a failure and zero is the end; both leave the loop, but only the
        // first sets failed.
        int n = rvpdf_read(stm, buf, sizeof buf);
        if (n < 0)
            d.failed = true;
        if (n <= 0)
            break;
        d.rows.append(reinterpret_cast<char*>(buf), size_t(n));
    }
    rvpdf_drop_stream(stm);
    return d;
}

// In two-dimensional coding the code 1 puts the next colour change where the line above has it.
// The line above the first row counts as white, so each 1 completes a white row. In
// one-dimensional coding 10011 is a white run of 8 and 10100 one of 9, which overruns 8 columns.
// White 1110 is 6 and black 11 is 2, giving 11111100 or 0xFC. The code 001 announces a white run
// followed by a black one.
TEST(Fax, Cases) {
    // For a failing case, rows holds what comes out before the failure. Bits behind an end marker
    // must add no row, such as the last 10011 after six EOLs. A line cut short still comes out
    // whole, with the columns it did not reach left at 0. A null message means that reports are
    // not checked, not that there are none.
    const struct {
        const char* name;
        std::string params;
        std::string data;
        std::string rows;
        bool failed;
        const char* message;
    } cases[] = {
        {"8 columns, K -1: white as 1 bits", "/K -1 /Columns 8", bits("11"), "\xFF\xFF", false,
         nullptr},
        {"BlackIs1 true: white as 0 bits", "/K -1 /Columns 8 /BlackIs1 true", bits("11"),
         std::string(2, '\0'), false, nullptr},
        {"1729 columns: rows of 217 bytes", "/K -1 /Columns 1729", bits("1"),
         std::string(217, '\xFF'), false, nullptr},
        {"a 1d run past the columns", "/K 0 /Columns 8",
         bits("10011"
              "10100"),
         "\xFF", true, "overflow in 1d faxd"},
        {"a 2d horizontal run past the columns", "/K -1 /Columns 8",
         bits("1"
              "001"
              "10100"
              "11"),
         "\xFF", true, "overflow in 2d faxd"},
        {"black run of 2 after white 6", "/K 0 /Columns 8",
         bits("1110"
              "11"),
         "\xFC", false, nullptr},
        {"EndOfBlock false stops at Rows", "/K -1 /Columns 8 /EndOfBlock false /Rows 2",
         bits("1111"), "\xFF\xFF", false, nullptr},
        {"six EOLs end K 0", "/K 0 /Columns 8 /EndOfLine true",
         bits(kEol + "10011" + repeat(kEol, 6) + "10011"), "\xFF", false, nullptr},
        {"two EOLs end K -1", "/K -1 /Columns 8", bits("1" + kEol + kEol + "1"), "\xFF", false,
         nullptr},
        {"K 4: the tag bit selects the coding", "/K 4 /Columns 8 /EndOfLine true",
         bits(kEol + "1" + "10011" + kEol + "0" + "1"), "\xFF\xFF", false, nullptr},
        {"a line cut by the end of the data", "/K 0 /Columns 8", bits("1110"), "\xFC", false,
         nullptr},
        {"uncompressed mode", "/K -1 /Columns 8", bits("0000001111"), "", true,
         "uncompressed data in faxd"},
        {"columns 0", "/K -1 /Columns 0", bits("1"), "", true, "invalid columns in faxd: 0"},
        {"columns -8", "/K -1 /Columns -8", bits("1"), "", true, "invalid columns in faxd: -8"},
        {"columns 2^30", "/K -1 /Columns 1073741824", bits("1"), "", true,
         "invalid columns in faxd: 1073741824"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case, made before decoding, so that a message from an earlier
        // case cannot satisfy this one.
        ReportCapture report;
        Decoded d = decode(fax_pdf(c.params, c.data));
        EXPECT_EQ(hex(d.rows), hex(c.rows));
        EXPECT_EQ(d.failed, c.failed);
        if (c.message) {
            EXPECT_TRUE(report.has(c.message));
        }
    }
}

// A blank A4 page at 300 dpi compresses far beyond the usual limit of a decoded stream.
TEST(Fax, BlankPageDecodesWhole) {
    // Each row takes one bit, and 3508 bits pad to the 439 bytes written as /Length, so the two
    // numbers must change together. The output is 310 * 3508 = 1,087,480 bytes, about 2,477 times
    // the input.
    std::string pdf = build_pdf(
        {"<< /Type /Catalog >>",
         "<< /Width 2480 /Height 3508 /Filter /CCITTFaxDecode /DecodeParms << /K -1 /Columns 2480 "
         ">> /Length 439 >>\nstream\n" +
             bits(repeat("1", 3508)) + "\nendstream"},
        "/Root 1 0 R");
    Doc doc;
    ASSERT_EQ(open_mem(doc, pdf), 0);
    rvpdf_buffer* buf;
    ASSERT_EQ(rvpdfs_load_stream(&buf, doc.xref, 2, 0), 0);
    EXPECT_EQ(buf->len, 310 * 3508);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf->data), size_t(buf->len)),
              std::string(310 * 3508, '\xFF'));
    rvpdf_drop_buffer(buf);
}

// Pad bits past the last column are left out of comparisons.
std::string masked(std::string rows, int columns) {
    // Rows are padded to whole bytes. The shift leaves the used high bits of a row's last byte:
    // 1729 % 8 is 1, and 0xFF00 >> 1 cut to a byte is 0x80. A remainder of 0 is taken as 8, which
    // gives 0xFF and keeps the full byte.
    int stride = (columns + 7) / 8;
    unsigned char last = (unsigned char)(0xFF00 >> (columns % 8 ? columns % 8 : 8));
    // Starts at the last byte of the first row and steps from row end to row end.
    for (size_t i = size_t(stride) - 1; i < rows.size(); i += size_t(stride))
        rows[i] = char((unsigned char)rows[i] & last);
    return rows;
}

// Flips the pad bits as well, so callers apply masked() to the result before comparing.
std::string complement(std::string s) {
    for (char& c : s)
        c = char(~c);
    return s;
}

TEST(Fax, TiffcpImagesDecodeAsPdfimagesDecodesThem) {
    TempDir dir;
    const int kHeight = 40;
    // Widths of 1 and 1729 leave seven pad bits in each row, while 8 and 2480 fill their bytes
    // exactly.
    for (int columns : {1, 8, 1729, 2480}) {
        std::string source = dir.file("source.tif");
        std::string rows_path = dir.file("source.rows");
        ASSERT_EQ(fixture_tool({"bilevel", std::to_string(columns), std::to_string(kHeight),
                                std::to_string(columns), source, rows_path})
                      .status,
                  0);
        // 1 bits black, as min-is-white TIFF stores them.
        std::string black = readFile<std::string>(rows_path);
        for (const char* coding : {"g4", "g3", "g3:2d", "g3:fill"}) {
            for (bool black_is_1 : {false, true}) {
                SCOPED_TRACE(std::to_string(columns) + " " + coding +
                             (black_is_1 ? " BlackIs1" : ""));
                // The same file names are written again on each pass; the source image stays for
                // the eight pairings of coding and flag at one width.
                std::string coded = dir.file("coded.tif");
                std::string pdf = dir.file("fax.pdf");
                // One strip for the whole image: strips do not join.
                ASSERT_EQ(
                    run({"tiffcp", "-r", std::to_string(kHeight), "-c", coding, source, coded})
                        .status,
                    0);
                std::vector<std::string> args = {"fax", coded, pdf};
                if (black_is_1)
                    args.push_back("blackis1");
                ASSERT_EQ(fixture_tool(args).status, 0);
                ASSERT_EQ(run({"pdfimages", pdf, dir.file("im")}).status, 0);
                std::string pbm = readFile<std::string>(dir.file("im-000.pbm"));
                // The header is checked before it is cut off below, so what remains is known to be
                // the packed samples.
                std::string header =
                    "P4\n" + std::to_string(columns) + " " + std::to_string(kHeight) + "\n";
                ASSERT_EQ(pbm.substr(0, header.size()), header);

                Doc doc;
                ASSERT_EQ(rvpdfs_open_xref(&doc.xref, pdf.c_str(), nullptr), 0);
                rvpdf_buffer* buf;
                // The image is object 3 in this PDF, not 2 as in the hand-made ones.
                ASSERT_EQ(rvpdfs_load_stream(&buf, doc.xref, 3, 0), 0);
                std::string ours(reinterpret_cast<char*>(buf->data), size_t(buf->len));
                rvpdf_drop_buffer(buf);
                // Both sides hold 40 rows of whole bytes, 8,680 bytes for 1729 columns. A missing
                // or extra row stops the test here.
                ASSERT_EQ(ours.size(), black.size());
                // The source rows have 1 for black, which is what /BlackIs1 true yields; by
                // default the decoder gives the opposite.
                std::string expected = black_is_1 ? black : complement(black);
                EXPECT_TRUE(masked(ours, columns) == masked(expected, columns));
                // pdfimages writes the samples with 1 as black whatever /BlackIs1 says.
                EXPECT_TRUE(masked(ours, columns) ==
                            masked(complement(pbm.substr(header.size())), columns));
            }
        }
    }
}

}  // namespace
