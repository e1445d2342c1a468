/*
 * Gathers output in a temporary file beside the target, with fd telling who must clean up: while
 * it is open the destructor closes and unlinks the file, and commit clears it to take over that
 * duty.
 */
#include "ReplacingFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

ReplacingFile::ReplacingFile(const char* path) : target(path ? path : "") {
    if (target.empty())
        return;
    const size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    temporary = folder + "." + name + ".XXXXXX";
    // mkostemp writes the name it chose into temporary itself, and the later rename and unlink use
    // that name.
    fd = mkostemp(temporary.data(), O_CLOEXEC);
    // Envelopes are documents of the user, readable as other files written by the services.
    if (fd >= 0)
        fchmod(fd, 0644);
}

ReplacingFile::~ReplacingFile() {
    if (fd >= 0) {
        close(fd);
        unlink(temporary.c_str());
    }
}

bool ReplacingFile::write(const void* bytes, size_t n) {
    const char* p = static_cast<const char*>(bytes);
    while (good() && n > 0) {
        ssize_t done = ::write(fd, p, n);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0) {
            failed = true;
            break;
        }
        p += done;
        n -= size_t(done);
    }
    return good();
}

bool ReplacingFile::commit() {
    if (!good())
        return false;
    const int descriptor = fd;
    fd = -1;
    // close can report a delayed write error, so it must succeed before rename puts the file in
    // place.
    if (close(descriptor) != 0 || rename(temporary.c_str(), target.c_str()) != 0) {
        unlink(temporary.c_str());
        return false;
    }
    return true;
}
