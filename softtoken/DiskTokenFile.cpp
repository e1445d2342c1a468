#include "DiskTokenFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

namespace nexa {

DiskTokenFile::DiskTokenFile(const std::string& path, Access access) {
    int flags = O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
    flags |= access == Access::Read ? O_RDONLY : O_RDWR;
    if (access == Access::Create)
        flags |= O_CREAT;
    do
        fd = ::open(path.c_str(), flags, 0600);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return;
    struct stat st;
    // A FIFO or a device is no token; an older file of another mode keeps no wider one.
    bool usable =
        ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        (access != Access::Create || (st.st_mode & 07777) == 0600 || ::fchmod(fd, 0600) == 0);
    if (!usable) {
        ::close(fd);
        fd = -1;
    }
}

DiskTokenFile::~DiskTokenFile() {
    close();
}

bool DiskTokenFile::readAt(uint64_t offset, unsigned char* out, size_t n) {
    while (n > 0) {
        ssize_t got = ::pread(fd, out, n, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        out += got;
        offset += static_cast<uint64_t>(got);
        n -= static_cast<size_t>(got);
    }
    return true;
}

bool DiskTokenFile::writeAt(uint64_t offset, const unsigned char* in, size_t n) {
    while (n > 0) {
        ssize_t put = ::pwrite(fd, in, n, static_cast<off_t>(offset));
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        in += put;
        offset += static_cast<uint64_t>(put);
        n -= static_cast<size_t>(put);
    }
    return true;
}

bool DiskTokenFile::truncate(uint64_t length) {
    return ::ftruncate(fd, static_cast<off_t>(length)) == 0;
}

bool DiskTokenFile::close() {
    if (fd < 0)
        return true;
    int result = ::close(fd);
    fd = -1;
    return result == 0;
}

}  // namespace nexa
