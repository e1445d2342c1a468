// Decode and decryption filters: edge cases, and streams of every filter decoded as qpdf decodes
// them.
#include <gtest/gtest.h>

#include <zlib.h>
#include <climits>

#include "objects/stream.h"
#include "pdf_test_util.h"
#include "primitive_types/filters.h"
#include "primitive_types/primt_crypto.h"
#include "testing/peerkit/peerkit.h"

using namespace peerkit;
using namespace pdftest;

namespace {

// The code stays 0 unless a step fails. After a failed read, bytes still holds what came before
// it.
struct Result {
    rvpdf_error code;
    std::string bytes;
};

// Decodes all of data through the filter that open() puts over a memory stream.
template <typename Open>
Result decode(const std::string& data, Open open, int chunk = 1000) {
    // The memory stream reads from data, which outlives it because the filter is dropped before
    // this function returns.
    rvpdf_stream* mem =
        rvpdf_open_memory(reinterpret_cast<const unsigned char*>(data.data()), int(data.size()));
    rvpdf_stream* f = open(mem);
    Result r{0, ""};
    // The chunk is the size of each read. A small one makes the filter pause in the middle of a
    // group, row or block and carry its state into the next call.
    std::vector<unsigned char> buf(static_cast<size_t>(chunk));
    for (;;) {
        int n = rvpdf_read(f, buf.data(), chunk);
        if (n < 0) {
            r.code = n;
            break;
        }
        if (n == 0)
            break;
        r.bytes.append(reinterpret_cast<char*>(buf.data()), size_t(n));
    }
    // Only the outer stream is dropped, so open() must return one that takes over mem, or release
    // mem itself as the inline stream test does.
    rvpdf_drop_stream(f);
    return r;
}

// Loads text as object 2 of a new document. The caller drops the returned object.
rvpdf_obj* params(const std::string& text) {
    // A dictionary from PDF syntax through a small document.
    static std::vector<std::unique_ptr<Doc>> docs;
    // The bytes live in the Doc, and the Doc moves into the static list, so the document behind
    // the returned object stays open after this call.
    auto doc = std::make_unique<Doc>();
    doc->bytes = build_pdf({"<< /Type /Catalog >>", text}, "/Root 1 0 R");
    EXPECT_EQ(rvpdfs_open_xref_from_mem(&doc->xref,
                                        reinterpret_cast<const unsigned char*>(doc->bytes.data()),
                                        int(doc->bytes.size())),
              0);
    rvpdf_obj* obj;
    EXPECT_EQ(rvpdfs_load_object(&obj, doc->xref, 2, 0), 0);
    docs.push_back(std::move(doc));
    return obj;
}

// Two digits make a byte, and an odd digit before the marker counts as the high half: "4>" gives
// 0x40. Without the marker that digit is lost. The input with a zero byte needs an explicit
// length, or the string would end there.
TEST(AsciiHex, Cases) {
    struct Case {
        std::string in;
        rvpdf_error code;
        std::string out;
    } cases[] = {
        {"4142 43>", 0, "ABC"},
        {"4>", 0, "\x40"},
        {std::string("41\x00\x08\x7f\t\r\n\f 42>", 14), 0, "AB"},
        {"6a6B>ignored", 0, "jk"},
        {"414", 0, "A"},  // no end marker: the odd digit is dropped
        {"41G2>", -1, "A"},
    };
    for (const Case& c : cases) {
        // One capture spans both chunk sizes, and the message is looked for after the loop.
        ReportCapture report;
        for (int chunk : {1, 1000}) {
            Result r = decode(c.in, rvpdf_open_ahxd, chunk);
            EXPECT_EQ(r.code, c.code) << hex(c.in);
            // Output is compared for successful cases only, so the text listed with a failing case
            // is not checked.
            if (!c.code) {
                EXPECT_EQ(r.bytes, c.out) << hex(c.in) << " chunk " << chunk;
            }
        }
        // The message is fixed because the table has a single failing case; another one would need
        // a message of its own.
        if (c.code) {
            EXPECT_TRUE(report.has("bad data in ahxd: 'G'"));
        }
    }
}

// Five characters make four bytes: 9jqo^ has the digits 24, 73, 80, 78 and 61 in base 85, which is
// 0x4D616E20 or "Man ". A final group of n characters gives n - 1 bytes, so "B`" gives one byte
// and a lone "!" is an error. The letter z stands for four zero bytes and may only come between
// groups.
TEST(Ascii85, Cases) {
    struct Case {
        std::string in;
        rvpdf_error code;
        std::string out;
        const char* message;
    } cases[] = {
        {"z~>", 0, std::string(4, '\0'), nullptr},
        {"9jqo^~>", 0, "Man ", nullptr},
        {"9jqo^BlbD-~>", 0, "Man is d", nullptr},
        {"9jqo^B`~>", 0, "Man i", nullptr},
        {"9jqo^Bla~>", 0, "Man is", nullptr},
        {std::string("9j\x00qo\x7f^\x08 ~>", 11), 0, "Man ", nullptr},
        {"9jqo^", 0, "Man ", nullptr},     // end of data without the marker
        {"9jqo^Bla", 0, "Man ", nullptr},  // and a partial group is dropped
        {"9jqo^~x", 0, "Man ", "bad eod marker in a85d"},
        {"!~>", -1, "", "partial final byte in a85d"},
        {"!!z!!~>", -1, "", "bad data in a85d: 'z'"},
        {"9jqo^{", -1, "", "bad data in a85d: '{'"},
    };
    for (const Case& c : cases) {
        // A chunk of 3 splits the four decoded bytes of a group across two reads.
        for (int chunk : {1, 3, 1000}) {
            ReportCapture report;
            Result r = decode(c.in, rvpdf_open_a85d, chunk);
            EXPECT_EQ(r.code, c.code) << c.in;
            if (!c.code) {
                EXPECT_EQ(r.bytes, c.out) << c.in << " chunk " << chunk;
            }
            // Checked whatever the code is, because a bad end marker is reported while decoding
            // still succeeds.
            if (c.message) {
                EXPECT_TRUE(report.has(c.message)) << c.in;
            }
        }
    }
}

// A length byte below 128 is followed by that many bytes plus one, so 2 copies three. Above 128,
// the next byte is repeated 257 minus the length: 0xFE gives 3 and 0x81 gives 128. 0x80 ends the
// data. Literals are split after some escapes because a hex escape would otherwise swallow a
// following A, B, C or D.
TEST(RunLength, Cases) {
    struct Case {
        std::string in;
        rvpdf_error code;
        std::string out;
    } cases[] = {
        {"\x02"
         "ABC\xFE"
         "D\x80",
         0, "ABCDDD"},
        {"\x02"
         "ABC\xFE"
         "D",
         0, "ABCDDD"},  // the end of data where a length is due
        {"\x80"
         "AB",
         0, ""},
        {"\x81Z\x80", 0, std::string(128, 'Z')},
        {"\x04"
         "AB",
         -1, ""},
        {"\xFE", -1, ""},
    };
    for (const Case& c : cases) {
        for (int chunk : {1, 1000}) {
            ReportCapture report;
            Result r = decode(c.in, rvpdf_open_rld, chunk);
            EXPECT_EQ(r.code, c.code) << hex(c.in);
            if (!c.code) {
                EXPECT_EQ(r.bytes, c.out) << hex(c.in);
            } else {
                // Both failing cases run out of data inside a run: 0x04 asks for five bytes and
                // finds two, and 0xFE lacks the byte to repeat.
                EXPECT_TRUE(report.has("premature end of data in run length decode"));
            }
        }
    }
}

TEST(Lzw, CodeBeyondTheNextFreeOneFails) {
    // 9-bit codes: clear, 'A', 300 while the next free code is 258.
    std::string data = {char(0x80), char(0x10), char(0x65), char(0x90), char(0x10)};
    // The fourth code in data is 257, the end marker, so a decoder that let 300 pass would finish
    // normally and return 0.
    ReportCapture report;
    Result r = decode(data, [](rvpdf_stream* s) { return rvpdf_open_lzwd(s, nullptr); });
    EXPECT_EQ(r.code, -1);
    EXPECT_TRUE(report.has("out of range code encountered in lzw decode"));
    // The first code after a clear naming the next free code: nothing to build it from.
    std::string kwk = {char(0x80), char(0x40), char(0x80), char(0x40)};  // clear, 258, ...
    r = decode(kwk, [](rvpdf_stream* s) { return rvpdf_open_lzwd(s, nullptr); });
    // A code equal to the next free one normally means the previous string plus its own first
    // byte, and after a clear there is no previous string.
    EXPECT_EQ(r.code, -1);
}

TEST(Predictor, PngTagsAndRepeats) {
    // A row is one tag byte and four data bytes. The tag decides how each row is decoded, although
    // /Predictor says 12.
    rvpdf_obj* p = params("<< /Predictor 12 /Columns 4 >>");
    // Row 1 plain, row 2 tag 5 repeats row 1, row 3 Up adds one to each byte of row 2.
    std::string rows = std::string(
                           "\x00"
                           "abcd",
                           5) +
                       std::string(
                           "\x05"
                           "zzzz",
                           5) +
                       std::string("\x02\x01\x01\x01\x01", 5);
    // Up works on the decoded row above, so row 3 adds to "abcd" and gives "bcde"; the z bytes of
    // row 2 leave no trace. Reads of 3 bytes cross the ends of the 4-byte rows.
    Result r = decode(
        rows, [&](rvpdf_stream* s) { return rvpdf_open_predict(s, p); }, 3);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.bytes, "abcdabcdbcde");
    rvpdf_drop_obj(p);
}

