#pragma once
// Digests run on CPU extensions where cpuid reports them: SHA-1 and SHA-256 on the SHA
// instructions (with SSSE3 and SSE4.1), SHA-384 and SHA-512 on AVX2 (with BMI1 and BMI2, and
// the OS saving the AVX registers); elsewhere on portable code. Tests and benchmarks switch the
// extensions off to run the portable code against the same vectors.

namespace nexa::primitives {

enum class CpuFeature { ShaInstructions, Avx2 };

bool cpuHas(CpuFeature feature);
// Off: portable code everywhere. On (the default): each extension the CPU has.
void useCpuExtensions(bool on);
bool usingCpuFeature(CpuFeature feature);

}  // namespace nexa::primitives
