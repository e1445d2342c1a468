// Running out of memory on demand: the test program is linked with malloc and realloc wrapped
// (--wrap), and both fail from a given call on while a RefuseAfter lives.
#pragma once

#include <stddef.h>

#include <atomic>
#include <climits>

// Calls to malloc and realloc so far, and the count from which they fail (LONG_MAX: none does).
inline std::atomic<long> g_allocationCalls{0};
inline std::atomic<long> g_failFrom{LONG_MAX};

extern "C" {
void* __real_malloc(size_t size);
void* __real_realloc(void* block, size_t size);
}

// Allocations after the first allowed ones fail while the object lives.
class RefuseAfter {
public:
    explicit RefuseAfter(long allowed) {
        g_allocationCalls = 0;
        g_failFrom = allowed;
    }
    ~RefuseAfter() { g_failFrom = LONG_MAX; }
    RefuseAfter(const RefuseAfter&) = delete;
    RefuseAfter& operator=(const RefuseAfter&) = delete;
};
