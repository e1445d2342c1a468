// The LZW compressor and expander, judged by qpdf (our streams as PDF LZWDecode streams) and by the
// LZW strips of TIFF files that python3-pil writes.
#include "LZW.h"

#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using peerkit::readFile;
using peerkit::TempDir;
using peerkit::writeFile;

// The coder's return code together with the bytes it reported as written. The bytes are filled in
// on failure too, so a test can check what was produced before a -1.
struct Outcome {
    int result;
    std::string bytes;
};

const unsigned char* bytesOf(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// The compressor's or the expander's output into an area of the capacity; guard bytes after the
// area must stay untouched.
Outcome lzw(bool compressing, const std::string& input, size_t capacity, size_t guard = 16) {
    // The guard lies in the same string, directly behind the capacity, and has a known fill, so an
    // overrun of up to 16 bytes shows up as a changed byte even without a sanitizer.
    std::string area(capacity + guard, '\x5a');
    // Goes in as the room available and comes back as the number of bytes written.
    uint64_t length = capacity;
    LZW coder;
    unsigned char* out = reinterpret_cast<unsigned char*>(area.data());
    const int result = compressing
                           ? coder.compressMemory(out, &length, bytesOf(input), input.size())
                           : coder.expandMemory(out, &length, bytesOf(input), input.size());
    EXPECT_LE(length, capacity);
    EXPECT_EQ(area.substr(capacity), std::string(guard, '\x5a')) << "written beyond the area";
    // Cuts off the guard and the unused room, so the result compares directly with the expected
    // bytes.
    area.resize(length);
    return {result, area};
}

Outcome compressed(const std::string& input, size_t capacity) {
    return lzw(true, input, capacity);
}

std::string compressed(const std::string& input) {
    // Codes are at most 12 bits wide, so even input without repeats takes about 1.5 bytes per
    // byte; twice the size leaves room for that. The extra 16 are for tiny inputs: the empty one
    // already gives 4 bytes.
    Outcome o = compressed(input, 2 * input.size() + 16);
    EXPECT_EQ(o.result, 0);
    return o.bytes;
}

Outcome expanded(const std::string& input, size_t capacity) {
    return lzw(false, input, capacity);
}

// Codes of the given widths packed most significant bit first, the last byte padded with zeros.
std::string packed(std::initializer_list<std::pair<unsigned, int>> codes) {
    std::string out;
    unsigned long bits = 0;
    int count = 0;
    // Bits already written are not cleared from the accumulator; they move up and the mask hides
    // them. A code must fit its width, since a larger one would be ORed into the bits of the code
    // before it.
    for (const auto& [code, width] : codes) {
        bits = (bits << width) | code;
        count += width;
        while (count >= 8) {
            count -= 8;
            out += char((bits >> count) & 0xff);
        }
    }
    // Codes 256 and 257 at 9 bits make 18 bits: 80 and 40 are written in the loop, and the
    // remaining 01 is shifted up by 6 to give 40.
    if (count)
        out += char((bits << (8 - count)) & 0xff);
    return out;
}

// Text of words from a small vocabulary, so that strings repeat as in documents.
std::string someText(std::mt19937_64& rng, size_t n) {
    static const char* const words[] = {"firma",     "documento", "certificato",  "marca",
                                        "temporale", "la",        "il",           "di",
                                        "per",       "stream",    "obj",          "endobj",
                                        "\n",        "0 0 1 rg",  "BT /F1 12 Tf", "ET"};
    std::string text;
    while (text.size() < n) {
        text += words[rng() % std::size(words)];
        text += ' ';
    }
    // The loop overshoots, so the last word is cut to give exactly n bytes.
    text.resize(n);
    return text;
}

// A PDF whose objects 3, 4, ... are the LZWDecode streams, with extra dictionary entries.
std::string pdfWithStreams(const std::vector<std::string>& streams, const std::string& extra = "") {
    std::string pdf = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    // The offset is noted before the object is written, and the count after that is its number.
    // The catalog thus becomes 1 and the page tree 2, as the references between them and in the
    // trailer expect, and the streams start at 3.
    auto object = [&](const std::string& body) {
        offsets.push_back(pdf.size());
        pdf += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
    };
    object("<< /Type /Catalog /Pages 2 0 R >>");
    object("<< /Type /Pages /Kids [] /Count 0 >>");
    for (const std::string& s : streams)
        object("<< /Length " + std::to_string(s.size()) + " /Filter /LZWDecode" + extra +
               " >>\nstream\n" + s + "\nendstream");
    const size_t xref = pdf.size();
    // One more than the objects written, for the free entry of object 0 that heads the table.
    pdf += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t offset : offsets) {
        // A cross-reference entry has a fixed size of 20 bytes, including the space before the
        // newline; the 21st byte is for the terminating zero.
        char entry[21];
        std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
        pdf += entry;
    }
    pdf += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) +
           " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

