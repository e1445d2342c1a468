/*
 * Decides between SHA instructions and portable code from a cpuid probe, run once and kept, unless
 * an explicit choice has been stored.
 */
#include "sha_extensions.h"

#include <atomic>

#include <cpuid.h>

namespace nexa {

namespace {

// -1 until a choice is made: then the CPU decides.
std::atomic<int> chosen{-1};

bool detect()
{
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d))
        return false;
    bool ssse3 = c & (1u << 9), sse41 = c & (1u << 19);
    // This call overwrites c, so the SSSE3 and SSE4.1 bits must be taken before it.
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d))
        return false;
    bool sha = b & (1u << 29);
    return ssse3 && sse41 && sha;
}

} // namespace

bool shaExtensionsAvailable()
{
    static const bool available = detect();
    return available;
}

void useShaExtensions(bool on)
{
    chosen.store(on && shaExtensionsAvailable() ? 1 : 0, std::memory_order_relaxed);
}

bool usingShaExtensions()
{
    int c = chosen.load(std::memory_order_relaxed);
    return c < 0 ? shaExtensionsAvailable() : c == 1;
}

} // namespace nexa
