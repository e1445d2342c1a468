// Large anonymous mappings: whole, zero, writable, exactly the pages asked for, and on 2 MiB
// pages when the kernel says it has them free.
#include "primitives/large_pages.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

struct Region {
    uintptr_t begin = 0, end = 0;
    size_t hugeKiB = 0;
    bool found = false;
};

// The mapping of this process that holds address, with its AnonHugePages, from /proc/self/smaps.
Region RegionHolding(const void* address) {
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    Region region;
    const auto at = reinterpret_cast<uintptr_t>(address);
    bool inside = false;
    while (std::getline(smaps, line)) {
        unsigned long long begin = 0, end = 0;
        char dash = 0;
        std::istringstream head(line);
        if (line.find(':') > line.find(' ') && (head >> std::hex >> begin >> dash >> end) &&
            dash == '-') {
            inside = at >= begin && at < end;
            if (inside) {
                region.begin = uintptr_t(begin);
                region.end = uintptr_t(end);
                region.found = true;
            }
            continue;
        }
        if (inside && line.rfind("AnonHugePages:", 0) == 0)
            region.hugeKiB = std::stoul(line.substr(14));
    }
    return region;
}

TEST(LargePages, MappingsAreWholeZeroAndOnLargePagesWhenReady) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    const size_t mib = size_t(1) << 20;
    EXPECT_FALSE(nexa::primitives::largePagesReady(2 * mib - 1));
    // Where the kernel has no 2 MiB pages free the mappings are ordinary ones, still whole and
    // zero.
    if (!nexa::primitives::largePagesReady(64 * mib))
        std::printf("2 MiB pages not ready here: ordinary mappings only\n");
    for (size_t size : {size_t(1), page + 1, 4 * mib, 9 * mib + 5, 64 * mib}) {
        for (bool populate : {false, true}) {
            SCOPED_TRACE(std::to_string(size) + (populate ? " populated" : ""));
            const bool large = nexa::primitives::largePagesReady((size + page - 1) & ~(page - 1));
            unsigned char* area = nexa::primitives::mapLargeAnonymous(size, populate);
            ASSERT_NE(area, nullptr);
            const size_t whole = (size + page - 1) & ~(page - 1);
            EXPECT_EQ(memchr(area, 1, whole), nullptr);  // zero
            memset(area, 0xA5, size);
            EXPECT_EQ(area[size - 1], 0xA5);
            const Region region = RegionHolding(area);
            ASSERT_TRUE(region.found);
            EXPECT_LE(region.begin, reinterpret_cast<uintptr_t>(area));
            EXPECT_GE(region.end, reinterpret_cast<uintptr_t>(area) + whole);
            if (large) {
                // Advised apart from its neighbours, so exactly its own pages: the room it was
                // mapped with to reach a 2 MiB boundary went back.
                EXPECT_EQ(region.begin, reinterpret_cast<uintptr_t>(area));
                EXPECT_EQ(region.end, reinterpret_cast<uintptr_t>(area) + whole);
                EXPECT_EQ(reinterpret_cast<uintptr_t>(area) % (2 * mib), 0u);
                // Written whole, its 2 MiB stretches got 2 MiB pages.
                if (whole >= 4 * mib) {
                    EXPECT_GT(region.hugeKiB, 0u);
                }
            }
            ASSERT_EQ(munmap(area, size), 0);
            if (large) {
                EXPECT_FALSE(RegionHolding(area).found);
            }
        }
    }
}

}  // namespace