// A failure is recorded but does not stop the test; the output is returned anyway and then fails
// the caller's comparison.
std::string qpdfStream(const std::filesystem::path& pdf, int object) {
    peerkit::ProgramResult r = peerkit::run({"qpdf", "--show-object=" + std::to_string(object),
                                             "--filtered-stream-data", pdf.string()});
    EXPECT_EQ(r.status, 0) << "qpdf could not decode object " << object;
    return r.output;
}

TEST(LzwCompressor, WritesTheKnownStreams) {
    struct Case {
        std::string input;
        std::string hex;
    };
    // The second stream is the codes 256, 65, 66, 258, 260, 257 at 9 bits and two bits of padding.
    // 258 stands for AB and 260 for ABA, an entry the expander is only just defining when it reads
    // the code, so this short input covers that case as well. The empty input gives 256 and then
    // 257 twice.
    for (const Case& c : {Case{"", "80406020"}, Case{"ABABABA", "80104850282404"}}) {
        const std::string stream = compressed(c.input);
        EXPECT_EQ(peerkit::hex(stream), c.hex) << c.input;
        Outcome back = expanded(stream, 64);
        EXPECT_EQ(back.result, 0);
        EXPECT_EQ(back.bytes, c.input);
    }
}

TEST(LzwExpander, ReadsHandMadeCodes) {
    struct Case {
        const char* name;
        std::string stream;
        int result;
        std::string bytes;
    };
    // After a clear the first code must be a single byte, and assigned codes start at 258 with the
    // second one. After 256, 65, 66 the entry 258 is AB and 259 is the next to be defined: 259
    // would still be readable, 260 is not. Each failing case also lists the bytes that were
    // written before the bad code. In the case without an end code, the 5 padding bits are too few
    // for another code, and that counts as a normal end.
    const Case cases[] = {
        {"end right after the clear", packed({{256, 9}, {257, 9}}), 0, ""},
        {"a code being defined (KwKwK)", packed({{256, 9}, {65, 9}, {258, 9}, {257, 9}}), 0, "AAA"},
        {"several clears", packed({{256, 9}, {256, 9}, {65, 9}, {256, 9}, {66, 9}, {257, 9}}), 0,
         "AB"},
        {"no clear first", packed({{65, 9}, {66, 9}, {258, 9}, {257, 9}}), 0, "ABAB"},
        {"no end code", packed({{256, 9}, {65, 9}, {66, 9}}), 0, "AB"},
        {"first code an assigned one", packed({{256, 9}, {300, 9}, {257, 9}}), -1, ""},
        {"first code after a later clear", packed({{256, 9}, {65, 9}, {256, 9}, {259, 9}}), -1,
         "A"},
        {"a code beyond the next", packed({{256, 9}, {65, 9}, {66, 9}, {260, 9}, {257, 9}}), -1,
         "AB"},
        {"codes of undefined entries", packed({{256, 9}, {65, 9}, {511, 9}, {400, 9}}), -1, "A"},
    };
    for (const Case& c : cases) {
        Outcome o = expanded(c.stream, 64);
        EXPECT_EQ(o.result, c.result) << c.name;
        EXPECT_EQ(o.bytes, c.bytes) << c.name;
    }
}