// An unknown predictor is reported, and the data then passes unchanged, even though 8 bytes are
// not a whole number of 3-byte rows.
TEST(Predictor, InvalidPredictorPassesData) {
    rvpdf_obj* p = params("<< /Predictor 7 /Columns 3 >>");
    ReportCapture report;
    Result r = decode("abcdefgh", [&](rvpdf_stream* s) { return rvpdf_open_predict(s, p); });
    EXPECT_EQ(r.bytes, "abcdefgh");
    EXPECT_TRUE(report.has("invalid predictor: 7"));
    rvpdf_drop_obj(p);
}

// The cases cover colour counts of 0 and 64, a sample size of 3 bits, no columns, and row sizes
// too large for 32-bit arithmetic: 2^30 columns of 32 colours at 16 bits are 2^39 bits. The last
// is just over the limit, as 5592406 * 3 is 16,777,218 bytes and 16 MiB is 16,777,216.
TEST(Predictor, ParametersBeyondTheRowBuffersFail) {
    for (const char* text :
         {"<< /Predictor 12 /Colors 64 >>", "<< /Predictor 12 /Colors 0 >>",
          "<< /Predictor 2 /BitsPerComponent 3 >>", "<< /Predictor 12 /Columns 0 >>",
          "<< /Predictor 12 /Columns 1073741824 /Colors 32 /BitsPerComponent 16 >>",
          "<< /Predictor 12 /Columns 2147483647 /Colors 32 /BitsPerComponent 16 >>",
          "<< /Predictor 15 /Columns 5592406 /Colors 3 >>"}) {
        rvpdf_obj* p = params(text);
        ReportCapture report;
        Result r = decode(std::string("\0"
                                      "abcdefgh",
                                      9),
                          [&](rvpdf_stream* s) { return rvpdf_open_predict(s, p); });
        // The opener still returns a stream; the failure shows when decode() reads from it.
        EXPECT_EQ(r.code, -1) << text;
        rvpdf_drop_obj(p);
    }
    // 16 MiB rows are still decoded.
    rvpdf_obj* p = params("<< /Predictor 15 /Columns 5592405 /Colors 3 >>");
    // 5592405 * 3 is 16,777,215 bytes, one below 16 MiB. The ten input bytes are a tag and nine
    // bytes of a row that is cut short, and those nine still come out.
    Result r =
        decode(std::string(10, '\0'), [&](rvpdf_stream* s) { return rvpdf_open_predict(s, p); });
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.bytes, std::string(9, '\0'));
    rvpdf_drop_obj(p);
}

