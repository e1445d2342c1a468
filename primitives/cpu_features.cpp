#include "primitives/cpu_features.h"

#include <atomic>
#include <cstdint>

#include <cpuid.h>

namespace nexa::primitives {

namespace {

std::atomic<bool> extensionsOn{true};

struct Features {
    bool sha = false, avx2 = false;
};

Features detect() {
    Features f;
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d))
        return f;
    bool ssse3 = c & (1u << 9), sse41 = c & (1u << 19), osxsave = c & (1u << 27),
         avx = c & (1u << 28);
    unsigned leaf7b = 0;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d))
        leaf7b = b;
    f.sha = ssse3 && sse41 && (leaf7b & (1u << 29));
    if (osxsave && avx) {
        // The OS must save the SSE and AVX register state (XCR0 bits 1 and 2).
        uint32_t xcr0, high;
        __asm__("xgetbv" : "=a"(xcr0), "=d"(high) : "c"(0));
        bool ymmSaved = (xcr0 & 6) == 6;
        bool avx2 = leaf7b & (1u << 5), bmi1 = leaf7b & (1u << 3), bmi2 = leaf7b & (1u << 8);
        f.avx2 = ymmSaved && avx2 && bmi1 && bmi2;
    }
    return f;
}

const Features& features() {
    static const Features f = detect();
    return f;
}

}  // namespace

bool cpuHas(CpuFeature feature) {
    return feature == CpuFeature::ShaInstructions ? features().sha : features().avx2;
}

void useCpuExtensions(bool on) {
    extensionsOn.store(on, std::memory_order_relaxed);
}

bool usingCpuFeature(CpuFeature feature) {
    return extensionsOn.load(std::memory_order_relaxed) && cpuHas(feature);
}

}  // namespace nexa::primitives