// Both sides switch widths at the same codes, and the compressor clears at 4096 codes: lengths up
// to several clears, of text and of random bytes, come back.
TEST(LzwCompressor, RoundTripsAcrossWidthsAndClears) {
    std::mt19937_64 rng = peerkit::seededGenerator();
    for (size_t n : {1, 2, 3, 255, 256, 257, 300, 700, 1500, 3000, 5000, 9000, 20000, 70000}) {
        // The run of one letter makes the compressor use, time after time, the entry it has just
        // defined; random bytes fill the table fastest and so force the clears.
        for (const std::string& input :
             {someText(rng, n), peerkit::randomBytes<std::string>(rng, n), std::string(n, 'a')}) {
            const std::string stream = compressed(input);
            // The area has exactly the size of the input, so the expander must still reach the end
            // code when no room is left.
            Outcome back = expanded(stream, input.size());
            EXPECT_EQ(back.result, 0) << n;
            // Compared inside EXPECT_TRUE, so a mismatch does not print the strings themselves.
            EXPECT_TRUE(back.bytes == input) << n;
        }
    }
}

// qpdf's LZWDecode reads our streams with PDF's default early change, and not with
// /EarlyChange 0.
TEST(LzwCompressor, QpdfDecodesOurPdfStreams) {
    std::mt19937_64 rng = peerkit::seededGenerator();
    const std::string text = someText(rng, 400 * 1024);
    const std::string random = peerkit::randomBytes<std::string>(rng, 400 * 1024);
    TempDir dir;
    writeFile(dir / "lzw.pdf", pdfWithStreams({compressed(text), compressed(random)}));
    EXPECT_TRUE(qpdfStream(dir / "lzw.pdf", 3) == text);
    EXPECT_TRUE(qpdfStream(dir / "lzw.pdf", 4) == random);

    // With /EarlyChange 0 a reader widens its codes one code later and loses step at the first
    // change of width. That the text does not come back shows that the streams really depend on
    // the early change. Only the output is compared; the exit status is left open.
    writeFile(dir / "late.pdf",
              pdfWithStreams({compressed(text)}, " /DecodeParms << /EarlyChange 0 >>"));
    EXPECT_FALSE(peerkit::run({"qpdf", "--show-object=3", "--filtered-stream-data",
                               (dir / "late.pdf").string()})
                     .output == text);
}

// Bytes whose neighbouring pairs are all different: each byte but the first assigns one code, so a
// prefix of n bytes ends the stream with nextCode 257 + n.
std::string distinctPairs(std::mt19937_64& rng, size_t n) {
    // One flag per ordered pair of bytes, indexed by first * 256 + second.
    std::vector<bool> used(65536);
    std::string bytes(1, char(rng()));
    while (bytes.size() < n) {
        const unsigned previous = static_cast<unsigned char>(bytes.back());
        unsigned next = unsigned(rng() & 0xff);
        // Tries the following values until a pair is unused. This ends only while the previous
        // byte has an unused successor among its 256, so n has to stay far below 65536.
        while (used[previous * 256 + next])
            next = (next + 1) & 0xff;
        used[previous * 256 + next] = true;
        bytes += char(next);
    }
    return bytes;
}

