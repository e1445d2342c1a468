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

namespace {

// Repeats a positional transfer until all n bytes went through; false at the end of the file or
// on an error.
template <class Transfer>
bool whole(size_t n, Transfer transfer) {
    size_t done = 0;
    while (done < n) {
        ssize_t moved = transfer(done);
        if (moved < 0 && errno == EINTR)
            continue;
        if (moved <= 0)
            return false;
        done += static_cast<size_t>(moved);
    }
    return true;
}

}  // namespace

bool DiskTokenFile::readAt(uint64_t offset, unsigned char* out, size_t n) {
    return whole(n, [&](size_t done) {
        return ::pread(fd, out + done, n - done, static_cast<off_t>(offset + done));
    });
}

bool DiskTokenFile::writeAt(uint64_t offset, const unsigned char* in, size_t n) {
    return whole(n, [&](size_t done) {
        return ::pwrite(fd, in + done, n - done, static_cast<off_t>(offset + done));
    });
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
