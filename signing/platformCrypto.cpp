/*
 * Gives the signing services whole-file reads and writes and a small start and attach interface
 * over OpenSSL's start. File functions return 0 or an error number, and Descriptor closes the file
 * on each way out. The attach handle carries no state: cspAttach stores 0 and cspDetach does
 * nothing.
 */
#include "platformCrypto.h"

#include "digests.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

bool cssmReady = false;

class Descriptor {
public:
    explicit Descriptor(int fd) : fd(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd >= 0)
            close(fd);
    }
    int get() const { return fd; }

private:
    int fd;
};

}  // namespace

void FreeDelete::operator()(unsigned char* p) const {
    // Matches the malloc in readFile; delete would be wrong for this memory.
    free(p);
}

int cssmInit() {
    if (!cssmReady) {
        openSslStart();
        cssmReady = true;
    }
    return 0;
}

int cspAttach(long* handle) {
    const int result = cssmInit();
    if (result == 0 && handle)
        *handle = 0;
    return result;
}

void cspDetach(long) {}

int readFile(const char* path, FileBytes* bytes, size_t* length) {
    bytes->reset();
    *length = 0;
    Descriptor fd(open(path, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return errno;
    struct stat st {};
    // The return value is taken from errno before Descriptor's destructor runs, so close cannot
    // change it.
    if (fstat(fd.get(), &st) != 0)
        return errno;
    const auto size = size_t(st.st_size);
    // malloc(0) may return null, which would look like a lack of memory; an empty file therefore
    // gets one byte and gives length 0.
    FileBytes buffer(static_cast<unsigned char*>(malloc(size ? size : 1)));
    if (!buffer)
        return 12;
    size_t done = 0;
    while (done < size) {
        const ssize_t n = pread(fd.get(), buffer.get() + done, size - done, off_t(done));
        if (n < 0 && errno == EINTR)
            continue;
        // A return of 0 means the file has shrunk since fstat; the caller's buffer stays empty, as
        // it is set only after the loop.
        if (n <= 0) {
            if (n == 0)
                printf("readFile: short read\n");
            return 5;
        }
        done += size_t(n);
    }
    *bytes = std::move(buffer);
    *length = size;
    return 0;
}

int writeFile(const char* path, const unsigned char* bytes, size_t length) {
    // O_NOFOLLOW makes the open fail when the path's last part is a symbolic link. The mode 0600
    // applies to a newly created file; an existing one keeps its permissions.
    Descriptor fd(open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0)
        return errno;
    size_t done = 0;
    while (done < length) {
        const ssize_t n = write(fd.get(), bytes + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                printf("writeFile: short write\n");
            return 5;
        }
        done += size_t(n);
    }
    return 0;
}
