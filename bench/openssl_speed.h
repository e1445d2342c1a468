// The peer's figure for the digest and cipher benchmarks: openssl speed over 16384-byte blocks.
#pragma once

#include <sched.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

// Keeps this process, and the openssl runs it starts, on the processor it runs on now. The
// processors of a shared virtual machine need not run at one speed (their cores are shared with
// other guests): a pair measured on two of them compares the processors, not the code.
inline void stayOnThisProcessor() {
    const int here = sched_getcpu();
    if (here < 0)
        return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(here, &one);
    sched_setaffinity(0, sizeof one, &one);
}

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
