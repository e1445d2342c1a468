// Streams over files, memory and generated data; buffers; the whole-stream reader and its limits.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <climits>

#include "pdf_test_util.h"
#include "primitive_types/filters.h"
#include "testing/peerkit/peerkit.h"

using namespace peerkit;
using namespace pdftest;

namespace {

// A stream that produces a given number of bytes without storing them, recording its calls.
struct Generated {
    // Counts down as bytes are handed out; at zero the read function returns 0, the end of the
    // stream.
    long long remaining;
    // The size of each read asked of the generator, which shows whether the stream filled its
    // buffer or read straight into the caller's memory.
    std::vector<int> requests;
    int fail_after = -1;  // calls before the read function fails
};

// Returns the number of bytes made, 0 at the end, or an error. With fail_after at 2 two calls
// succeed and the third fails, as do later ones, because the counter stays at 0; at -1 it does not
// fail.
int read_generated(rvpdf_stream* stm, unsigned char* buf, int len) {
    Generated* g = static_cast<Generated*>(stm->state);
    g->requests.push_back(len);
    if (g->fail_after == 0)
        return rvpdf_throw(RVPDF_HERE, "generated failure");
    if (g->fail_after > 0)
        g->fail_after--;
    int n = int(std::min<long long>(len, g->remaining));
    // The letter depends only on how many bytes remain, so the content is the same however the
    // reads are split. With 20000 left it starts with 'g', as 20000 % 26 is 6.
    for (int i = 0; i < n; i++)
        buf[i] = (unsigned char)('a' + (g->remaining - i) % 26);
    g->remaining -= n;
    return n;
}

// Takes over the caller's reference and drops it at the end of the scope, also when an ASSERT
// leaves the test early. Copying is deleted because two copies would drop the same reference
// twice.
struct Stream {
    rvpdf_stream* p;
    explicit Stream(rvpdf_stream* s) : p(s) {}
    ~Stream() { rvpdf_drop_stream(p); }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
};

// Reads a generated stream of the given size to its end and frees the result, leaving only its
// length and the error code. The generator is declared before the stream, which holds a pointer to
// it and so has to be destroyed first.
rvpdf_error read_all_generated(long long size, int64_t initial, int* len) {
    Generated g{size, {}};
    Stream stm(rvpdf_new_stream(&g, read_generated, nullptr));
    rvpdf_buffer* buf;
    rvpdf_error code = rvpdf_read_all(&buf, stm.p, initial);
    *len = code ? 0 : buf->len;
    if (!code)
        rvpdf_drop_buffer(buf);
    return code;
}

// Each limit is tested on both sides, and it grows with the expected size: with no expectation
// 204999 bytes pass and 205000 fail, while an expectation of 2000 allows 400199. An empty stream
// is no error.
TEST(ReadAll, CompressionBombLimit) {
    struct Case {
        long long size;
        int64_t initial;
        bool ok;
    } cases[] = {{204999, 0, true},     {205000, 0, false}, {400199, 2000, true},
                 {400200, 2000, false}, {0, 0, true},       {1024, 1, true}};
    for (const Case& c : cases) {
        ReportCapture report;
        int len;
        rvpdf_error code = read_all_generated(c.size, c.initial, &len);
        if (c.ok) {
            EXPECT_EQ(code, 0) << c.size;
            EXPECT_EQ(len, c.size);
        } else {
            EXPECT_EQ(code, -1) << c.size;
            EXPECT_TRUE(report.has("compression bomb detected")) << c.size;
        }
    }
}

// An expected size from the file does not decide the first allocation.
TEST(ReadAll, ExpectationDoesNotAllocate) {
    Generated g{10, {}};
    Stream stm(rvpdf_new_stream(&g, read_generated, nullptr));
    rvpdf_buffer* buf;
    // The caller announces 2100000000 bytes and the stream delivers ten. The capacity must follow
    // what arrives, staying within 1 << 20.
    ASSERT_EQ(rvpdf_read_all(&buf, stm.p, int64_t(700000000) * 3), 0);
    EXPECT_EQ(buf->len, 10);
    EXPECT_LE(buf->cap, 1 << 20);
    rvpdf_drop_buffer(buf);
}

// Two reads succeed before the third fails. The bytes already read are discarded and the buffer
// pointer is set to null, so the caller has nothing to drop.
TEST(ReadAll, ReadErrorsFail) {
    ReportCapture report;
    Generated g{100000, {}, 2};
    Stream stm(rvpdf_new_stream(&g, read_generated, nullptr));
    rvpdf_buffer* buf;
    EXPECT_EQ(rvpdf_read_all(&buf, stm.p, 0), -1);
    EXPECT_EQ(buf, nullptr);
    EXPECT_TRUE(report.has("generated failure"));
    EXPECT_TRUE(report.has("read error"));
}

// A requested size of 0 still gives 16 bytes, and growing adds half: 16 becomes 24. Shrinking
// below the length cuts the length as well, 20 to 10. After the keep there are two references,
// hence the two drops.
TEST(Buffers, Growth) {
    rvpdf_buffer* buf = rvpdf_new_buffer(0);
    EXPECT_EQ(buf->cap, 16);
    EXPECT_EQ(rvpdf_grow_buffer(buf), 0);
    EXPECT_EQ(buf->cap, 24);
    buf->len = 20;
    rvpdf_resize_buffer(buf, 10);
    EXPECT_EQ(buf->len, 10);
    EXPECT_EQ(rvpdf_keep_buffer(buf)->refs, 2);
    rvpdf_drop_buffer(buf);
    rvpdf_drop_buffer(buf);
    // A buffer at the int limit cannot grow: the grow fails before touching the data.
    rvpdf_buffer full = {1, nullptr, INT_MAX, INT_MAX};
    ReportCapture report;
    EXPECT_EQ(rvpdf_grow_buffer(&full), -1);
    EXPECT_EQ(full.cap, INT_MAX);
}

TEST(Streams, ShortReadsAndTheBufferBypass) {
    Generated g{20000, {}};
    Stream stm(rvpdf_new_stream(&g, read_generated, nullptr));
    std::vector<unsigned char> dest(10000);
    // A small read fills the whole internal buffer, so the generator is asked for
    // RVPDF_STREAM_BUFFER bytes and not for 100.
    EXPECT_EQ(rvpdf_read(stm.p, dest.data(), 100), 100);
    EXPECT_EQ(g.requests.back(), RVPDF_STREAM_BUFFER);
    // 3996 bytes are buffered; the rest of a large request goes straight to the reader.
    EXPECT_EQ(rvpdf_read(stm.p, dest.data(), 9000), 9000);
    EXPECT_EQ(g.requests.back(), 9000 - 3996);
    // The position counts what the caller has received, 100 + 9000, including the bytes that never
    // went through the buffer.
    EXPECT_EQ(rvpdf_tell(stm.p), 9100);
}

TEST(Streams, ErrorsEndTheStream) {
    ReportCapture report;
    Generated g{20000, {}, 1};
    Stream stm(rvpdf_new_stream(&g, read_generated, nullptr));
    unsigned char dest[100];
    EXPECT_EQ(rvpdf_read(stm.p, dest, 100), 100);
    std::vector<unsigned char> rest(5000);
    // The buffer still holds unread bytes, but a request that runs into the error returns -1
    // instead of a short count. After that the stream counts as ended, and reads give 0.
    EXPECT_EQ(rvpdf_read(stm.p, rest.data(), 5000), -1);
    EXPECT_TRUE(stm.p->error);
    EXPECT_EQ(rvpdf_read(stm.p, rest.data(), 10), 0);

    Generated g2{20000, {}, 0};
    Stream stm2(rvpdf_new_stream(&g2, read_generated, nullptr));
    // Reading a single byte cannot tell an error from the end, as both give -1; only the reported
    // warning shows the difference.
    EXPECT_EQ(rvpdf_read_byte(stm2.p), -1);
    EXPECT_TRUE(report.has("read error; treating as end of file"));
}

// File and memory streams over the same bytes behave alike.
TEST(Streams, FileAndMemoryAgree) {
    TempDir dir;
    std::string data;
    for (int i = 0; i < 10000; i++)
        data += char(i % 2 ? '\n' : 'a' + i % 26);
    data += "line one\r\nline two\rline three\nend";
    writeFile(dir.file("data"), data);
    Stream file(rvpdf_open_file(dir.file("data").c_str()));
    ASSERT_NE(file.p, nullptr);
    Stream mem(
        rvpdf_open_memory(reinterpret_cast<const unsigned char*>(data.data()), int(data.size())));
    // Each step appends what it saw; the steps are statements so that they run in order.
    // Whence 2 counts back from the end on a memory stream, forward from it on a file.
    auto script = [](rvpdf_stream* s, int back) {
        std::string log;
        unsigned char buf[6000];
        int n = rvpdf_read(s, buf, 10);
        log += std::to_string(n) + ":" + std::string(reinterpret_cast<char*>(buf), 10) + ";";
        rvpdf_seek(s, 5000, 0);
        log += std::to_string(rvpdf_tell(s)) + ";";
        int c = rvpdf_read_byte(s);
        log += std::to_string(c) + ",";
        log += std::to_string(rvpdf_peek_byte(s)) + ";";
        // Reading one byte moved to 5001 and the peek did not move at all, so 100 back is 4901.
        rvpdf_seek(s, -100, 1);
        log += std::to_string(rvpdf_tell(s)) + ";";
        n = 0;
        while (n < 5800) {
            int k = rvpdf_read(s, buf + n, 5800 - n);
            if (k <= 0)
                break;
            n += k;
        }
        log += std::to_string(n) + ":" + std::string(reinterpret_cast<char*>(buf) + 5790, 10) + ";";
        rvpdf_seek(s, back, 2);
        log += std::to_string(rvpdf_tell(s)) + ";";
        char line[64];
        // The tail has four lines, the last without a line end. The fifth read is already at the
        // end and gives an empty line, hence the double bar expected below.
        for (int i = 0; i < 5; i++) {
            rvpdf_read_line(s, line, sizeof line);
            log += std::string(line) + "|";
        }
        rvpdf_seek(s, 3, 0);
        log += std::to_string(rvpdf_tell(s)) + ",";
        c = rvpdf_read_byte(s);
        log += std::to_string(c) + ";";
        rvpdf_seek(s, 0, 2);
        log += std::to_string(rvpdf_tell(s)) + ",";
        c = rvpdf_read_byte(s);
        log += std::to_string(c);
        return log;
    };
    // The tail is 10 + 9 + 11 + 3 = 33 bytes, so both signs lead to offset 10000, where "line one"
    // begins.
    std::string from_file = script(file.p, -33);
    EXPECT_EQ(from_file, script(mem.p, 33));
    EXPECT_NE(from_file.find(";line one|line two|line three|end||"), std::string::npos)
        << from_file;
}

// The cases share one stream and build on each other: 3 back from the end is 7, 2 back from there
// is 5, and 50 back stops at 0. Targets outside the data are moved to the nearest end, so 20
// becomes 10.
TEST(Streams, MemorySeeks) {
    const unsigned char bytes[10] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
    Stream stm(rvpdf_open_memory(bytes, 10));
    struct Case {
        int offset;
        int whence;
        int tell;
    } cases[] = {{4, 0, 4},  {20, 0, 10}, {0, 2, 10}, {3, 2, 7},
                 {-2, 1, 5}, {-50, 1, 0}, {-5, 0, 0}, {30, 2, 0}};
    for (const Case& c : cases) {
        rvpdf_seek(stm.p, c.offset, c.whence);
        EXPECT_EQ(rvpdf_tell(stm.p), c.tell) << c.offset << " " << c.whence;
    }
}

// The limit includes the closing zero, so a limit of 4 yields "ABC" and leaves 'D' for the next
// read. A carriage return with its line feed counts as one line end, while two line feeds are two.
// The byte read afterwards shows exactly how much was consumed.
TEST(Streams, ReadLine) {
    struct Case {
        std::string bytes;
        int max;
        std::string line;
        int next;
    } cases[] = {{"A\r\nB", 10, "A", 'B'},  {"A\rB", 10, "A", 'B'}, {"A\nB", 10, "A", 'B'},
                 {"ABCDEF", 4, "ABC", 'D'}, {"", 10, "", -1},       {"\n\nX", 10, "", '\n'}};
    for (const Case& c : cases) {
        Stream stm(rvpdf_open_memory(reinterpret_cast<const unsigned char*>(c.bytes.data()),
                                     int(c.bytes.size())));
        char line[16];
        rvpdf_read_line(stm.p, line, c.max);
        EXPECT_EQ(std::string(line), c.line);
        EXPECT_EQ(rvpdf_read_byte(stm.p), c.next);
    }
}

TEST(Streams, FilterStreamsSeekForwardOnly) {
    std::string hex = "30313233343536373839>";
    Stream mem(
        rvpdf_open_memory(reinterpret_cast<const unsigned char*>(hex.data()), int(hex.size())));
    // The filter gets a reference of its own, so that it and the guard of the memory stream can
    // each drop one.
    Stream f(rvpdf_open_ahxd(rvpdf_keep_stream(mem.p)));
    ReportCapture report;
    EXPECT_EQ(rvpdf_read_byte(f.p), '0');
    // A filter can only move ahead by decoding and discarding: one byte has been read, five are
    // skipped, and '6' is next.
    rvpdf_seek(f.p, 5, 1);
    EXPECT_EQ(rvpdf_read_byte(f.p), '6');
    // A refused seek leaves the position where it was, so the next byte is '7' and not '2'.
    rvpdf_seek(f.p, 2, 0);
    EXPECT_TRUE(report.has("cannot seek backwards"));
    EXPECT_EQ(rvpdf_read_byte(f.p), '7');
    rvpdf_seek(f.p, 0, 2);
    EXPECT_TRUE(report.has("cannot seek"));
    // Skipping past the end is no failure; it stops at the end, and the next read gives -1.
    rvpdf_seek(f.p, 100, 1);
    EXPECT_EQ(rvpdf_read_byte(f.p), -1);
}

TEST(Streams, OpenFailures) {
    EXPECT_EQ(rvpdf_open_file("/nonexistent/x"), nullptr);
    TempDir dir;
    writeFile(dir.file("f"), "xyz");
    int fd = open(dir.file("f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    Stream stm(rvpdf_open_fd(fd));
    EXPECT_EQ(rvpdf_read_byte(stm.p), 'x');
    rvpdf_buffer* buf = rvpdf_new_buffer(8);
    buf->data[0] = 'q';
    buf->len = 1;
    Stream over(rvpdf_open_buffer(buf));
    rvpdf_drop_buffer(buf);  // the stream keeps it alive
    EXPECT_EQ(rvpdf_read_byte(over.p), 'q');
    // The buffer has room for 8 bytes but a length of 1, and the stream ends at the length.
    EXPECT_EQ(rvpdf_read_byte(over.p), -1);
}

}  // namespace
