/*
 * Reads a multipart MIME file through one block of memory and hands out its parts in order. open
 * reads the file's header lines and keeps the version and boundary; nextPart moves to the next
 * boundary line and reads that part's headers; readPart appends the body to a Buffer up to the
 * following boundary. The line area is shared: readPart overwrites the first header line with the
 * boundary it stops at, and nextPart looks there first. Headers therefore have to be examined
 * before readPart is called.
 */
#include "MimeReader.h"

#include "Buffer.h"
#include "findNoCase.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

bool isBlank(int c) {
    return c == ' ' || c == '\t';
}

const char* skipBlanks(const char* text) {
    while (isBlank(*text))
        ++text;
    return text;
}

// The text after "name:" and any blanks when the line begins with the name (without case).
const char* headerValue(const char* line, const char* name) {
    const size_t n = std::strlen(name);
    if (strncasecmp(line, name, n) != 0 || line[n] != ':')
        return nullptr;
    return skipBlanks(line + n + 1);
}

}  // namespace

MimeReader::MimeReader() {
    std::memset(lines, 0, sizeof lines);
    version[0] = '\0';
    boundary[0] = '\0';
}

MimeReader::~MimeReader() {
    close();
}

void MimeReader::close() {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
    blockPosition = blockEnd = 0;
    fileSize = fileRead = 0;
}

unsigned char MimeReader::open(const char* path) {
    close();
    version[0] = '\0';
    boundary[0] = '\0';
    boundaryLength = 0;
    partIsBase64 = 0;
    if (path)
        fd = ::open(path, O_RDONLY | O_CLOEXEC);
    struct stat status;
    if (fd >= 0 && fstat(fd, &status) == 0 && S_ISREG(status.st_mode))
        fileSize = uint64_t(status.st_size);
    // Runs even when nothing was opened, which also clears the lines of an earlier file.
    readHeaderLines();
    takeFileHeaders();
    return fd >= 0 ? 255 : 0;
}

bool MimeReader::fill() {
    if (fd < 0)
        return false;
    ssize_t n;
    do {
        n = ::read(fd, block, blockSize);
    } while (n < 0 && errno == EINTR);
    if (n <= 0)
        return false;
    blockPosition = 0;
    blockEnd = size_t(n);
    fileRead += uint64_t(n);
    return true;
}

bool MimeReader::readLine(int i) {
    char* area = lines[i];
    int n = 0;
    int c = nextByte();
    const bool any = c >= 0;
    for (; c >= 0 && c != '\n'; c = nextByte()) {
        area[n++] = char(c);
        if (n == lineSize - 1)
            break;
    }
    // A line that fills the area exactly still ends here when its line end follows.
    if (n == lineSize - 1 && peekByte() == '\n')
        ++blockPosition;
    // A line of only CR LF becomes empty this way, and an empty line is what ends a header block.
    if (n && area[n - 1] == '\r')
        --n;
    area[n] = '\0';
    return any;
}

void MimeReader::readHeaderLines() {
    std::memset(lines, 0, sizeof lines);
    for (int i = 0; i < lineCount; ++i) {
        readLine(i);
        if (!lines[i][0])
            break;
    }
}

void MimeReader::takeFileHeaders() {
    for (int i = 0; i < lineCount && lines[i][0]; ++i) {
        if (const char* versionText = headerValue(lines[i], "Mime-Version")) {
            std::strncpy(version, versionText, versionSize - 1);
            version[versionSize - 1] = '\0';
        } else if (const char* type = headerValue(lines[i], "Content-Type")) {
            // The parameter may be on a folded line of the header.
            const char* parameter = findNoCase(type, "boundary=");
            for (int k = i + 1; !parameter && k < lineCount && isBlank(lines[k][0]); ++k)
                parameter = findNoCase(skipBlanks(lines[k]), "boundary=");
            if (parameter)
                takeBoundary(parameter + std::strlen("boundary="));
        }
    }
}

void MimeReader::takeBoundary(const char* value) {
    size_t n;
    if (*value == '"') {
        ++value;
        const char* end = std::strchr(value, '"');
        n = end ? size_t(end - value) : std::strlen(value);
    } else {
        n = std::strcspn(value, "; \t");
    }
    boundary[0] = '\0';
    boundaryLength = 0;
    if (n == 0 || n > size_t(maxBoundary))
        return;
    // The dashes are stored with the value so that lines compare directly: a value abc becomes
    // --abc, length 5.
    boundary[0] = boundary[1] = '-';
    std::memcpy(boundary + 2, value, n);
    boundaryLength = int(n) + 2;
    boundary[boundaryLength] = '\0';
}

const char* MimeReader::findHeader(const char* name) const {
    const size_t n = std::strlen(name);
    for (int i = 0; i < lineCount && lines[i][0]; ++i) {
        if (strncasecmp(lines[i], name, n) == 0)
            return lines[i];
    }
    return nullptr;
}

bool MimeReader::headersSayBase64() const {
    const char* header = findHeader("Content-Transfer-Encoding");
    const char* colon = header ? std::strchr(header, ':') : nullptr;
    return colon && findNoCase(colon, "base64");
}

