// A file that replaces its target only once it is complete: written to a temporary file in the
// target's folder and renamed over the target by commit. Dropped before commit, the temporary file
// is removed and the target stays as it was.
#pragma once

#include <cstddef>
#include <string>

class ReplacingFile {
public:
    explicit ReplacingFile(const char* target);
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;
    ~ReplacingFile();

    // False when the temporary file could not be made or a write failed.
    bool good() const { return fd >= 0 && !failed; }
    bool write(const void* bytes, size_t n);
    // Flushes, closes and renames; false (the target untouched) when anything failed.
    bool commit();

private:
    std::string target;
    std::string temporary;
    int fd = -1;
    bool failed = false;
};