// Streams that end where the expander widens its codes right before the end code (nextCode 511,
// 1023, 2047) and right after a clear, decoded by qpdf in one run.
TEST(LzwCompressor, QpdfDecodesStreamsEndingAtEveryWidth) {
    std::mt19937_64 rng = peerkit::seededGenerator();
    const std::string walk = distinctPairs(rng, 4000);
    std::vector<std::string> inputs, streams;
    // By nextCode = 257 + n, the lengths 254, 766 and 1790 reach 511, 1023 and 2047, and 3839
    // reaches 4096, where the table is cleared. Three lengths on either side catch a switch that
    // comes a code too early or too late. The longest prefix, 3842, must fit in the walk.
    for (size_t end : {254, 766, 1790, 3839}) {
        for (size_t n = end - 3; n <= end + 3; ++n) {
            inputs.push_back(walk.substr(0, n));
            streams.push_back(compressed(inputs.back()));
        }
    }
    TempDir dir;
    peerkit::writeFile(dir / "ends.pdf", pdfWithStreams(streams));
    const std::string prefix = (dir / "s").string();
    // The decode level makes qpdf write the expanded data, not the raw stream, into one file per
    // stream. The run's status is not checked here; the comparisons below notice missing output.
    peerkit::run({"qpdf", "--json", "--json-key=qpdf", "--json-stream-data=file",
                  "--json-stream-prefix=" + prefix, "--decode-level=generalized",
                  (dir / "ends.pdf").string(), (dir / "out.json").string()});
    for (size_t i = 0; i < inputs.size(); ++i) {
        // Files are named after the object number, and the first stream is object 3.
        EXPECT_TRUE(readFile<std::string>(prefix + "-" + std::to_string(i + 3)) == inputs[i])
            << "qpdf decodes the stream of " << inputs[i].size() << " bytes differently";
        EXPECT_TRUE(expanded(streams[i], inputs[i].size()).bytes == inputs[i]);
    }
}

// python3-pil writes TIFF strips with libtiff's LZW; each expands to its rows.
TEST(LzwExpander, RestoresPilTiffStrips) {
    TempDir dir;
    const std::string script = R"(
import random, sys
from PIL import Image
random.seed(int(sys.argv[2]))
w, h = 300, 200
pixels = bytes(random.choice(b'\x00\x10\x80\xff') if random.random() < 0.6
               else random.randrange(256) for _ in range(w * h * 3))
Image.frombytes('RGB', (w, h), pixels).save(sys.argv[1] + '.tif', compression='tiff_lzw')
open(sys.argv[1] + '.raw', 'wb').write(Image.open(sys.argv[1] + '.tif').tobytes())
tif = Image.open(sys.argv[1] + '.tif')
for offset, count in zip(tif.tag_v2[273], tif.tag_v2[279]):
    print(offset, count)
)";
    const std::string base = (dir / "image").string();
    peerkit::ProgramResult r = peerkit::run({"/usr/bin/python3", "-c", script, base, "7"});
    ASSERT_EQ(r.status, 0);
    const std::string tiff = readFile<std::string>(base + ".tif");
    const std::string raw = readFile<std::string>(base + ".raw");
    std::istringstream strips(r.output);
    std::string restored;
    size_t offset, count;
    int stripCount = 0;
    // The strips are independent streams, each expanded by a fresh coder, and they are joined in
    // the order listed, from the top row down.
    while (strips >> offset >> count) {
        ASSERT_LE(offset + count, tiff.size());
        Outcome o = expanded(tiff.substr(offset, count), raw.size());
        EXPECT_EQ(o.result, 0) << "strip at " << offset;
        restored += o.bytes;
        ++stripCount;
    }
    // With a single strip the test would not show that each one starts anew.
    EXPECT_GT(stripCount, 1);
    EXPECT_TRUE(restored == raw);
}

// A small area ends the expansion, and the compression, with -1: the area is filled and nothing
// beyond it is touched.
TEST(LzwCompressor, StopsAtTheEndOfTheArea) {
    std::mt19937_64 rng = peerkit::seededGenerator();
    const std::string text = someText(rng, 50000);
    const std::string stream = compressed(text);
    for (bool compressing : {false, true}) {
        const std::string& input = compressing ? text : stream;
        const std::string& whole = compressing ? stream : text;
        for (size_t size :
             {size_t(0), size_t(1), size_t(100), whole.size() / 2, whole.size() - 1}) {
            Outcome o = lzw(compressing, input, size);
            EXPECT_EQ(o.result, -1) << size;
            EXPECT_EQ(o.bytes.size(), size);
            EXPECT_TRUE(whole.compare(0, size, o.bytes) == 0) << size;
        }
        // One byte less gave -1 above, the exact size gives 0: a full area is an error only if
        // another byte has to go into it.
        Outcome exact =
            compressing ? compressed(input, whole.size()) : expanded(input, whole.size());
        EXPECT_EQ(exact.result, 0) << "an area of the exact size";
    }
}

