/*
 * Picks the folder for the sockets, makes it on request, returns its path only after the ownership
 * and mode check, and builds the socket's file name.
 */
#include "tokend/kit/SocketFolder.h"

#include "tokend/kit/Errors.h"
#include "tokend/kit/Protocol.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>

namespace nexa::tokend {

using Security::UnixError;

namespace {

std::string folderPath() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/')
        return std::string(runtime) + "/tokend";
    return "/tmp/tokend-" + std::to_string(geteuid());
}

// Opened without following a link, owned by us, a folder, closed to everyone else.
void checkFolder(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // A link or a non-folder counts as refused access; a missing folder keeps its ENOENT.
    if (fd < 0)
        throw UnixError(errno == ELOOP || errno == ENOTDIR ? EACCES : errno);
    struct stat st {};
    int rv = fstat(fd, &st);
    close(fd);
    if (rv != 0)
        UnixError::throwMe();
    // One group or other bit is enough to refuse: 0750 & 077 leaves 050.
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0)
        throw UnixError(EACCES);
}

}  // namespace

std::string socketFolder(bool create) {
    std::string path = folderPath();
    if (create && mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        UnixError::throwMe();
    checkFolder(path);
    return path;
}

std::string socketName(const std::string& daemon, const std::string& reader) {
    // percentEncode escapes @ too, so the one written here is the only one in the name.
    return percentEncode(daemon) + "@" + percentEncode(reader);
}

}  // namespace nexa::tokend
