// A file read from start to end through one descriptor, told that it is read in sequence.
#pragma once

#include <sys/types.h>

#include <cstddef>

// Pieces large enough that the reads cost little beside what is done with the bytes, and small
// enough to stay in the processor's cache while they are digested or written.
inline constexpr size_t fileReadPiece = 1 << 16;

class FileReader {
public:
    explicit FileReader(const char* path);
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;
    ~FileReader();

    bool opened() const { return fd >= 0; }
    // Bytes read into the area, 0 at the end, -1 on failure.
    ssize_t read(unsigned char* into, size_t n);
    // Reads exactly n bytes; false when the file ends or fails first.
    bool readFully(unsigned char* into, size_t n);

private:
    int fd;
};
