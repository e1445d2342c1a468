/*
 * Opens a path for sequential reading and hands its bytes out through read, which absorbs
 * interrupted calls, so that readFully above it only has to join short reads.
 */
#include "FileReader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

FileReader::FileReader(const char* path) : fd(path ? open(path, O_RDONLY | O_CLOEXEC) : -1) {
    if (fd >= 0)
        posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
}

FileReader::~FileReader() {
    if (fd >= 0)
        close(fd);
}

ssize_t FileReader::read(unsigned char* into, size_t n) {
    ssize_t got;
    do {
        got = ::read(fd, into, n);
    } while (got < 0 && errno == EINTR);
    return got;
}

bool FileReader::readFully(unsigned char* into, size_t n) {
    while (n > 0) {
        ssize_t got = read(into, n);
        // The end of the file counts as failure here, because bytes are still owed.
        if (got <= 0)
            return false;
        into += got;
        n -= size_t(got);
    }
    return true;
}
