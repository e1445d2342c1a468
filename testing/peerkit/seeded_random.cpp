/*
 * Gives tests random data that can be repeated from one seed per process, taken from
 * NEXA_TEST_SEED or drawn from the system. Each generator is seeded from that seed, the running
 * test's name and a counter of the generators made in the test. A gtest listener clears the
 * counter and the shared generator at each test start, and prints the seed when a test that made a
 * generator fails. One mutex guards both.
 */
#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

namespace peerkit {

namespace {

uint64_t runSeed() {
    static const uint64_t seed = [] {
        const char* fixed = std::getenv("NEXA_TEST_SEED");
        // Base 0 accepts decimal, 0x hex and leading-0 octal; an unset or empty variable falls
        // through to a random seed.
        if (fixed && *fixed)
            return uint64_t(std::stoull(fixed, nullptr, 0));
        std::random_device device;
        return uint64_t(device()) << 32 | device();
    }();
    return seed;
}

std::mutex drawing;
uint32_t generatorsOfTest = 0;
std::optional<std::mt19937_64> testGenerator;

std::string testName(const testing::TestInfo* test) {
    return test ? std::string(test->test_suite_name()) + "." + test->name() : std::string();
}

// Tells a failing test's seed, and starts each test's count of generators afresh.
class SeedReporter : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo&) override {
        std::lock_guard lock(drawing);
        generatorsOfTest = 0;
        testGenerator.reset();
    }
    void OnTestEnd(const testing::TestInfo& test) override {
        std::lock_guard lock(drawing);
        if (generatorsOfTest && test.result()->Failed())
            std::printf("NEXA_TEST_SEED=%llu repeats the random cases of %s\n",
                        static_cast<unsigned long long>(runSeed()), testName(&test).c_str());
    }
};

[[maybe_unused]] const bool reporting = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new SeedReporter);
    return true;
}();

// The caller must hold the mutex, as the counter is read and raised here. The counter sets a
// test's second generator apart from its first; the test name keeps the numbers independent of
// which tests ran before.
std::mt19937_64 generatorLocked() {
    const std::string test = testName(testing::UnitTest::GetInstance()->current_test_info());
    const uint64_t seed = runSeed();
    if (generatorsOfTest == 0)
        std::fprintf(stderr, "random cases from NEXA_TEST_SEED=%llu\n",
                     static_cast<unsigned long long>(seed));
    std::vector<uint32_t> material = {uint32_t(seed), uint32_t(seed >> 32), generatorsOfTest++};
    material.insert(material.end(), test.begin(), test.end());
    std::seed_seq sequence(material.begin(), material.end());
    return std::mt19937_64(sequence);
}

}  // namespace

std::mt19937_64 seededGenerator() {
    std::lock_guard lock(drawing);
    return generatorLocked();
}

template <class Out>
Out randomBytes(std::mt19937_64& rng, size_t length) {
    Out bytes(length, 0);
    for (auto& b : bytes)
        b = static_cast<typename Out::value_type>(rng());
    return bytes;
}
template Bytes randomBytes<Bytes>(std::mt19937_64&, size_t);
template std::string randomBytes<std::string>(std::mt19937_64&, size_t);

template <class Out>
Out randomBytes(size_t length) {
    std::lock_guard lock(drawing);
    // seededGenerator would lock the mutex already held here, and std::mutex is not recursive.
    if (!testGenerator)
        testGenerator = generatorLocked();
    return randomBytes<Out>(*testGenerator, length);
}
template Bytes randomBytes<Bytes>(size_t);
template std::string randomBytes<std::string>(size_t);

}  // namespace peerkit
