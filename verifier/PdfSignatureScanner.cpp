/*
 * Finds the signature dictionaries of a PDF and tells which part of the file each one covers.
 * scanFile loads the file for scanBytes, which has scan follow the cross-reference sections from
 * the newest back through /Prev. readClassic and readXrefStream fill the object tables, and
 * visitObject and visitCompressed then hand the listed objects to readSignature. Objects are
 * reached through these tables alone, so bytes that merely look like a signature elsewhere are not
 * picked up. The coverage queries work on the bytes and signatures kept by the last scan, so a
 * scan must come first.
 */
#include "PdfSignatureScanner.h"

#include "LZW.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

namespace {

using Area = std::vector<unsigned char>;

// The limits are 512 MiB of decoded data per stream, files below 4 GiB, 4096 cross-reference
// sections, and the last 1024 bytes as the place to look for "startxref". The file limit also
// guarantees that a stream's length fits the 32-bit input count that inflateAll gives to zlib.
constexpr uint64_t maxDecoded = uint64_t(512) << 20;
constexpr uint64_t maxFile = uint64_t(1) << 32;
constexpr size_t maxSections = 4096;
constexpr uint64_t tailLength = 1024;

bool isLetter(unsigned char c) {
    return std::isalpha(c) != 0;
}

bool isBlank(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == 0;
}

// A zero byte is already caught by isBlank; strchr alone would also match it, through the
// terminator of its string.
bool isDelimiter(unsigned char c) {
    return isBlank(c) || strchr("()<>[]{}/%", c) != nullptr;
}

// The keyword at a position of [from, end) with no letter after it; end when none.
uint64_t find(const Area& a, uint64_t from, uint64_t end, const char* keyword) {
    const size_t k = strlen(keyword);
    for (uint64_t i = from; i + k <= end; ++i) {
        const void* hit = memmem(a.data() + i, end - i, keyword, k);
        if (!hit)
            return end;
        i = uint64_t(static_cast<const unsigned char*>(hit) - a.data());
        // A letter after the match means a longer word, so looking for "/W" does not stop at
        // "/Width". The search then resumes one byte after that hit.
        if (i + k == end || !isLetter(a[i + k]))
            return i;
    }
    return end;
}

uint64_t skipBlanks(const Area& a, uint64_t at, uint64_t end) {
    while (at < end && isBlank(a[at]))
        ++at;
    return at;
}

// The length test comes first so that memcmp stays inside the range. As in find, a following
// letter spoils the match: "/SigRef" does not start with the keyword "/Sig".
bool startsWith(const Area& a, uint64_t at, uint64_t end, const char* keyword) {
    const size_t k = strlen(keyword);
    return at + k <= end && memcmp(&a[at], keyword, k) == 0 &&
           (at + k == end || !isLetter(a[at + k]));
}

// A decimal number after blanks; at most 15 digits.
bool readNumber(const Area& a, uint64_t* at, uint64_t end, uint64_t* value) {
    uint64_t i = skipBlanks(a, *at, end);
    const uint64_t first = i;
    *value = 0;
    // Fifteen digits stay far below the range of 64 bits, so callers can add two such numbers
    // without overflow. A sixteenth digit makes the call fail instead of cutting the number. On
    // failure the position is not moved, but the value has been overwritten.
    while (i < end && i - first < 15 && std::isdigit(a[i]))
        *value = *value * 10 + (a[i++] - '0');
    if (i == first || (i < end && std::isdigit(a[i])))
        return false;
    *at = i;
    return true;
}

// The number after the key inside [from, end); false when the key or the number is missing.
bool keyNumber(const Area& a, uint64_t from, uint64_t end, const char* key, uint64_t* value) {
    // When the key is missing, the value is left as it was, which lets readStreamDictionary keep
    // its defaults. A key without a number does overwrite it.
    uint64_t at = find(a, from, end, key);
    if (at == end)
        return false;
    at += strlen(key);
    return readNumber(a, &at, end, value);
}

// "N G obj" at the offset; the position after "obj".
bool objectHeader(const Area& a, uint64_t offset, uint64_t* number, uint64_t* after) {
    // For "12 0 obj" the number is 12 and the position after it is the first byte behind "obj".
    // The generation must be present but is not handed back.
    uint64_t at = offset;
    uint64_t generation = 0;
    if (!readNumber(a, &at, a.size(), number) || !readNumber(a, &at, a.size(), &generation))
        return false;
    at = skipBlanks(a, at, a.size());
    if (!startsWith(a, at, a.size(), "obj"))
        return false;
    *after = at + 3;
    return true;
}

// Inflates in steps of 64 KiB and accepts only data that reaches its proper end; truncated or
// damaged input gives false even if some bytes came out. The limit is tested after each step, so
// the output exceeds it by one chunk at most before the loop stops.
bool inflateAll(const unsigned char* data, uint64_t length, Area* out) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        return false;
    z.next_in = const_cast<unsigned char*>(data);
    z.avail_in = uInt(length);
    unsigned char chunk[65536];
    int rc = Z_OK;
    while (rc == Z_OK) {
        z.next_out = chunk;
        z.avail_out = sizeof chunk;
        rc = inflate(&z, Z_NO_FLUSH);
        out->insert(out->end(), chunk, chunk + (sizeof chunk - z.avail_out));
        if (out->size() > maxDecoded || (rc == Z_BUF_ERROR && z.avail_in == 0))
            break;
    }
    inflateEnd(&z);
    return rc == Z_STREAM_END && out->size() <= maxDecoded;
}

