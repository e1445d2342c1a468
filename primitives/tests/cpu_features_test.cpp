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
    EXPECT_EQ(cpuHas(CpuFeature::Avx512),
              cpuHas(CpuFeature::Avx2) && has("avx512f") && has("avx512vl"));
}

const CpuFeature allFeatures[] = {CpuFeature::ShaInstructions, CpuFeature::Avx2,
                                  CpuFeature::Avx512};

TEST(CpuFeatures, SwitchedOffMeansPortableEverywhere) {
    for (CpuFeature f : allFeatures) {
        useCpuExtensions(false);
        EXPECT_FALSE(usingCpuFeature(f));
        useCpuExtensions(true);
        EXPECT_EQ(usingCpuFeature(f), cpuHas(f));
    }
}

// One extension switched off leaves the others in use, until it is switched on again or all
// extensions are.
TEST(CpuFeatures, OneSwitchedOffLeavesTheOthers) {
    for (CpuFeature off : allFeatures) {
        for (bool reset : {false, true}) {
            useCpuFeature(off, false);
            for (CpuFeature f : allFeatures)
                EXPECT_EQ(usingCpuFeature(f), f != off && cpuHas(f));
            if (reset)
                useCpuExtensions(true);
            else
                useCpuFeature(off, true);
            for (CpuFeature f : allFeatures)
                EXPECT_EQ(usingCpuFeature(f), cpuHas(f));
        }
    }
}

}  // namespace
