// The cpuid check against the kernel's view of the same CPU (/proc/cpuinfo), and the switch that
// tests and benchmarks use to run the portable code.
#include "primitives/cpu_features.h"
#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

namespace {

using namespace nexa::primitives;

std::set<std::string> kernelFlags() {
    std::istringstream lines(peerkit::readFile<std::string>("/proc/cpuinfo"));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("flags", 0) != 0)
            continue;
        std::istringstream words(line.substr(line.find(':') + 1));
        std::set<std::string> flags;
        for (std::string w; words >> w;)
            flags.insert(w);
        return flags;
    }
    return {};
}

TEST(CpuFeatures, AgreeWithTheKernel) {
    const auto flags = kernelFlags();
    ASSERT_FALSE(flags.empty());
    auto has = [&](const char* f) { return flags.count(f) != 0; };
    // The kernel lists AVX2 only when it saves the AVX registers.
    EXPECT_EQ(cpuHas(CpuFeature::ShaInstructions), has("sha_ni") && has("ssse3") && has("sse4_1"));
    EXPECT_EQ(cpuHas(CpuFeature::Avx2), has("avx2") && has("bmi1") && has("bmi2"));
}

TEST(CpuFeatures, SwitchedOffMeansPortableEverywhere) {
    for (CpuFeature f : {CpuFeature::ShaInstructions, CpuFeature::Avx2}) {
        useCpuExtensions(false);
        EXPECT_FALSE(usingCpuFeature(f));
        useCpuExtensions(true);
        EXPECT_EQ(usingCpuFeature(f), cpuHas(f));
    }
}

}  // namespace
