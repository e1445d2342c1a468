/*
 * Makes a private temporary folder on the first request, keeps its path for the life of the
 * process and deletes it at normal exit; the data folder is chosen anew at each call from the
 * environment or a built-in default.
 */
#include "serviceFolders.h"

#include <sys/auxv.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

namespace {

std::string makeTemporaryFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/sefira-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable, zero-terminated copy.
    std::vector<char> path(pattern.begin(), pattern.end());
    path.push_back('\0');
    if (!mkdtemp(path.data()))
        return {};
    return std::string(path.data()) + "/";
}

// Removes the folder when the process ends normally.
struct TemporaryFolder {
    std::string path = makeTemporaryFolder();
    ~TemporaryFolder() {
        std::error_code ignored;
        if (!path.empty())
            std::filesystem::remove_all(path, ignored);
    }
};

}  // namespace

const std::string& serviceTemporaryFolder() {
    static const TemporaryFolder folder;
    return folder.path;
}

std::string serviceDataFolder() {
    const char* own = getauxval(AT_SECURE) ? nullptr : std::getenv("NEXA_DATA_DIR");
    return own && *own ? own : NEXA_INSTALLED_DATA_DIR;
}
