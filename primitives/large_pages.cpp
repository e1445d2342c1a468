#include "primitives/large_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace nexa::primitives {

namespace {

constexpr size_t kLargePage = size_t(2) << 20;
constexpr unsigned kLargeOrder = 9;  // 2 MiB in 4 KiB pages, as the page allocator counts

// Transparent huge pages "always" or "madvise": an advised mapping may get them.
bool advisedLargePagesAllowed() {
    static const bool allowed = [] {
        FILE* file = fopen("/sys/kernel/mm/transparent_hugepage/enabled", "re");
        if (!file)
            return false;
        char line[128] = {};
        const bool read = fgets(line, sizeof line, file) != nullptr;
        fclose(file);
        return read && (strstr(line, "[always]") || strstr(line, "[madvise]"));
    }();
    return allowed;
}

// Free 2 MiB blocks in the page allocator's lists, summed over nodes and zones (a free block of a
// higher order holds several).
size_t freeLargeBlocks() {
    FILE* file = fopen("/proc/buddyinfo", "re");
    if (!file)
        return 0;
    size_t blocks = 0;
    char line[512];
    while (fgets(line, sizeof line, file)) {
        // "Node 0, zone   Normal      n0 n1 ... n10"
        const char* zone = strstr(line, "zone");
        if (!zone)
            continue;
        const char* at = zone + 4;
        while (*at == ' ')
            at++;
        while (*at && *at != ' ')
            at++;
        for (unsigned order = 0;; order++) {
            char* end = nullptr;
            const unsigned long long count = strtoull(at, &end, 10);
            if (end == at)
                break;
            at = end;
            if (order >= kLargeOrder && order - kLargeOrder < 16)
                blocks += size_t(count) << (order - kLargeOrder);
        }
    }
    fclose(file);
    return blocks;
}

unsigned char* mapOrdinary(size_t size, bool populate) {
    void* area = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | (populate ? MAP_POPULATE : 0), -1, 0);
    return area == MAP_FAILED ? nullptr : static_cast<unsigned char*>(area);
}

}  // namespace

bool largePagesReady(size_t size) {
    if (size < kLargePage || !advisedLargePagesAllowed())
        return false;
    const size_t needed = size / kLargePage;
    // Twice what the mapping takes, and some to spare for everything else running.
    return freeLargeBlocks() >= 2 * needed + 64;
}

unsigned char* mapLargeAnonymous(size_t size, bool populate) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    if (size == 0 || size > SIZE_MAX - kLargePage - page)
        return nullptr;
    const size_t length = (size + page - 1) & ~(page - 1);
    if (!largePagesReady(length))
        return mapOrdinary(length, populate);
    // Mapped with room to start on a 2 MiB boundary; the pages before and after are given back.
    const size_t room = length + kLargePage - page;
    void* mapped = mmap(nullptr, room, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        return mapOrdinary(length, populate);
    const uintptr_t start = reinterpret_cast<uintptr_t>(mapped);
    const uintptr_t aligned = (start + kLargePage - 1) & ~(uintptr_t(kLargePage) - 1);
    if (aligned > start)
        munmap(mapped, aligned - start);
    if (start + room > aligned + length)
        munmap(reinterpret_cast<void*>(aligned + length), start + room - (aligned + length));
    auto* area = reinterpret_cast<unsigned char*>(aligned);
    madvise(area, length, MADV_HUGEPAGE);
    // Without MADV_POPULATE_WRITE (before Linux 5.14) the pages fault in as they are written.
    if (populate)
        madvise(area, length, MADV_POPULATE_WRITE);
    return area;
}

}  // namespace nexa::primitives
