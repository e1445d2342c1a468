// The daemons' triple DES against openssl enc, both ways, and its schedule wiped after each call.
#include "tokend/kit/tdes.h"

#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

using namespace peerkit;
using nexa::tokend::tdes_cbc;

namespace {

// Eight zero bytes in hex, the same start value as the feedback in tdes_cbc_in.
const std::string zeroIv = "0000000000000000";

TEST(Tdes, EqualsOpensslBothWaysForRandomKeysAndLengths) {
    auto rng = seededGenerator();
    // All are multiples of 8, so no partial block is left out of the comparison.
    for (size_t length : {8, 16, 24, 64, 248, 1000, 4096}) {
        Bytes key = randomBytes(rng, 24), plain = randomBytes(rng, length);
        Bytes data = plain;
        ASSERT_EQ(tdes_cbc(key.data(), data.data(), data.size(), 0), 0);
        EXPECT_EQ(data, opensslEnc({"-des-ede3-cbc", "-K", hex(key), "-iv", zeroIv}, plain))
            << length;
        // Random ciphertext, not the result from above, so deciphering is checked against openssl
        // by itself and an error shared by both directions cannot cancel out.
        Bytes cipher = randomBytes(rng, length);
        data = cipher;
        tdes_cbc(key.data(), data.data(), data.size(), 1);
        EXPECT_EQ(data, opensslEnc({"-des-ede3-cbc", "-d", "-K", hex(key), "-iv", zeroIv}, cipher))
            << length;
    }
}

// With K1 = K2 the first two passes undo each other, which leaves a single encryption with K3.
TEST(Tdes, ThreeEqualKeysAreSingleDes) {
    auto rng = seededGenerator();
    Bytes k = randomBytes(rng, 8), key;
    for (int i = 0; i < 3; ++i)
        key.insert(key.end(), k.begin(), k.end());
    Bytes plain = randomBytes(rng, 72), data = plain;
    tdes_cbc(key.data(), data.data(), data.size(), 0);
    EXPECT_EQ(data, opensslEnc({"-des-cbc", "-K", hex(k), "-iv", zeroIv}, plain));
    tdes_cbc(key.data(), data.data(), data.size(), 1);
    EXPECT_EQ(data, plain);
}

TEST(Tdes, ScheduleIsZeroAfterEachCallAndPartialBlocksStay) {
    auto rng = seededGenerator();
    // 21 bytes are two whole blocks and five bytes that must stay as they are.
    Bytes key = randomBytes(rng, 24), plain = randomBytes(rng, 21), data = plain;
    // Enciphers, then deciphers the same buffer, so data must equal plain again after the loop.
    for (int decrypt : {0, 1}) {
        uint32_t schedule[nexa::tokend::tdesScheduleWords];
        // Filled with a non-zero pattern first, so zero words afterwards can only come from the
        // call.
        std::fill(std::begin(schedule), std::end(schedule), 0xA5A5A5A5u);
        nexa::tokend::tdes_cbc_in(schedule, key.data(), data.data(), data.size(), decrypt);
        for (uint32_t w : schedule)
            ASSERT_EQ(w, 0u);
    }
    EXPECT_EQ(data, plain);
    EXPECT_TRUE(std::equal(data.begin() + 16, data.end(), plain.begin() + 16));
}

}  // namespace