// The toolkit's expander widens its codes early (EarlyChange 1, the default); the decoded area
// grows fourfold while it fills, up to the decoded limit.
bool lzwAll(const unsigned char* data, uint64_t length, Area* out) {
    auto lzw = std::make_unique<LZW>();
    // For 1000 input bytes the first area is 4096 bytes, since 3000 is less, then 16384, 65536 and
    // so on. Each attempt expands from the beginning again. The loop ends at the decoded limit at
    // the latest, because size is capped there and a failure at that size returns.
    for (uint64_t size = std::max<uint64_t>(3 * length, 4096);; size *= 4) {
        size = std::min(size, maxDecoded);
        out->resize(size_t(size));
        uint64_t written = size;
        if (lzw->expandMemory(out->data(), &written, data, length) == 0) {
            out->resize(size_t(written));
            return true;
        }
        // Less than a full area: the input is no LZW data.
        if (written < size || size == maxDecoded) {
            out->clear();
            return false;
        }
    }
}

// The PNG Paeth predictor: of the three neighbours, the one nearest to left + up - corner, with
// ties going to left and then up. For left 10, up 20 and corner 12 the estimate is 18, the
// distances are 8, 2 and 6, and up is chosen.
unsigned char paeth(int left, int up, int corner) {
    const int p = left + up - corner;
    const int pa = std::abs(p - left);
    const int pb = std::abs(p - up);
    const int pc = std::abs(p - corner);
    return (pa <= pb && pa <= pc) ? left : (pb <= pc ? up : corner);
}

// The stream dictionary's members the scan needs.
struct StreamDictionary {
    uint64_t length = 0;
    bool lengthIsDirect = false;
    bool flate = false;
    bool lzw = false;
    bool filterRefused = false;
    uint64_t earlyChange = 1;
    uint64_t predictor = 1;
    uint64_t columns = 1;
    uint64_t colors = 1;
    uint64_t bits = 8;
    uint64_t dataStart = 0;
};

bool readStreamDictionary(const Area& a, uint64_t from, uint64_t streamAt, StreamDictionary* d) {
    uint64_t at = find(a, from, streamAt, "/Length");
    if (at != streamAt) {
        at += 7;
        d->lengthIsDirect = readNumber(a, &at, streamAt, &d->length);
        uint64_t generation = 0;
        uint64_t probe = at;
        // "/Length 12 0 R" refers to another object: a second number followed by R shows that 12
        // is not the length. decodeStream then looks for "endstream" instead of resolving the
        // reference.
        if (d->lengthIsDirect && readNumber(a, &probe, streamAt, &generation) &&
            skipBlanks(a, probe, streamAt) < streamAt && a[skipBlanks(a, probe, streamAt)] == 'R')
            d->lengthIsDirect = false;
    }
    at = find(a, from, streamAt, "/Filter");
    if (at != streamAt) {
        at = skipBlanks(a, at + 7, streamAt);
        // Only a single filter name is understood. An array begins with "[" and matches neither
        // name, so it is refused like any other filter.
        if (startsWith(a, at, streamAt, "/FlateDecode"))
            d->flate = true;
        else if (startsWith(a, at, streamAt, "/LZWDecode"))
            d->lzw = true;
        else
            d->filterRefused = true;
    }
    keyNumber(a, from, streamAt, "/EarlyChange", &d->earlyChange);
    // Only codes widened early can be expanded.
    if (d->lzw && d->earlyChange != 1)
        d->filterRefused = true;
    keyNumber(a, from, streamAt, "/Predictor", &d->predictor);
    keyNumber(a, from, streamAt, "/Columns", &d->columns);
    keyNumber(a, from, streamAt, "/Colors", &d->colors);
    keyNumber(a, from, streamAt, "/BitsPerComponent", &d->bits);
    // Data begins after the keyword's six letters and its line end, which may be CR LF or a lone
    // LF.
    at = streamAt + 6;
    if (at < a.size() && a[at] == '\r')
        ++at;
    if (at < a.size() && a[at] == '\n')
        ++at;
    d->dataStart = at;
    // These bounds protect undoPredictor: nothing is zero, so its row and stride are not either,
    // and a row has fewer than 2^29 bits, so the products cannot overflow.
    return d->columns > 0 && d->columns < (1u << 20) && d->colors > 0 && d->colors <= 32 &&
           (d->bits == 1 || d->bits == 2 || d->bits == 4 || d->bits == 8 || d->bits == 16);
}

