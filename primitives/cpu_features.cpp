/*
 * Decides which CPU extensions may run. The processor is queried once, on first demand, and the
 * cached answer is combined with two atomic switches: one for all extensions and a mask of those
 * turned off singly. An extension is in use only when all three allow it.
 */
#include "primitives/cpu_features.h"

#include <atomic>
#include <cstdint>

#include <cpuid.h>

namespace nexa::primitives {

namespace {

std::atomic<bool> extensionsOn{true};
std::atomic<unsigned> featuresOff{0};

unsigned bit(CpuFeature feature) {
    return 1u << static_cast<unsigned>(feature);
}

struct Features {
    bool sha = false, avx2 = false, avx512 = false;
};

Features detect() {
    Features f;
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d))
        return f;
    bool ssse3 = c & (1u << 9), sse41 = c & (1u << 19), osxsave = c & (1u << 27),
         avx = c & (1u << 28);
    // Stays zero when the CPU has no leaf 7, which leaves every feature below false.
    unsigned leaf7b = 0;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d))
        leaf7b = b;
    f.sha = ssse3 && sse41 && (leaf7b & (1u << 29));
    // xgetbv is an invalid instruction unless the OS has enabled XSAVE, so osxsave has to be
    // tested before it runs.
    if (osxsave && avx) {
        // The OS must save the SSE and AVX register state (XCR0 bits 1 and 2).
        uint32_t xcr0, high;
        __asm__("xgetbv" : "=a"(xcr0), "=d"(high) : "c"(0));
        bool ymmSaved = (xcr0 & 6) == 6;
        bool avx2 = leaf7b & (1u << 5), bmi1 = leaf7b & (1u << 3), bmi2 = leaf7b & (1u << 8);
        f.avx2 = ymmSaved && avx2 && bmi1 && bmi2;
        // AVX-512 instructions, even on 256-bit registers, need the OS to save the mask and upper
        // register state too (XCR0 bits 5 to 7).
        bool zmmSaved = (xcr0 & 0xE0) == 0xE0;
        bool avx512f = leaf7b & (1u << 16), avx512vl = leaf7b & (1u << 31);
        f.avx512 = f.avx2 && zmmSaved && avx512f && avx512vl;
    }
    return f;
}

const Features& features() {
    static const Features f = detect();
    return f;
}

}  // namespace

bool cpuHas(CpuFeature feature) {
    switch (feature) {
    case CpuFeature::ShaInstructions:
        return features().sha;
    case CpuFeature::Avx2:
        return features().avx2;
    case CpuFeature::Avx512:
        return features().avx512;
    }
    return false;
}

void useCpuExtensions(bool on) {
    extensionsOn.store(on, std::memory_order_relaxed);
    // Switching on also forgets the features turned off singly; switching off keeps that mask,
    // though it has no effect until then.
    if (on)
        featuresOff.store(0, std::memory_order_relaxed);
}

void useCpuFeature(CpuFeature feature, bool on) {
    if (on)
        featuresOff.fetch_and(~bit(feature), std::memory_order_relaxed);
    else
        featuresOff.fetch_or(bit(feature), std::memory_order_relaxed);
}

bool usingCpuFeature(CpuFeature feature) {
    return extensionsOn.load(std::memory_order_relaxed) &&
           (featuresOff.load(std::memory_order_relaxed) & bit(feature)) == 0 && cpuHas(feature);
}

}  // namespace nexa::primitives
