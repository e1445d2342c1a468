// RC2 against RFC 2268 and openssl enc, and the refusals.

#include "RC2.h"
#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

using namespace nexa;
using namespace peerkit;

namespace {

// Runs the RC2 class against stored vectors, against openssl enc and against arguments it must
// refuse. Each test sets an object up with init (mode, key, effective key bits, IV) and then calls
// it through two helpers, which give the output the size of the input and so suit whole 8-byte
// blocks. Mode 2 chains blocks from the IV, and the other modes tried here give ECB. One object
// serves both directions again and again, so a call must start from the IV of init and not from
// where the last call ended.
Bytes encrypt(const RC2& rc2, const Bytes& in) {
    Bytes out(in.size());
    EXPECT_TRUE(rc2.encrypt(in.data(), in.size(), out.data()));
    return out;
}

Bytes decrypt(const RC2& rc2, const Bytes& in) {
    Bytes out(in.size());
    EXPECT_TRUE(rc2.decrypt(in.data(), in.size(), out.data()));
    return out;
}

TEST(RC2, Rfc2268Vectors) {
    for (const auto& v : readVectors("rc2.vec")) {
        SCOPED_TRACE(v.at("Key") + " / " + v.at("EffectiveBits"));
        Bytes key = fromHex(v.at("Key"));
        RC2 rc2;
        ASSERT_TRUE(rc2.init(1, key.data(), key.size(), std::stoi(v.at("EffectiveBits")), nullptr));
        EXPECT_EQ(hex(encrypt(rc2, fromHex(v.at("In")))), v.at("Out"));
        EXPECT_EQ(hex(decrypt(rc2, fromHex(v.at("Out")))), v.at("In"));
    }
}

TEST(RC2, MatchesOpenssl) {
    struct Case {
        const char* cipher;
        uint8_t mode;
        size_t keyLength;
        unsigned effectiveBits;
    };
    // The effective bits are the whole key here, 5 bytes being 40 bits, because the openssl cipher
    // names fix that pairing.
    const Case cases[] = {{"rc2-ecb", 1, 16, 128},
                          {"rc2-cbc", 2, 16, 128},
                          {"rc2-40-cbc", 2, 5, 40},
                          {"rc2-64-cbc", 2, 8, 64}};
    auto rng = seededGenerator();
    for (const auto& c : cases) {
        // One, three and 125 blocks, all whole, so the ciphertext is as long as the plaintext.
        for (size_t length : {8, 24, 1000}) {
            SCOPED_TRACE(std::string(c.cipher) + " over " + std::to_string(length) + " bytes");
            Bytes key = randomBytes(rng, c.keyLength), iv = randomBytes(rng, 8),
                  plain = randomBytes(rng, length);
            RC2 rc2;
            ASSERT_TRUE(rc2.init(c.mode, key.data(), key.size(), c.effectiveBits, iv.data()));
            Bytes cipher = encrypt(rc2, plain);
            std::vector<std::string> opts = {std::string("-") + c.cipher, "-K", hex(key)};
            if (c.mode == 2)
                opts.insert(opts.end(), {"-iv", hex(iv)});
            EXPECT_EQ(hex(cipher), hex(opensslEnc(opts, plain)));
            EXPECT_EQ(hex(decrypt(rc2, cipher)), hex(plain));
            Bytes buffer = cipher;
            // With input and output in one buffer, CBC must save each ciphertext block before
            // overwriting it, since the next block is XORed with it.
            ASSERT_TRUE(rc2.decrypt(buffer.data(), buffer.size(), buffer.data()));
            EXPECT_EQ(hex(buffer), hex(plain)) << "in place";
        }
    }
}

TEST(RC2, EveryModeButTwoIsEcbAndIgnoresTheIv) {
    auto rng = seededGenerator();
    Bytes key = randomBytes(rng, 16), iv = randomBytes(rng, 8), zero(8, 0),
          plain = randomBytes(rng, 16);
    RC2 ecb;
    ASSERT_TRUE(ecb.init(1, key.data(), key.size(), 128, nullptr));
    std::string expected = hex(encrypt(ecb, plain));
    for (int mode : {0, 1, 3, 9, 255}) {
        RC2 rc2;
        // The IV is random rather than zero, so a mode that chained by mistake would give another
        // ciphertext.
        ASSERT_TRUE(rc2.init(static_cast<uint8_t>(mode), key.data(), key.size(), 128, iv.data()));
        EXPECT_EQ(hex(encrypt(rc2, plain)), expected) << mode;
    }
    RC2 cbc;
    ASSERT_TRUE(cbc.init(2, key.data(), key.size(), 128, zero.data()));
    Bytes one(plain.begin(), plain.begin() + 8);
    // A zero IV leaves the first CBC block unchanged before encryption, so its 8 bytes equal the
    // first 16 hex digits of the ECB result. A second block would already differ by chaining.
    EXPECT_EQ(hex(encrypt(cbc, one)), expected.substr(0, 16));
}

TEST(RC2, OutputLengthRoundsUpToBlocks) {
    RC2 rc2;
    const std::pair<size_t, size_t> lengths[] = {{0, 0}, {1, 8}, {8, 8}, {9, 16}};
    for (auto [in, out] : lengths)
        EXPECT_EQ(rc2.outputLength(in), out) << in;
}

TEST(RC2, Refusals) {
    // The key buffer holds 129 bytes so that the length one above the limit still describes real
    // memory.
    Bytes key(129, 0x42), iv(8, 0), data(16, 0), out(16);
    struct Case {
        uint8_t mode;
        size_t keyLength;
        unsigned bits;
        const unsigned char* iv;
    };
    // Each row breaks one rule: a key of 1 to 128 bytes, 1 to 1024 effective bits, and an IV for
    // mode 2.
    const Case cases[] = {{1, 0, 64, nullptr},
                          {1, 129, 64, nullptr},
                          {1, 16, 0, nullptr},
                          {1, 16, 1025, nullptr},
                          {2, 16, 128, nullptr}};
    for (const auto& c : cases) {
        RC2 rc2;
        EXPECT_FALSE(rc2.init(c.mode, key.data(), c.keyLength, c.bits, c.iv))
            << c.keyLength << " " << c.bits;
        EXPECT_FALSE(rc2.encrypt(data.data(), 16, out.data()));
        EXPECT_FALSE(rc2.decrypt(data.data(), 16, out.data()));
    }
    RC2 rc2;
    // Both upper limits are accepted together, then both lower ones on the same object, which may
    // be set up again.
    ASSERT_TRUE(rc2.init(1, key.data(), 128, 1024, nullptr));
    EXPECT_TRUE(rc2.init(1, key.data(), 1, 1, nullptr));
    for (size_t length : {1, 7, 9, 15}) {
        EXPECT_FALSE(rc2.encrypt(data.data(), length, out.data())) << length;
        EXPECT_FALSE(rc2.decrypt(data.data(), length, out.data())) << length;
    }
}

}  // namespace