// Streams cut short give the bytes of the codes that arrived whole.
TEST(LzwExpander, TruncatedStreamsGiveTheBytesSoFar) {
    std::mt19937_64 rng = peerkit::seededGenerator();
    const std::string text = someText(rng, 30000);
    const std::string stream = compressed(text);
    size_t previous = 0;
    // The first cut is 0, so empty input has to succeed with no bytes.
    for (size_t cut = 0; cut < stream.size(); cut += 97) {
        Outcome o = expanded(stream.substr(0, cut), text.size());
        EXPECT_EQ(o.result, 0) << cut;
        EXPECT_TRUE(text.compare(0, o.bytes.size(), o.bytes) == 0) << cut;
        EXPECT_GE(o.bytes.size(), previous);
        previous = o.bytes.size();
    }
    // Without this, an expander that returned 0 and wrote nothing would pass the whole loop.
    EXPECT_GT(previous, text.size() / 2);
}

// Arbitrary bytes never make the expander read or write out of bounds (the sanitizers watch).
TEST(LzwExpander, SurvivesArbitraryInput) {
    std::mt19937_64 rng = peerkit::seededGenerator();
    const std::string text = someText(rng, 20000);
    const std::string stream = compressed(text);
    for (int i = 0; i < 2000; ++i) {
        std::string input = i % 2 ? peerkit::randomBytes<std::string>(rng, rng() % 3000) : stream;
        // Even rounds damage a valid stream in up to 8 places, which gets deeper into the table
        // than the pure random bytes of the odd rounds.
        if (i % 2 == 0) {
            for (int k = 0; k < 8; ++k)
                input[rng() % input.size()] = char(rng());
        }
        // The area is smaller than the text, so lightly damaged streams also run into its end.
        Outcome o = expanded(input, 4096);
        EXPECT_TRUE(o.result == 0 || o.result == -1);
    }
}

TEST(LzwCompressor, FileFormsMatchTheMemoryForms) {
    std::mt19937_64 rng = peerkit::seededGenerator();
    const std::string text = someText(rng, 100000);
    TempDir dir;
    const std::string plain = (dir / "plain").string(), packedFile = (dir / "packed").string(),
                      back = (dir / "back").string();
    writeFile(plain, text);
    // One coder serves all the calls below, so nothing may carry over from one to the next, not
    // even after a failure. The name hides the helper function lzw within this test.
    LZW lzw;
    EXPECT_EQ(lzw.compressFile(packedFile.c_str(), plain.c_str()), 0);
    EXPECT_TRUE(readFile<std::string>(packedFile) == compressed(text));
    EXPECT_EQ(lzw.expandFile(back.c_str(), packedFile.c_str()), 0);
    EXPECT_TRUE(readFile<std::string>(back) == text);

    writeFile(dir / "bad", packed({{256, 9}, {65, 9}, {300, 9}}));
    // The target still holds the long text from before; reading back just A shows that it was
    // truncated and that the bytes ahead of the bad code were kept.
    EXPECT_EQ(lzw.expandFile(back.c_str(), (dir / "bad").c_str()), -1);
    EXPECT_EQ(readFile<std::string>(back), "A");

    const std::string missing = (dir / "missing").string(), never = (dir / "never").string();
    EXPECT_EQ(lzw.compressFile(never.c_str(), missing.c_str()), -1);
    EXPECT_EQ(lzw.expandFile(never.c_str(), missing.c_str()), -1);
    // Covers both calls above: a source that cannot be opened must not leave an empty target
    // behind.
    EXPECT_FALSE(std::filesystem::exists(never));
    EXPECT_EQ(lzw.compressFile((dir / "no" / "such").c_str(), plain.c_str()), -1);
}

}  // namespace
