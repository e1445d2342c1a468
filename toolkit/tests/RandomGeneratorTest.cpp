/*
 * Checks how generators fill memory from blocks of 8 bytes. The base class leaves the area
 * untouched, a counting subclass shows which block each byte came from, and the system generator
 * is judged by the spread of its output. Calls through a base reference confirm that fill reaches
 * the overridden nextBlock.
 */
#include "RandomGenerator.h"
#include "SystemRandomGenerator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <vector>

namespace {

// Counts the blocks drawn and hands out numbered ones, to see how fill uses them.
class CountingGenerator : public SystemRandomGenerator {
public:
    unsigned char* nextBlock() override {
        auto* block = new unsigned char[8];
        // The counter rises first, so block 1 is all ones and block 2 all twos.
        std::memset(block, ++blocks, 8);
        return block;
    }
    int blocks = 0;
};

}  // namespace

TEST(RandomGenerator, BaseClassProducesNothing) {
    RandomGenerator base;
    unsigned char area[16];
    std::memset(area, 0xEE, sizeof area);
    base.fill(area, sizeof area);
    EXPECT_EQ(base.fillVariant(area, sizeof area), 0);
    for (unsigned char c : area)
        EXPECT_EQ(c, 0xEE);
    EXPECT_EQ(base.nextBlock(), nullptr);
    EXPECT_EQ(base.nextInt(), 0);
}

TEST(RandomGenerator, FillDrawsWholeBlocksThroughTheTable) {
    CountingGenerator counting;
    RandomGenerator& generator = counting;
    unsigned char area[16];
    std::memset(area, 0xEE, sizeof area);
    generator.fill(area, 0);
    EXPECT_EQ(counting.blocks, 0);
    // 13 bytes take 8 from block 1 and 5 from block 2; the other 3 are dropped, and area[13]
    // onwards must stay 0xEE.
    generator.fill(area, 13);
    EXPECT_EQ(counting.blocks, 2);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(area[i], 1);
    for (int i = 8; i < 13; ++i)
        EXPECT_EQ(area[i], 2);
    for (int i = 13; i < 16; ++i)
        EXPECT_EQ(area[i], 0xEE);
    EXPECT_EQ(generator.fillVariant(area, 16), 0);
}

TEST(RandomGenerator, SystemGeneratorGivesFreshBytes) {
    SystemRandomGenerator system;
    RandomGenerator& generator = system;
    // 4096 bytes from the kernel: every byte value appears, and two draws differ.
    std::vector<unsigned char> first(4096), second(4096);
    generator.fill(first.data(), 4096);
    generator.fill(second.data(), 4096);
    EXPECT_NE(first, second);
    std::set<unsigned char> values(first.begin(), first.end());
    // A given value is missing from 4096 random bytes with a chance of about e^-16, so 200 leaves
    // a wide margin.
    EXPECT_GT(values.size(), 200u);
    std::unique_ptr<unsigned char[]> block(generator.nextBlock());
    ASSERT_TRUE(block);
    std::set<int32_t> ints;
    for (int i = 0; i < 16; ++i)
        ints.insert(generator.nextInt());
    EXPECT_GT(ints.size(), 8u);
}
