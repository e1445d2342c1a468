// The trust store reads its tables from files: each input is written whole to one private file
// made once per process, whose path is returned.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

inline const char* inputFile(const uint8_t* data, size_t size) {
    static std::string path = [] {
        char name[] = "/tmp/verifier-fuzz-XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0)
            abort();
        close(fd);
        return std::string(name);
    }();
    FILE* out = fopen(path.c_str(), "wb");
    if (!out || fwrite(data, 1, size, out) != size || fclose(out) != 0)
        abort();
    return path.c_str();
}
