// The peer's figure for the digest and cipher benchmarks: openssl speed over 16384-byte blocks.
#pragma once

#include "bench/one_processor.h"

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

// openssl speed's figure for one EVP algorithm, in MB/s (10^6 bytes a second).
inline double opensslSpeed(const std::string& algorithm) {
    std::string command =
        "openssl speed -seconds 1 -evp " + algorithm + " -bytes 16384 2>/dev/null";
    struct Closer {
        void operator()(FILE* f) const { pclose(f); }
    };
    std::unique_ptr<FILE, Closer> pipe(popen(command.c_str(), "r"));
    if (!pipe)
        throw std::runtime_error("cannot run " + command);
    char line[512];
    std::string last;
    while (fgets(line, sizeof line, pipe.get()) != nullptr)
        last = line;
    // The last line: "<name>  <thousands of bytes a second>k"
    size_t k = last.rfind('k');
    size_t space = last.rfind(' ', k);
    if (k == std::string::npos || space == std::string::npos)
        throw std::runtime_error("unexpected openssl output: " + last);
    return std::stod(last.substr(space + 1, k - space - 1)) / 1000.0;
}
