#pragma once
// One open disk-token file. It is opened without following a symbolic link and only when it is a
// regular file; reads and writes are positional and count only when every byte went through.

#include <cstddef>
#include <cstdint>
#include <string>

namespace nexa {

class DiskTokenFile {
public:
    enum class Access {
        Read,
        Write,
        // Made when missing; either way its mode becomes 0600.
        Create,
    };

    DiskTokenFile(const std::string& path, Access access);
    ~DiskTokenFile();
    DiskTokenFile(const DiskTokenFile&) = delete;
    DiskTokenFile& operator=(const DiskTokenFile&) = delete;

    bool isOpen() const { return fd >= 0; }
    // Exactly n bytes at the offset; false at the end of the file or on an error.
    bool readAt(uint64_t offset, unsigned char* out, size_t n);
    bool writeAt(uint64_t offset, const unsigned char* in, size_t n);
    bool truncate(uint64_t length);
    // Closes the file; false when the system reports a failed write only now.
    bool close();

private:
    int fd = -1;
};

}  // namespace nexa