// Undoes a PNG (10 and above) or TIFF (2) predictor; complete rows only.
bool undoPredictor(const StreamDictionary& d, Area* data) {
    if (d.predictor < 2)
        return true;
    // Both sizes are rounded up to whole bytes. With one 8-bit colour and 5 columns, bpp is 1 and
    // row is 5; a PNG row also carries a leading type byte, so stride is 6, and 60 bytes of input
    // become 10 rows and 50 bytes.
    const uint64_t bpp = (d.colors * d.bits + 7) / 8;
    const uint64_t row = (d.colors * d.bits * d.columns + 7) / 8;
    const bool png = d.predictor >= 10;
    const uint64_t stride = row + (png ? 1 : 0);
    const uint64_t rows = data->size() / stride;
    Area out(rows * row);
    // The row above the first one counts as zeros.
    Area previous(row, 0);
    for (uint64_t r = 0; r < rows; ++r) {
        const unsigned char* in = data->data() + r * stride + (png ? 1 : 0);
        unsigned char* cur = out.data() + r * row;
        // A PNG row names its own filter in its first byte, whatever the dictionary's predictor
        // number says. The 255 used for TIFF matches none of the PNG types below.
        const unsigned char type = png ? (*data)[r * stride] : 255;
        for (uint64_t i = 0; i < row; ++i) {
            const int left = i >= bpp ? cur[i - bpp] : 0;
            const int up = previous[i];
            const int corner = i >= bpp ? previous[i - bpp] : 0;
            int value = in[i];
            if (type == 1 || (!png && d.bits == 8))
                value += left;
            else if (type == 2)
                value += up;
            else if (type == 3)
                value += (left + up) / 2;
            else if (type == 4)
                value += paeth(left, up, corner);
            // The sum is kept modulo 256, as the filters require: 250 + 10 gives 4.
            cur[i] = static_cast<unsigned char>(value);
        }
        std::copy(cur, cur + row, previous.begin());
    }
    data->swap(out);
    return true;
}

// The decoded data of the stream whose "stream" keyword lies at streamAt.
bool decodeStream(const Area& a, uint64_t from, uint64_t streamAt, Area* out, bool* undecodable) {
    // A false result has two meanings, told apart by undecodable: set when the filter is refused
    // or its data does not expand, clear when the dictionary or the length is unusable.
    // readXrefStream passes the difference on, and scan uses it to decide whether to go on to the
    // older section.
    StreamDictionary d;
    *undecodable = false;
    if (!readStreamDictionary(a, from, streamAt, &d) || d.dataStart > a.size())
        return false;
    uint64_t length = d.length;
    if (!d.lengthIsDirect) {
        const uint64_t end = find(a, d.dataStart, a.size(), "endstream");
        if (end == a.size())
            return false;
        length = end - d.dataStart;
    }
    // Written as a subtraction because dataStart has been checked against the size, so it cannot
    // wrap.
    if (length > a.size() - d.dataStart)
        return false;
    if (d.filterRefused) {
        *undecodable = true;
        return false;
    }
    const unsigned char* data = a.data() + d.dataStart;
    if (d.flate || d.lzw) {
        if (!(d.flate ? inflateAll(data, length, out) : lzwAll(data, length, out))) {
            *undecodable = true;
            return false;
        }
    } else {
        out->assign(data, data + length);
    }
    return undoPredictor(d, out);
}

// Reads a big-endian number: the bytes 01 02 give 258, and a width of 0 gives 0.
uint64_t field(const unsigned char* p, uint64_t width) {
    uint64_t value = 0;
    for (uint64_t i = 0; i < width; ++i)
        value = (value << 8) | p[i];
    return value;
}

