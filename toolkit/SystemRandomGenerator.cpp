#include "SystemRandomGenerator.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <sys/random.h>

#include <openssl/crypto.h>

namespace {

constexpr uint32_t blockSize = 8;

// Random bytes from the kernel; a source that fails for good must not yield predictable keys, so
// the process stops rather than go on without randomness.
void systemRandom(void* to, size_t n) {
    auto* p = static_cast<unsigned char*>(to);
    while (n > 0) {
        ssize_t got = getrandom(p, n, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            std::fprintf(stderr, "getrandom: %s\n", std::strerror(errno));
            std::abort();
        }
        p += got;
        n -= size_t(got);
    }
}

}  // namespace

SystemRandomGenerator::SystemRandomGenerator() = default;

unsigned char* SystemRandomGenerator::nextBlock() {
    auto* block = new unsigned char[blockSize];
    systemRandom(block, blockSize);
    return block;
}

int32_t SystemRandomGenerator::nextInt() {
    int32_t value;
    systemRandom(&value, sizeof value);
    return value;
}

void SystemRandomGenerator::fill(unsigned char* area, uint32_t n) {
    for (uint32_t at = 0; at < n; at += blockSize) {
        std::unique_ptr<unsigned char[]> block(nextBlock());
        if (block) {
            std::memcpy(area + at, block.get(), std::min(blockSize, n - at));
            // The block may become key material: it must not stay behind in freed memory.
            OPENSSL_cleanse(block.get(), blockSize);
        }
    }
}
