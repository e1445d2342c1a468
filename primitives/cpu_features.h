#pragma once
// Digests run on CPU extensions where cpuid reports them: SHA-1 and SHA-256 on the SHA
// instructions (with SSSE3 and SSE4.1), SHA-384 and SHA-512 on AVX2 (with BMI1 and BMI2, and
// the OS saving the AVX registers, and where the CPU also has AVX-512F and VL with the OS saving
// their registers, SHA-512's message schedule on AVX-512's rotations); elsewhere on portable code.
// Tests and benchmarks switch the extensions off, all or one by one, to run every path against the
// same vectors.

namespace nexa::primitives {

enum class CpuFeature { ShaInstructions, Avx2, Avx512 };

bool cpuHas(CpuFeature feature);
// Off: portable code everywhere. On (the default): each extension the CPU has.
void useCpuExtensions(bool on);
// Off: the one extension is left unused, with the code that builds on it (SHA-512's AVX-512
// schedule on AVX2); the others as useCpuExtensions says.
void useCpuFeature(CpuFeature feature, bool on);
bool usingCpuFeature(CpuFeature feature);

}  // namespace nexa::primitives