TEST(Flate, TruncatedAndDamagedData) {
    std::string plain(5000, 'q');
    // compress() takes the room available in len and leaves the size used there, hence the resize
    // afterwards.
    uLongf len = compressBound(uLong(plain.size()));
    std::string z(len, 0);
    compress(reinterpret_cast<Bytef*>(&z[0]), &len, reinterpret_cast<const Bytef*>(plain.data()),
             uLong(plain.size()));
    z.resize(len);
    Result r = decode(z, rvpdf_open_flated);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.bytes, plain);
    {
        ReportCapture report;
        // Cut data is reported but is not an error: the read ends with code 0.
        r = decode(z.substr(0, z.size() / 2), rvpdf_open_flated);
        EXPECT_EQ(r.code, 0);
        EXPECT_TRUE(report.has("premature end of data in flate filter"));
    }
    {
        ReportCapture report;
        // The first two bytes are a valid zlib header. The 0xFF after them announces a block of
        // the reserved type 3, which zlib rejects.
        r = decode(std::string("\x78\x9c\xff\xff\xff\xff garbage follows", 22), rvpdf_open_flated);
        EXPECT_LT(r.code, 0);
        EXPECT_TRUE(report.has("zlib error: "));
    }
}

// openssl pads the plain text to whole blocks by default and does not write the IV when it is
// given with -iv. It is put in front here, where the filter expects it.
std::string openssl_aes(int bits, const std::string& key, const std::string& iv,
                        const std::string& plain) {
    ProgramResult out = run(
        {"openssl", "enc", "-aes-" + std::to_string(bits) + "-cbc", "-K", hex(key), "-iv", hex(iv)},
        plain);
    EXPECT_EQ(out.status, 0);
    return iv + out.output;
}

