// The CBC MAC over RC2 (the software token's RC2 MAC: zero IV, four bytes) and DES against the
// last block of openssl's CBC encryption of the zero-padded data.

#include "cbc_mac.h"
#include "DES.h"
#include "RC2.h"
#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

using namespace nexa;
using namespace peerkit;

namespace {

// Whole-block data keeps its plain CBC MAC; anything else is padded with zeros to whole blocks,
// at least one.
template <class Cipher>
void checkAgainstOpenssl(const Cipher& cipher, const std::string& opensslCipher, const Bytes& key,
                         size_t macLength) {
    auto rng = seededGenerator();
    for (size_t length : {0, 1, 7, 8, 9, 16, 17, 100}) {
        Bytes data = randomBytes(rng, length), padded = data;
        padded.resize(length == 0 ? 8 : (length + 7) / 8 * 8, 0);
        Bytes reference =
            opensslEnc({"-" + opensslCipher, "-K", hex(key), "-iv", "0000000000000000"}, padded);
        unsigned char mac[8];
        ASSERT_TRUE(cbcMac(cipher, data.data(), data.size(), macLength, mac));
        EXPECT_EQ(hex(mac, macLength), hex(reference.data() + reference.size() - 8, macLength))
            << length;
    }
}

TEST(CbcMac, Rc2MatchesOpenssl) {
    Bytes key = fromHex("000102030405060708090a0b0c0d0e0f"), zero(8, 0);
    RC2 rc2;
    ASSERT_TRUE(rc2.init(2, key.data(), key.size(), 128, zero.data()));
    checkAgainstOpenssl(rc2, "rc2-cbc", key, 4);
}

TEST(CbcMac, DesMatchesOpenssl) {
    Bytes key = fromHex("133457799bbcdff1"), zero(8, 0);
    DES des;
    ASSERT_TRUE(des.init(2, key.data(), key.size(), zero.data()));
    checkAgainstOpenssl(des, "des-cbc", key, 8);
}

// Data that differ only in a final partial block have different MACs.
TEST(CbcMac, CoversTheLastPartialBlock) {
    Bytes key(16, 7), zero(8, 0);
    RC2 rc2;
    ASSERT_TRUE(rc2.init(2, key.data(), key.size(), 128, zero.data()));
    Bytes a(12, 1), b = a;
    b[10] = 2;
    unsigned char ma[4], mb[4];
    ASSERT_TRUE(cbcMac(rc2, a.data(), a.size(), 4, ma));
    ASSERT_TRUE(cbcMac(rc2, b.data(), b.size(), 4, mb));
    EXPECT_NE(hex(ma, 4), hex(mb, 4));
}

TEST(CbcMac, Refusals) {
    Bytes key(16, 7), zero(8, 0), data(8, 1);
    unsigned char mac[9];
    RC2 rc2;
    ASSERT_TRUE(rc2.init(2, key.data(), key.size(), 128, zero.data()));
    EXPECT_FALSE(cbcMac(rc2, data.data(), data.size(), 9, mac)) << "longer than a block";
    EXPECT_FALSE(cbcMac(rc2, nullptr, 8, 4, mac)) << "no data";
    RC2 unset;
    EXPECT_FALSE(cbcMac(unset, data.data(), data.size(), 4, mac)) << "cipher without key";
}

}  // namespace
