#pragma once
// SHA-1 and SHA-256 run on the CPU's SHA instructions when cpuid reports them (with SSSE3 and
// SSE4.1), on portable code otherwise. Tests and benchmarks switch between the two to run both
// against the same vectors.

namespace nexa {

bool shaExtensionsAvailable();
// Asking for the extensions where the CPU lacks them keeps the portable code.
void useShaExtensions(bool on);
bool usingShaExtensions();

} // namespace nexa