TEST(Aes, DecryptsOpensslOutputWithTheIvInFront) {
    std::string key16 = "0123456789abcdef";
    std::string key32 = "0123456789abcdef0123456789ABCDEF";
    std::string iv = "fedcba9876543210";
    // The sizes lie around the 16-byte block and around 4096. Whole blocks gain a full block of
    // padding: 16 bytes become 32, or 48 with the IV, and an empty text still has one block to
    // decrypt.
    for (size_t size : {0, 1, 15, 16, 17, 4095, 4096, 10000}) {
        std::string plain;
        // The pattern repeats only after 256 bytes, so a lost or swapped block changes the result.
        for (size_t i = 0; i < size; i++)
            plain += char(i * 7 + 3);
        for (const std::string& key : {key16, key32}) {
            std::string enc = openssl_aes(int(key.size() * 8), key, iv, plain);
            for (int chunk : {1, 5000}) {
                Result r = decode(
                    enc,
                    [&](rvpdf_stream* s) {
                        return rvpdf_open_aesd(s,
                                               reinterpret_cast<const unsigned char*>(key.data()),
                                               unsigned(key.size()));
                    },
                    chunk);
                EXPECT_EQ(r.code, 0) << size;
                EXPECT_EQ(r.bytes, plain) << size << " key " << key.size() << " chunk " << chunk;
            }
        }
    }
}

TEST(Aes, BadStreams) {
    std::string key = "0123456789abcdef";
    auto open = [&](rvpdf_stream* s) {
        return rvpdf_open_aesd(s, reinterpret_cast<const unsigned char*>(key.data()), 16);
    };
    // A last block whose padding byte is 0: encrypt 16 bytes ending in 0 without padding.
    ProgramResult out = run({"openssl", "enc", "-aes-128-cbc", "-nopad", "-K", hex(key), "-iv",
                             hex(std::string(16, 'i'))},
                            std::string(15, 'x') + '\0');
    ASSERT_EQ(out.status, 0);
    {
        ReportCapture report;
        // The IV in front must be the one given to openssl, because it also enters the decryption
        // of this single block.
        Result r = decode(std::string(16, 'i') + out.output, open);
        EXPECT_EQ(r.code, -1);
        EXPECT_TRUE(report.has("aes padding out of range: 0"));
    }
    {
        ReportCapture report;
        // Sixteen bytes serve as the IV, and the remaining four are not a whole block.
        Result r = decode(std::string(20, 'z'), open);
        EXPECT_EQ(r.code, -1);
        EXPECT_TRUE(report.has("partial block in aes filter"));
    }
    {
        ReportCapture report;
        // Ten bytes do not even fill the IV.
        Result r = decode(std::string(10, 'z'), open);
        EXPECT_EQ(r.code, -1);
        EXPECT_TRUE(report.has("premature end in aes filter"));
    }
    // The data is well formed here. The failure comes from the key length: 20 bytes is no AES key
    // size, which is 16, 24 or 32.
    Result r = decode(openssl_aes(128, key, "iviviviviviviviv", "plain"), [&](rvpdf_stream* s) {
        return rvpdf_open_aesd(s, reinterpret_cast<const unsigned char*>(key.data()), 20);
    });
    EXPECT_EQ(r.code, -1);
}