// 1 starts a part, 2 is the closing line, 0 is any other line. With --abc stored, --abc and
// trailing blanks give 1, --abc-- gives 2 and --abcd gives 0.
int MimeReader::boundaryLineKind(const char* line) const {
    if (!boundaryLength || std::strncmp(line, boundary, size_t(boundaryLength)) != 0)
        return 0;
    const char* rest = skipBlanks(line + boundaryLength);
    if (!*rest)
        return 1;
    return rest[0] == '-' && rest[1] == '-' ? 2 : 0;
}

unsigned char MimeReader::nextPart() {
    if (!boundaryLength)
        return 0;
    for (;;) {
        // The first line is judged before anything is read, since readPart leaves there the
        // boundary it stopped at. A body that was not read is passed over line by line.
        switch (boundaryLineKind(lines[0])) {
        case 1:
            // A boundary line at the very end of the file starts no part.
            if (peekByte() < 0)
                return 0;
            readHeaderLines();
            return 255;
        case 2:
            return 0;
        default:
            break;
        }
        if (!readLine(0))
            return 0;
    }
}

// The caller has already consumed a '-' at the start of a line. The bytes gather in the first
// line: on a mismatch they go to the buffer as body text, on a match they stay for nextPart. With
// --abc stored, a line --abd fails at d, and those five bytes are appended.
unsigned char MimeReader::checkBoundary(Buffer* buffer) {
    char* area = lines[0];
    int n = 0;
    area[n++] = '-';
    auto notBoundary = [&](int c) -> unsigned char {
        if (c >= 0)
            area[n++] = char(c);
        area[n] = '\0';
        buffer->append(reinterpret_cast<const unsigned char*>(area), uint32_t(n));
        return 0;
    };
    auto isBoundary = [&](const char* closing) -> unsigned char {
        std::strcpy(area + n, closing);
        return 255;
    };

    while (n < boundaryLength) {
        const int c = nextByte();
        if (c < 0 || c != boundary[n])
            return notBoundary(c);
        area[n++] = char(c);
    }
    int c = nextByte();
    // Blanks are kept while the area has room for them and a closing "--"; beyond, the line is
    // body text.
    for (; isBlank(c); c = nextByte()) {
        if (n >= lineSize - 3)
            return notBoundary(c);
        area[n++] = char(c);
    }
    if (c < 0 || c == '\n')
        return isBoundary("");
    if (c == '\r' || c == '-') {
        const int next = nextByte();
        if (next < 0 || (c == '\r' && next == '\n'))
            return isBoundary("");
        if (c == '-' && next == '-')
            return isBoundary("--");
        area[n++] = char(c);
        return notBoundary(next);
    }
    return notBoundary(c);
}

// Needs at least one byte in the block. Appends up to and including the next line end, or else the
// rest of the block; the result tells whether the following byte starts a line.
bool MimeReader::appendBodyRun(Buffer* buffer) {
    const unsigned char* start = block + blockPosition;
    const size_t available = blockEnd - blockPosition;
    const void* lineEnd = std::memchr(start, '\n', available);
    const size_t n =
        lineEnd ? size_t(static_cast<const unsigned char*>(lineEnd) - start) + 1 : available;
    buffer->append(start, uint32_t(n));
    blockPosition += n;
    return lineEnd != nullptr;
}

void MimeReader::readPart(Buffer* buffer) {
    // Room for everything the file still holds, so that the part is never copied while it grows.
    const uint64_t remaining = fileSize - std::min(fileSize, fileRead - (blockEnd - blockPosition));
    // fileRead includes bytes still waiting in the block: with a size of 10000, 4096 read and 1000
    // waiting, 6904 remain. The sum is capped to fit the 32-bit argument.
    buffer->reserve(uint32_t(std::min<uint64_t>(buffer->getLength() + remaining, UINT32_MAX)));
    // Asked before the body is read, because checkBoundary overwrites the first header line.
    partIsBase64 = headersSayBase64() ? 1 : 0;
    const uint32_t start = buffer->getLength();

    bool lineStart = true;
    for (;;) {
        // A part that the end of the file cuts off keeps its last line end and skips the steps
        // after the loop.
        if (blockPosition == blockEnd && !fill())
            return;
        if (!lineStart || !boundaryLength || block[blockPosition] != '-') {
            lineStart = appendBodyRun(buffer);
            continue;
        }
        ++blockPosition;
        if (checkBoundary(buffer))
            break;
        const uint32_t length = buffer->getLength();
        // The failed match may itself have taken the line end, as with a line of only two dashes,
        // and then the next byte starts a line again.
        lineStart = length > start && buffer->getData()[length - 1] == '\n';
    }

    uint32_t length = buffer->getLength();
    const unsigned char* data = buffer->getData();
    // The line end before a boundary belongs to the boundary, so Hi CR LF gives Hi. Bytes that
    // were in the buffer before start are left alone.
    if (length > start && data[length - 1] == '\n') {
        --length;
        if (length > start && data[length - 1] == '\r')
            --length;
        buffer->setLength(length);
    }
    // Base64 of data starting with 0x30, the DER SEQUENCE tag, begins with M: its first six bits
    // are 001100, value 12. 255 marks this inference, 1 a declared encoding.
    if (!partIsBase64 && length > start && data[start] == 'M')
        partIsBase64 = 255;
}
