/*
 * Reads a whole file into a Lua string once its type, owner and mode have passed. Checks and reads
 * share one descriptor, so replacing the path in between has no effect.
 */
#include "pkcs11/module/trusted_file.h"

#include "pkcs11/module/p11_host.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0)
            close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

const char* untrustedReason(const struct stat& st) {
    if (!S_ISREG(st.st_mode))
        return "not a regular file";
    if (st.st_uid != 0 && st.st_uid != geteuid())
        return "owned by another user";
    // Mode 0644 passes; 0664 leaves 0020 after the mask and is refused.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return "writable by others";
    return nullptr;
}

// Lua takes only the top two values, so pieces of an unfinished buffer beneath them do no harm.
int failure(lua_State* L, const char* reason) {
    lua_pushnil(L);
    lua_pushstring(L, reason);
    return 2;
}

}  // namespace

int luaReadOwnedFile(lua_State* L) {
    const char* path = luaL_checkstring(L, 1);
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer before the type check can
    // refuse it.
    const Descriptor file(open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (file.get() < 0)
        return failure(L, "cannot be opened");
    struct stat st;
    if (fstat(file.get(), &st) != 0)
        return failure(L, "cannot be examined");
    if (const char* reason = untrustedReason(st))
        return failure(L, reason);
    luaL_Buffer buffer;
    luaL_buffinit(L, &buffer);
    for (;;) {
        char* space = luaL_prepbuffer(&buffer);
        const ssize_t got = read(file.get(), space, LUAL_BUFFERSIZE);
        if (got < 0)
            return failure(L, "cannot be read");
        if (got == 0)
            break;
        // Adds only the bytes received, so short reads are fine.
        luaL_addsize(&buffer, size_t(got));
    }
    luaL_pushresult(&buffer);
    return 1;
}
