/*
 * Counts malloc and realloc calls from 0 and refuses those numbered g_failFrom or higher: with 2,
 * the third call fails.
 */
#include "refuse_after.h"

namespace {

bool refused() {
    return g_allocationCalls.fetch_add(1) >= g_failFrom;
}

}  // namespace

extern "C" void* __wrap_malloc(size_t size) {
    return refused() ? nullptr : __real_malloc(size);
}
extern "C" void* __wrap_realloc(void* block, size_t size) {
    return refused() ? nullptr : __real_realloc(block, size);
}