// Skips a literal string from its "(": the position after the balancing ")", or end.
uint64_t skipLiteral(const Area& a, uint64_t at, uint64_t end, std::string* text) {
    // Parentheses nest, so "(a(b)c)" ends at the last one and yields a(b)c. A byte after a
    // backslash is not counted, whatever it is; it goes into the text undecoded. A null text just
    // skips the string.
    int depth = 0;
    for (uint64_t i = at; i < end; ++i) {
        const unsigned char c = a[i];
        if (c == '\\') {
            if (text && i + 1 < end)
                *text += char(a[i + 1]);
            ++i;
            continue;
        }
        depth += c == '(' ? 1 : c == ')' ? -1 : 0;
        if (depth == 0)
            return i + 1;
        if (text && i > at)
            *text += char(c);
    }
    return end;
}

// A literal string from its "(": its bytes, escapes decoded (\n \r \t \b \f, up to three octal
// digits, a line break after "\" dropped, any other escaped byte as itself), and the position
// after its balancing ")"; false when it does not end.
bool readLiteral(const Area& a, uint64_t at, uint64_t end, Area* out, uint64_t* after) {
    int depth = 0;
    for (uint64_t i = at; i < end; ++i) {
        unsigned char c = a[i];
        if (c == '\\' && i + 1 < end) {
            c = a[++i];
            if (c >= '0' && c <= '7') {
                int value = c - '0';
                // Takes up to two more octal digits, so \101 gives 65; a value above 255 keeps its
                // low byte.
                for (int k = 0; k < 2 && i + 1 < end && a[i + 1] >= '0' && a[i + 1] <= '7'; ++k)
                    value = value * 8 + (a[++i] - '0');
                out->push_back(static_cast<unsigned char>(value));
            } else if (c == '\r' || c == '\n') {
                if (c == '\r' && i + 1 < end && a[i + 1] == '\n')
                    ++i;
            } else {
                // The two strings run in parallel: the position of the letter in the first picks
                // the byte from the second. strchr also finds the terminator, so a zero byte is
                // excluded by testing c as well.
                const char* from = "nrtbf";
                const char* to = "\n\r\t\b\f";
                const char* hit = strchr(from, c);
                out->push_back(hit && c ? static_cast<unsigned char>(to[hit - from]) : c);
            }
            continue;
        }
        depth += c == '(' ? 1 : c == ')' ? -1 : 0;
        if (depth == 0) {
            *after = i + 1;
            return true;
        }
        // Leaves out the opening parenthesis but keeps balanced inner ones, which are part of the
        // string.
        if (i > at)
            out->push_back(c);
    }
    return false;
}

