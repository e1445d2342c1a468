// Splits a MIME multipart file (a ".m7m": the signed data, then the time-stamp reply) into its
// parts. The file is read in blocks; header lines are kept in ten areas of 2048 bytes, lines longer
// than 2047 characters continuing in the next area, a final CR dropped. A missing file reads as an
// empty one.
//
// The boundary is taken from the last Content-Type header of the file that has a "boundary="
// parameter (possibly on one of its folded lines): quoted, up to the closing quote; unquoted, up to
// ";", a blank or the line end. Longer than 70 characters (RFC 2046) it is no boundary. A boundary
// line is "--" and the boundary at a line start, then blanks or tabs, then "--" (the closing
// delimiter), a line end or the end of the file.
#pragma once

#include <cstddef>
#include <cstdint>

class Buffer;

class MimeReader {
public:
    MimeReader();
    MimeReader(const MimeReader&) = delete;
    MimeReader& operator=(const MimeReader&) = delete;
    ~MimeReader();

    // Closes any open file, opens the path and reads the file's header block; 255 when the file
    // opened, else 0 (and every read finds nothing).
    unsigned char open(const char* path);
    // Moves past the next boundary line and reads the part's header lines: 255, or 0 at the end
    // of the file or at the closing delimiter. Empty lines before the first boundary are skipped.
    unsigned char nextPart();
    // Appends the current part's body to the buffer, up to the next boundary line (whose line end
    // is not part of the body) or the end of the file.
    void readPart(Buffer* buffer);
    // 1 when the part's Content-Transfer-Encoding says base64; 255 when the header does not but
    // the part, ended by a boundary line, begins with "M" (Base64 of DER); else 0.
    unsigned char isBase64() const { return partIsBase64; }
    // The header line of the current block that begins with the name (compared without case);
    // null when none.
    const char* findHeader(const char* name) const;
    // The "Mime-Version:" value (at most 79 characters) and the text that starts a boundary line
    // ("--" and the boundary); empty when absent.
    const char* peekVersion() const { return version; }
    const char* peekBoundary() const { return boundary; }

private:
    static constexpr int lineCount = 10;
    static constexpr int lineSize = 2048;
    static constexpr int versionSize = 80;
    static constexpr int maxBoundary = 70;
    static constexpr size_t blockSize = 65536;

    void close();
    // The next byte of the file, or -1 at its end.
    int nextByte() {
        if (blockPosition == blockEnd && !fill())
            return -1;
        return block[blockPosition++];
    }
    int peekByte() {
        if (blockPosition == blockEnd && !fill())
            return -1;
        return block[blockPosition];
    }
    bool fill();
    // Reads a line into area i; false at the end of the file before any byte.
    bool readLine(int i);
    void readHeaderLines();
    void takeFileHeaders();
    void takeBoundary(const char* value);
    bool headersSayBase64() const;
    // 1 for a boundary line, 2 for the closing delimiter, 0 for any other line.
    int boundaryLineKind(const char* line) const;
    // After a "-" at a line start: 255 when it begins a boundary line, kept in the first area;
    // else 0 with the bytes read appended to the buffer.
    unsigned char checkBoundary(Buffer* buffer);
    // Appends the body bytes of the block up to the next line start, or to the block's end;
    // true when a line start follows.
    bool appendBodyRun(Buffer* buffer);

    char lines[lineCount][lineSize];
    char version[versionSize];
    char boundary[2 + maxBoundary + 1];
    int boundaryLength = 0;
    int fd = -1;
    unsigned char partIsBase64 = 0;
    uint64_t fileSize = 0;
    uint64_t fileRead = 0;  // bytes taken from the file into the block so far
    unsigned char block[blockSize];
    size_t blockPosition = 0;
    size_t blockEnd = 0;
};