// RC4 combines data with a key stream by exclusive or, so encrypting again with the same key
// decrypts. The filter sets up its own state from the key instead of sharing ctx.
TEST(Arc4, FilterDecryptsAsItEncrypts) {
    std::string key = "Key\x01\x02";
    std::string plain(10000, 'p');
    rvpdf_arc4_ctx ctx;
    rvpdf_arc4_init(&ctx, reinterpret_cast<const unsigned char*>(key.data()), unsigned(key.size()));
    std::string enc(plain.size(), 0);
    rvpdf_arc4_encrypt(&ctx, reinterpret_cast<unsigned char*>(&enc[0]),
                       reinterpret_cast<const unsigned char*>(plain.data()),
                       unsigned(plain.size()));
    Result r = decode(
        enc,
        [&](rvpdf_stream* s) {
            return rvpdf_open_arc4(s, reinterpret_cast<const unsigned char*>(key.data()),
                                   unsigned(key.size()));
        },
        333);
    // 10000 is not a multiple of 333, and the key stream has to continue across reads; restarting
    // it at each read would spoil everything after the first.
    EXPECT_EQ(r.bytes, plain);
}

TEST(NullFilter, PassesAtMostItsLength) {
    for (int len : {-5, 0, 3, 100}) {
        // With reads of 4 bytes, a length of 3 ends inside the first read, and a length of 100
        // ends with the ten bytes of input.
        Result r = decode(
            "abcdefghij", [&](rvpdf_stream* s) { return rvpdf_open_null(s, len); }, 4);
        // The length is clamped before the cast, since -5 as a size_t would be huge and select the
        // whole string.
        EXPECT_EQ(r.bytes,
                  std::string("abcdefghij").substr(0, size_t(std::max(0, std::min(len, 10)))));
    }
}

// Every stream of the fixture maker's file decodes to its plain data and to what qpdf prints.
TEST(FilterFixture, DecodesAsQpdf) {
    TempDir dir;
    std::string pdf = dir.file("filters.pdf");
    std::string manifest = dir.file("manifest.json");
    int status = fixture_tool({"filters", pdf, manifest}).status;
    ASSERT_EQ(status, 0);
    // Standard error is merged into the output so that a failed check prints the complaints of
    // qpdf.
    ProgramResult check = run({"qpdf", "--check", pdf}, {}, {}, StandardError::InOutput);
    ASSERT_EQ(check.status, 0) << check.output;
    // The manifest: {"N": {"name": ..., "plain": hex}, ...}, read with the library's own parser.
    std::string text = readFile<std::string>(manifest);
    Doc doc;
    ASSERT_EQ(rvpdfs_open_xref(&doc.xref, pdf.c_str(), nullptr), 0);
    // Entries are found by searching the text, so the spacing must match exactly, and "plain" must
    // follow "name" within an entry.
    size_t at = 0;
    int streams = 0;
    while ((at = text.find("\"name\": \"", at)) != std::string::npos) {
        // Searches backwards from the name for the end of the key and then for its opening quote:
        // in "7": {"name": " this cuts out 7, the object number.
        size_t num_end = text.rfind("\": {", at);
        size_t num_start = text.rfind('"', num_end - 1) + 1;
        int num = std::stoi(text.substr(num_start, num_end - num_start));
        // 9 is the length of the searched text up to the opening quote of the name; the 10 below
        // does the same for "plain".
        std::string name = text.substr(at + 9, text.find('"', at + 9) - at - 9);
        size_t plain_at = text.find("\"plain\": \"", at) + 10;
        std::string plain =
            fromHex<std::string>(text.substr(plain_at, text.find('"', plain_at) - plain_at));
        // Moves past this entry so that the next search finds the following one.
        at = plain_at;
        SCOPED_TRACE(name);
        rvpdf_buffer* buf;
        ASSERT_EQ(rvpdfs_load_stream(&buf, doc.xref, num, 0), 0);
        std::string ours(reinterpret_cast<char*>(buf->data), size_t(buf->len));
        rvpdf_drop_buffer(buf);
        EXPECT_EQ(ours, plain);
        ProgramResult theirs =
            run({"qpdf", "--show-object=" + std::to_string(num), "--filtered-stream-data", pdf});
        EXPECT_EQ(theirs.status, 0);
        EXPECT_EQ(ours, theirs.output);
        streams++;
    }
    // If the manifest changed its form, the loop could match nothing and pass without a
    // comparison; this count catches that.
    EXPECT_GE(streams, 25);
}