int hexValue(unsigned char c) {
    if (std::isdigit(c))
        return c - '0';
    c = static_cast<unsigned char>(std::tolower(c));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// A hexadecimal string from its "<": its bytes and the position after ">"; false when malformed.
bool readHex(const Area& a, uint64_t at, uint64_t end, Area* out, uint64_t* after) {
    // Holds the first digit of a pair, or -1 between pairs. A digit left over at ">" is completed
    // with 0, so <901FA> gives 90 1F A0.
    int high = -1;
    for (uint64_t i = at + 1; i < end; ++i) {
        if (a[i] == '>') {
            if (high >= 0)
                out->push_back(static_cast<unsigned char>(high << 4));
            *after = i + 1;
            return true;
        }
        if (isBlank(a[i]))
            continue;
        const int v = hexValue(a[i]);
        if (v < 0)
            return false;
        if (high < 0) {
            high = v;
        } else {
            out->push_back(static_cast<unsigned char>(high << 4 | v));
            high = -1;
        }
    }
    return false;
}

// A large file is read into memory backed by 2 MiB pages where the system allows it: far fewer
// page faults than 4 KiB pages for the same bytes.
void adviseLargePages(unsigned char* area, size_t length) {
    constexpr uintptr_t large = uintptr_t(2) << 20;
    // The start is rounded up and the end down, so only whole 2 MiB pages inside the area are
    // advised: an area from 3 MiB to 9 MiB gives 4 MiB to 8 MiB. It is only a hint, so its result
    // is not checked.
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(area) + large - 1) & ~(large - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(area) + length) & ~(large - 1);
    if (end > begin)
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace

unsigned char PdfSignatureScanner::scanFile(const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    struct stat info {};
    Area data;
    // Only regular files below the limit are read; a pipe or device has no size to rely on.
    bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && uint64_t(info.st_size) < maxFile;
    if (ok) {
        // The advice goes between reserve and resize because resize is the first to write to the
        // memory, and the pages should be large by then.
        data.reserve(size_t(info.st_size));
        adviseLargePages(data.data(), data.capacity());
        data.resize(size_t(info.st_size));
        for (size_t done = 0; ok && done < data.size();) {
            // read may deliver less than asked, so the loop goes on from done. An error, or an end
            // of file before the expected size, fails the whole scan.
            const ssize_t n = read(fd, data.data() + done, data.size() - done);
            ok = n > 0;
            done += ok ? size_t(n) : 0;
        }
    }
    close(fd);
    return ok ? scanBytes(std::move(data)) : 0;
}

// Clears the results of an earlier scan first, so one scanner can serve several files. The result
// tells whether the newest cross-reference section could be read, not whether a signature was
// found: 255 with no signatures is normal for an unsigned file.
unsigned char PdfSignatureScanner::scanBytes(std::vector<unsigned char> data) {
    bytes = std::move(data);
    found.clear();
    inUse.clear();
    compressed.clear();
    listed.clear();
    cachedStream = UINT32_MAX;
    if (bytes.size() >= maxFile)
        return 0;
    const unsigned char result = scan();
    for (const auto& [number, offset] : inUse)
        visitObject(number, offset);
    for (const auto& [number, where] : compressed)
        visitCompressed(number, where.first, where.second);
    // Later revisions are appended to a PDF, so descending positions put the newest signature
    // first and the oldest last; previousRevisionEnd relies on that. Signatures from object
    // streams have position 0 and sort to the end.
    std::sort(found.begin(), found.end(), [](const Signature& x, const Signature& y) {
        return x.contentsStart > y.contentsStart;
    });
    return result;
}

unsigned char PdfSignatureScanner::scan() {
    const uint64_t size = bytes.size();
    const uint64_t from = size > tailLength ? size - tailLength : 0;
    uint64_t at = size;
    // Keeps the last "startxref" in the tail, since each appended revision brings its own and the
    // last one counts.
    for (uint64_t i = find(bytes, from, size, "startxref"); i < size;
         i = find(bytes, i + 1, size, "startxref"))
        at = i;
    uint64_t offset = 0;
    if (at == size || (at += 9, !readNumber(bytes, &at, size, &offset)))
        return 0;
    std::set<uint64_t> visited;
    for (bool newest = true; visited.size() < maxSections; newest = false) {
        // The set of visited offsets ends a /Prev chain that runs in a circle. A bad offset is an
        // error only for the newest section; further back, the entries gathered so far are kept.
        if (offset >= size || !visited.insert(offset).second)
            return newest ? 0 : 255;
        uint64_t prev = UINT64_MAX;
        const uint64_t start = skipBlanks(bytes, offset, size);
        bool decoded = true;
        const bool read = startsWith(bytes, start, size, "xref")
                              ? readClassic(start, &prev)
                              : readXrefStream(offset, &prev, &decoded);
        // An older section that cannot be decoded is passed over if its /Prev is known, while a
        // malformed one ends the walk. If the newest section fails, the result is 0 in either
        // case.
        if (!read && newest)
            return 0;
        if (!read && decoded)
            return 255;
        if (prev == UINT64_MAX)
            return 255;
        offset = prev;
    }
    return 255;
}

// Reads the subsections up to "trailer". An unreadable subsection header gives false. A bad count
// or entry gives true without a /Prev, so the entries listed before it are kept and the walk ends
// there.
bool PdfSignatureScanner::readClassic(uint64_t position, uint64_t* prev) {
    const uint64_t size = bytes.size();
    uint64_t at = position + 4;
    for (;;) {
        at = skipBlanks(bytes, at, size);
        if (startsWith(bytes, at, size, "trailer"))
            break;
        uint64_t first = 0;
        uint64_t count = 0;
        if (!readNumber(bytes, &at, size, &first) || !readNumber(bytes, &at, size, &count))
            return false;
        while (at < size && bytes[at] != '\n' && bytes[at] != '\r')
            ++at;
        at = skipBlanks(bytes, at, size);
        // Entries are 20 bytes each, so this bound keeps all the reads below inside the file, and
        // the second test keeps the object numbers within 32 bits.
        if (count > (size - at) / 20 || first + count > UINT32_MAX)
            return true;
        for (uint64_t i = 0; i < count; ++i, at += 20) {
            const unsigned char last = bytes[at + 19];
            if (last != '\r' && last != '\n')
                return true;
            // In "0000000015 00000 n" the first ten bytes are the offset, here 15, and byte 17 is
            // the letter. Limiting the read to those ten bytes keeps it out of the generation.
            uint64_t cursor = at;
            uint64_t offset = 0;
            if (!readNumber(bytes, &cursor, at + 10, &offset))
                return true;
            // A number listed by a newer section (in use or free) hides the older copies.
            const uint32_t number = uint32_t(first + i);
            if (listed.insert(number).second && bytes[at + 17] == 'n')
                inUse.emplace(number, offset);
        }
    }
    const uint64_t trailer = at;
    const uint64_t end = find(bytes, trailer, size, "startxref");
    uint64_t value = 0;
    // The older section must lie before this trailer; any other value is ignored and ends the
    // chain.
    if (keyNumber(bytes, trailer, end, "/Prev", &value) && value < trailer)
        *prev = value;
    return true;
}

bool PdfSignatureScanner::readXrefStream(uint64_t offset, uint64_t* prev, bool* decoded) {
    const uint64_t size = bytes.size();
    uint64_t number = 0;
    uint64_t at = 0;
    *decoded = true;
    if (!objectHeader(bytes, offset, &number, &at))
        return false;
    const uint64_t end = find(bytes, at, size, "endobj");
    const uint64_t streamAt = find(bytes, at, end, "stream");
    if (streamAt == end)
        return false;
    const uint64_t type = find(bytes, at, streamAt, "/Type");
    if (type == streamAt ||
        !startsWith(bytes, skipBlanks(bytes, type + 5, streamAt), streamAt, "/XRef"))
        return false;
    uint64_t w[3] = {0, 0, 0};
    uint64_t cursor = find(bytes, at, streamAt, "/W");
    if (cursor == streamAt)
        return false;
    cursor = skipBlanks(bytes, cursor + 2, streamAt);
    if (cursor == streamAt || bytes[cursor] != '[')
        return false;
    ++cursor;
    // Widths of at most 4 bytes keep each field within 32 bits.
    for (uint64_t& width : w)
        if (!readNumber(bytes, &cursor, streamAt, &width) || width > 4)
            return false;
    std::vector<std::pair<uint64_t, uint64_t>> index;
    cursor = find(bytes, at, streamAt, "/Index");
    if (cursor != streamAt) {
        cursor = skipBlanks(bytes, cursor + 6, streamAt);
        if (cursor == streamAt || bytes[cursor] != '[')
            return false;
        ++cursor;
        uint64_t first = 0;
        uint64_t count = 0;
        while (readNumber(bytes, &cursor, streamAt, &first) &&
               readNumber(bytes, &cursor, streamAt, &count))
            index.emplace_back(first, count);
    }
    // Taken before decoding, so that scan can still go on to the older section when this one's
    // data cannot be expanded.
    uint64_t value = 0;
    if (keyNumber(bytes, at, streamAt, "/Prev", &value))
        *prev = value;
    Area data;
    bool undecodable = false;
    if (!decodeStream(bytes, at, streamAt, &data, &undecodable)) {
        *decoded = !undecodable;
        return false;
    }
    const uint64_t entrySize = w[0] + w[1] + w[2];
    if (entrySize == 0)
        return false;
    const uint64_t entries = data.size() / entrySize;
    // Without /Index the entries number the objects from 0 upwards.
    if (index.empty())
        index.emplace_back(0, entries);
    uint64_t e = 0;
    for (const auto& [first, count] : index)
        for (uint64_t i = 0; i < count && e < entries; ++i, ++e) {
            if (first + i > UINT32_MAX)
                return false;
            const uint32_t objectNumber = uint32_t(first + i);
            const unsigned char* p = data.data() + e * entrySize;
            // With /W [1 2 1], the bytes 01 02 10 00 give kind 1, offset 528 and a third field of
            // 0. When the first width is 0, the kind is 1 by default. Kind 2 holds the number of
            // an object stream and the index within it.
            const uint64_t kind = w[0] ? field(p, w[0]) : 1;
            const uint64_t second = field(p + w[0], w[1]);
            const uint64_t third = field(p + w[0] + w[1], w[2]);
            // Free entries are listed too, so an object deleted by a newer section does not come
            // back from an older one.
            if (!listed.insert(objectNumber).second)
                continue;
            if (kind == 1)
                inUse.emplace(objectNumber, second);
            else if (kind == 2 && second <= UINT32_MAX && third <= UINT32_MAX)
                compressed.emplace(objectNumber, std::make_pair(uint32_t(second), uint32_t(third)));
        }
    return true;
}

// The object at the offset must carry the number under which the table lists it; otherwise the
// entry is ignored.
void PdfSignatureScanner::visitObject(uint32_t number, uint64_t offset) {
    uint64_t found_number = 0;
    uint64_t at = 0;
    if (offset >= bytes.size() || !objectHeader(bytes, offset, &found_number, &at) ||
        found_number != number)
        return;
    // The walk stops at the end of the object's dictionary or at "endobj", so a stream's data
    // is never searched.
    readSignature(at, bytes.size(), bytes, number, true);
}

void PdfSignatureScanner::visitCompressed(uint32_t number, uint32_t stream, uint32_t index) {
    // Neighbouring objects often share a stream, so the last one decoded is kept. Its number is
    // stored before the checks; a stream that fails leaves empty content, and further objects from
    // it are dropped without decoding it again.
    if (cachedStream != stream) {
        cachedStream = stream;
        cachedContent.clear();
        const auto where = inUse.find(stream);
        uint64_t header = 0;
        uint64_t at = 0;
        if (where == inUse.end() || where->second >= bytes.size() ||
            !objectHeader(bytes, where->second, &header, &at) || header != stream)
            return;
        const uint64_t end = find(bytes, at, bytes.size(), "endobj");
        const uint64_t streamAt = find(bytes, at, end, "stream");
        const uint64_t type = find(bytes, at, streamAt, "/Type");
        bool undecodable = false;
        if (streamAt == end || type == streamAt ||
            !startsWith(bytes, skipBlanks(bytes, type + 5, streamAt), streamAt, "/ObjStm") ||
            !keyNumber(bytes, at, streamAt, "/First", &cachedFirst) ||
            !decodeStream(bytes, at, streamAt, &cachedContent, &undecodable))
            cachedContent.clear();
    }
    const uint64_t size = cachedContent.size();
    if (cachedFirst >= size)
        return;
    uint64_t at = 0;
    uint64_t objectNumber = 0;
    uint64_t offset = 0;
    // The stream begins with pairs of object number and offset, and the loop stops with the pair
    // at index. With "11 0 12 57 " and /First 11, index 0 is object 11 from byte 11 up to byte 68,
    // where object 12 begins. The last object runs to the end of the content.
    for (uint64_t i = 0; i <= index; ++i)
        if (!readNumber(cachedContent, &at, cachedFirst, &objectNumber) ||
            !readNumber(cachedContent, &at, cachedFirst, &offset))
            return;
    uint64_t next = size - cachedFirst;
    uint64_t ignored = 0;
    if (readNumber(cachedContent, &at, cachedFirst, &ignored))
        readNumber(cachedContent, &at, cachedFirst, &next);
    // The pair must name the object the table promised, and its range must lie inside the content,
    // before anything is read.
    if (objectNumber != number || offset > next || next > size - cachedFirst)
        return;
    readSignature(cachedFirst + offset, cachedFirst + next, cachedContent, number, false);
}

// Walks the object's tokens and collects the members of its outermost dictionary; strings are
// skipped whole so that brackets inside them do not disturb the depth. A malformed /Contents,
// /ByteRange or /Cert drops the object altogether.
void PdfSignatureScanner::readSignature(uint64_t begin, uint64_t end, const Area& a,
                                        uint32_t number, bool inFile) {
    Signature s;
    s.objectNumber = number;
    bool isSignature = false;
    int contentsSeen = 0;
    int rangesSeen = 0;
    int certificatesSeen = 0;
    int depth = 0;
    for (uint64_t i = begin; i < end;) {
        const unsigned char c = a[i];
        if (depth == 0 && c == '%') {
            while (i < end && a[i] != '\n' && a[i] != '\r')
                ++i;
        } else if (depth == 0 && !isBlank(c) && !(c == '<' && i + 1 < end && a[i + 1] == '<')) {
            break;  // no dictionary
        } else if (c == 'e' && startsWith(a, i, end, "endobj")) {
            break;
        } else if (c == '(') {
            i = skipLiteral(a, i, end, nullptr);
        } else if (c == '<' && i + 1 < end && a[i + 1] == '<') {
            ++depth;
            i += 2;
        } else if (c == '>' && i + 1 < end && a[i + 1] == '>') {
            if (--depth <= 0)
                break;
            i += 2;
        } else if (c == '<') {
            Area ignored;
            // Stays at end when the string is malformed, which ends the walk.
            uint64_t after = end;
            readHex(a, i, end, &ignored, &after);
            i = after;
        } else if (c != '/') {
            ++i;
        } else {
            uint64_t j = i + 1;
            while (j < end && !isDelimiter(a[j]))
                ++j;
            const std::string key(a.begin() + long(i + 1), a.begin() + long(j));
            i = j;
            // Keys of nested dictionaries are passed over, so a /Contents or /Type further down
            // cannot be taken for the signature's own.
            if (depth != 1)
                continue;
            const uint64_t v = skipBlanks(a, i, end);
            if (key == "Type") {
                isSignature = startsWith(a, v, end, "/Sig");
            } else if (key == "SubFilter" && v < end && a[v] == '/') {
                uint64_t k = v + 1;
                while (k < end && !isDelimiter(a[k]))
                    ++k;
                s.subFilter.assign(a.begin() + long(v + 1), a.begin() + long(k));
                i = k;
            } else if (key == "Contents" && v + 1 < end && a[v] == '<' && a[v + 1] != '<') {
                uint64_t after = end;
                s.contents.clear();
                if (!readHex(a, v, end, &s.contents, &after))
                    return;
                // The positions run from "<" to just after ">", the gap that the byte range must
                // leave. In an object stream there is no such place in the file, so both are 0 and
                // rangeIsSound fails.
                s.contentsStart = inFile ? v : 0;
                s.contentsEnd = inFile ? after : 0;
                ++contentsSeen;
                i = after;
            } else if (key == "ByteRange" && v < end && a[v] == '[') {
                uint64_t k = v + 1;
                for (uint64_t& r : s.range)
                    if (!readNumber(a, &k, end, &r))
                        return;
                k = skipBlanks(a, k, end);
                if (k >= end || a[k] != ']')
                    return;
                s.hasRange = true;
                ++rangesSeen;
                i = k + 1;
            } else if (key == "Cert" && v < end && (a[v] == '(' || a[v] == '<')) {
                uint64_t after = end;
                s.certificate.clear();
                const bool read = a[v] == '(' ? readLiteral(a, v, end, &s.certificate, &after)
                                              : readHex(a, v, end, &s.certificate, &after);
                if (!read)
                    return;
                ++certificatesSeen;
                i = after;
            } else if (key == "M" && v < end && a[v] == '(') {
                std::string text;
                i = skipLiteral(a, v, end, &text);
                s.signingTime = text.compare(0, 2, "D:") == 0 ? text.substr(2) : text;
            }
        }
    }
    // A repeated /Contents, /ByteRange or /Cert is ambiguous: such an object is no signature.
    if (isSignature && contentsSeen == 1 && rangesSeen == 1 && certificatesSeen <= 1)
        found.push_back(std::move(s));
}

// The two ranges must leave out exactly the /Contents string. With "<" at 1000 and 4000 digits,
// ">" is at 5001, so the range has to begin 0 1000 5002. The fourth number is compared by
// subtraction, after the third is known to be within the file.
bool PdfSignatureScanner::rangeIsSound(const Signature& s) const {
    const uint64_t size = bytes.size();
    return s.hasRange && s.contentsStart > 0 && s.range[0] == 0 && s.range[1] == s.contentsStart &&
           s.range[2] == s.contentsEnd && s.range[2] <= size && s.range[3] <= size - s.range[2];
}

// Blanks after the second range are tolerated; any other byte means that something was added after
// signing.
bool PdfSignatureScanner::coversWholeFile(const Signature& s) const {
    if (!rangeIsSound(s))
        return false;
    for (uint64_t i = s.range[2] + s.range[3]; i < bytes.size(); ++i)
        if (!isBlank(bytes[i]))
            return false;
    return true;
}

// Tells whether the signed bytes end where a revision ends, even if later revisions follow. At
// most one line end, LF, CR or CR LF, is taken off before "%%EOF" is expected.
bool PdfSignatureScanner::coversRevision(const Signature& s) const {
    if (!rangeIsSound(s))
        return false;
    uint64_t end = s.range[2] + s.range[3];
    if (end > 0 && bytes[end - 1] == '\n')
        --end;
    if (end > 0 && bytes[end - 1] == '\r')
        --end;
    return end >= 5 && memcmp(&bytes[end - 5], "%%EOF", 5) == 0;
}

// Searches backwards from the oldest signature's /Contents for the nearest "%%EOF", the end of the
// revision before it. One byte for the line end is added: a marker in bytes 995 to 999 gives 1001.
// A result of 0 means there is no signature or no earlier marker.
uint64_t PdfSignatureScanner::previousRevisionEnd() const {
    if (found.empty())
        return 0;
    const Signature& oldest = found.back();
    if (oldest.range[0] != 0 || oldest.range[1] == 0 || oldest.range[1] > bytes.size())
        return 0;
    for (uint64_t i = oldest.range[1]; i >= 5; --i)
        if (memcmp(&bytes[i - 5], "%%EOF", 5) == 0)
            return std::min<uint64_t>(i + 1, bytes.size());
    return 0;
}
