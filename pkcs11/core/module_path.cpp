/*
 * Asks the dynamic linker which loaded object covers an address and turns the answer into an
 * absolute path. A shared library's path comes from its link map with the directory resolved, the
 * main program's from /proc/self/exe. Both exported functions end in one routine that catches
 * exceptions and returns 0, so none crosses the C boundary.
 */
#include "pkcs11/core/module_path.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char kAnchor = 0;

std::string absolutePath(const char* name) {
    const char* slash = std::strrchr(name, '/');
    const std::string dir = slash ? std::string(name, size_t(slash - name)) : std::string(".");
    const char* file = slash ? slash + 1 : name;
    char resolved[PATH_MAX];
    // Only the directory goes through realpath, so a symlinked file name survives; "/a.so" leaves
    // an empty directory, which stands for the root.
    if (!realpath(dir.empty() ? "/" : dir.c_str(), resolved))
        return {};
    std::string path = resolved;
    if (path.back() != '/')
        path += '/';
    return path + file;
}

std::string objectPath(const void* address) {
    Dl_info info{};
    link_map* map = nullptr;
    if (!dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) || !map)
        return {};
    if (map->l_name == nullptr || map->l_name[0] == '\0') {
        // The main program: dladdr would only repeat argv[0].
        char exe[PATH_MAX];
        const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe);
        // readlink adds no NUL and truncates silently, so a completely filled buffer is treated as
        // failure.
        if (n <= 0 || size_t(n) >= sizeof exe)
            return {};
        return std::string(exe, size_t(n));
    }
    return absolutePath(map->l_name);
}

}  // namespace

extern "C" {

size_t GetModulePathFromAddress(const void* address, char* buffer, size_t size) {
    if (buffer && size)
        std::memset(buffer, 0, size);
    try {
        const std::string path = objectPath(address);
        // A 10-byte path needs size 11; with size 10 the buffer stays zeroed and 10 is still
        // returned.
        if (buffer && path.size() + 1 <= size)
            std::memcpy(buffer, path.c_str(), path.size() + 1);
        return path.size();
    } catch (...) {
        return 0;
    }
}

size_t GetCurrentModulePath(char* buffer, size_t size) {
    return GetModulePathFromAddress(&kAnchor, buffer, size);
}

}  // extern "C"