// The stream is object 2, the number load() reads.
std::string one_stream_pdf(const std::string& dict, const std::string& data) {
    return build_pdf(
        {"<< /Type /Catalog >>", "<< " + dict + " /Length " + std::to_string(data.size()) +
                                     " >>\nstream\n" + data + "\nendstream"},
        "/Root 1 0 R");
}

Result load(const std::string& pdf, bool raw = false) {
    Doc doc;
    doc.bytes = pdf;
    EXPECT_EQ(rvpdfs_open_xref_from_mem(&doc.xref,
                                        reinterpret_cast<const unsigned char*>(doc.bytes.data()),
                                        int(doc.bytes.size())),
              0);
    rvpdf_buffer* buf;
    rvpdf_error code = raw ? rvpdfs_load_raw_stream(&buf, doc.xref, 2, 0)
                           : rvpdfs_load_stream(&buf, doc.xref, 2, 0);
    Result r{code, ""};
    // The buffer is read and dropped only on success, as buf has no initial value of its own.
    if (!code) {
        r.bytes.assign(reinterpret_cast<char*>(buf->data), size_t(buf->len));
        rvpdf_drop_buffer(buf);
    }
    return r;
}

TEST(StreamObjects, ExpectedSizesSetTheBombLimit) {
    // Estimates chain from filter to filter: ASCII85 turns 1000 into 800, and Flate triples that
    // to 2400. A name that is not known, such as "Fl", leaves the length as it is.
    EXPECT_EQ(rvpdfs_guess_length(rvpdfs_guess_length(1000, "ASCII85Decode"), "FlateDecode"), 2400);
    EXPECT_EQ(rvpdfs_guess_length(1000, "ASCIIHexDecode"), 500);
    EXPECT_EQ(rvpdfs_guess_length(1000, "RunLengthDecode"), 3000);
    EXPECT_EQ(rvpdfs_guess_length(1000, "LZWDecode"), 2000);
    EXPECT_EQ(rvpdfs_guess_length(1000, "Fl"), 1000);
    // Nine times INT_MAX needs 64 bits. Three times half of INT64_MAX would overflow even those,
    // and the result must still be positive.
    EXPECT_EQ(rvpdfs_guess_length(int64_t(INT_MAX) * 3, "FlateDecode"), int64_t(INT_MAX) * 9);
    int64_t big = INT64_MAX / 2;
    EXPECT_GT(rvpdfs_guess_length(big, "FlateDecode"), 0);

    // [/ASCIIHexDecode /FlateDecode] with /Length 1000 expects 1500 bytes: up to 300,199 decoded
    // bytes pass.
    for (int size : {300199, 300200}) {
        // 200 times 1500 is 300,000, and the two sizes sit where division by 200 steps from 1500
        // to 1501.
        std::string plain(size_t(size), '\0');
        uLongf len = compressBound(uLong(size));
        std::string z(len, 0);
        compress2(reinterpret_cast<Bytef*>(&z[0]), &len,
                  reinterpret_cast<const Bytef*>(plain.data()), uLong(size), 9);
        z.resize(len);
        std::string data = hex(z) + ">";
        ASSERT_LT(data.size(), 1000u);
        // Spaces behind the end marker bring the stream to exactly 1000 bytes without changing
        // what it decodes to. The estimate depends on that length, hence the check above that the
        // hex text is shorter.
        data += std::string(1000 - data.size(), ' ');
        ReportCapture report;
        Result r = load(one_stream_pdf("/Filter [/ASCIIHexDecode /FlateDecode]", data));
        if (size == 300199) {
            EXPECT_EQ(r.code, 0);
            EXPECT_EQ(r.bytes.size(), size_t(size));
        } else {
            EXPECT_EQ(r.code, -1);
            EXPECT_TRUE(report.has("compression bomb detected"));
        }
    }
}

// These filters leave the data as it is and loading still succeeds, so the caller gets the coded
// bytes. The null message for JPXDecode means that reports are not checked.
TEST(StreamObjects, UndecodedFilters) {
    struct Case {
        const char* dict;
        const char* message;
    } cases[] = {
        {"/Filter /DCTDecode", "TODO - DCTDecode"},
        {"/Filter /DCT", "unknown filter name (DCT)"},
        {"/Filter /JBIG2Decode", "TODO - JBIG2Decode"},
        {"/Filter /JPXDecode", nullptr},
        {"/Filter /Crypt /DecodeParms << /Name /Identity >>",
         "crypt filter in unencrypted document"},
        {"/Filter /Whatever", "unknown filter name (Whatever)"},
    };
    std::string data = "\xFF\xD8\xFF\xE0 raw bytes";
    for (const Case& c : cases) {
        ReportCapture report;
        Result r = load(one_stream_pdf(c.dict, data));
        EXPECT_EQ(r.code, 0) << c.dict;
        EXPECT_EQ(r.bytes, data) << c.dict;
        if (c.message) {
            EXPECT_TRUE(report.has(c.message)) << c.dict;
        }
    }
}

TEST(StreamObjects, InlineStreams) {
    // Inside this test, hex is the dictionary and hides the hex() function used elsewhere.
    rvpdf_obj* hex = params("<< /Filter /AHx >>");
    rvpdf_obj* none = params("<< /W 2 >>");
    Result r = decode("4142>tail", [&](rvpdf_stream* s) {
        rvpdf_stream* f = rvpdfs_open_inline_stream(s, nullptr, hex, 9);
        // The inline stream holds its own reference to s, and decode() drops only the returned
        // stream, so the reference passed in is released here.
        rvpdf_drop_stream(s);
        return f;
    });
    EXPECT_EQ(r.bytes, "AB");
    r = decode("4142>tail", [&](rvpdf_stream* s) {
        // Without a filter the length alone limits the data: three bytes of the input give "414".
        rvpdf_stream* f = rvpdfs_open_inline_stream(s, nullptr, none, 3);
        rvpdf_drop_stream(s);
        return f;
    });
    EXPECT_EQ(r.bytes, "414");
    rvpdf_drop_obj(hex);
    rvpdf_drop_obj(none);
}

TEST(StreamObjects, PredictorOnlyFromTwo) {
    std::string plain = "abcdefgh";
    uLongf len = 100;
    std::string z(len, 0);
    // The explicit length keeps the zero tag byte, which a plain literal would end at.
    std::string rows = std::string("\x00", 1) + plain;
    compress(reinterpret_cast<Bytef*>(&z[0]), &len, reinterpret_cast<const Bytef*>(rows.data()),
             uLong(rows.size()));
    z.resize(len);
    Result r =
        load(one_stream_pdf("/Filter /FlateDecode /DecodeParms << /Predictor 12 /Columns 8 >>", z));
    EXPECT_EQ(r.bytes, plain);
    // Predictor 1 means no prediction, so the tag byte stays and nine bytes come out, where
    // predictor 12 removed it and gave eight.
    r = load(one_stream_pdf("/Filter /FlateDecode /DecodeParms << /Predictor 1 /Columns 8 >>", z));
    EXPECT_EQ(r.bytes, rows);
}

}  // namespace
