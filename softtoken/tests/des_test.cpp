// DES and triple DES in every mode against openssl enc, the three-pass CFB-8 modes against
// three chained openssl runs, and the refusals.

#include "DES.h"
#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

using namespace nexa;
using namespace peerkit;

namespace {

// Runs keys, IVs and messages through the DES class and compares the bytes with openssl's or with
// stored vectors. A table of mode numbers and openssl cipher names drives the main comparison,
// while modes 7 and 10 take their expected output from a pipeline of openssl processes. A DES
// object has to pass init before it can encrypt or decrypt, and the later tests show what a failed
// init leaves behind. The encrypt and decrypt helpers turn a false return into a test failure.
struct Mode {
    uint8_t mode;
    const char* cipher;  // openssl's name
    bool blocks;         // ECB or CBC: whole blocks only
    bool iv;
};

// Modes 7 and 10 are not listed because no single openssl cipher gives their output; they have a
// test of their own below. Mode 4 is one that init refuses.
const Mode modes[] = {
    {1, "des-ecb", true, false},     {2, "des-cbc", true, true},     {3, "des-cfb8", false, true},
    {5, "des-ede", true, false},     {6, "des-ede-cbc", true, true}, {8, "des-ede3", true, false},
    {9, "des-ede3-cbc", true, true},
};

std::vector<std::string> options(const Mode& m, const Bytes& key, const Bytes& iv) {
    std::vector<std::string> options = {std::string("-") + m.cipher, "-K", hex(key)};
    if (m.iv)
        options.insert(options.end(), {"-iv", hex(iv)});
    return options;
}

// The output is as long as the input, because no mode here pads. A refusal is recorded with
// EXPECT, since ASSERT can only return from a void function; the caller then goes on with whatever
// the buffer holds.
Bytes encrypt(DES& des, const Bytes& in) {
    Bytes out(in.size());
    EXPECT_TRUE(des.encrypt(in.data(), in.size(), out.data()));
    return out;
}

Bytes decrypt(DES& des, const Bytes& in) {
    Bytes out(in.size());
    EXPECT_TRUE(des.decrypt(in.data(), in.size(), out.data()));
    return out;
}

TEST(DES, ModesMatchOpenssl) {
    auto rng = seededGenerator();
    for (const auto& m : modes) {
        // Block modes get multiples of 8, up to 1000 or 125 blocks. CFB-8 works byte by byte, so
        // it also gets an empty message and the lengths around one block: 7, 8 and 9.
        for (size_t length : m.blocks ? std::vector<size_t>{8, 16, 64, 1000}
                                      : std::vector<size_t>{0, 1, 7, 8, 9, 100}) {
            SCOPED_TRACE(std::string(m.cipher) + " over " + std::to_string(length) + " bytes");
            Bytes key = randomBytes(rng, DES::keyLengthOfMode(m.mode)), iv = randomBytes(rng, 8);
            Bytes plain = randomBytes(rng, length);
            DES des;
            ASSERT_TRUE(des.init(m.mode, key.data(), key.size(), iv.data()));
            EXPECT_EQ(des.getMode(), m.mode);
            Bytes cipher = encrypt(des, plain);
            EXPECT_EQ(hex(cipher), hex(opensslEnc(options(m, key, iv), plain)));
            // The same object decrypts without another init, so encrypt must not leave its
            // chaining value behind: if CBC decryption began from the last cipher block instead of
            // the IV, the first 8 bytes would come out wrong.
            EXPECT_EQ(hex(decrypt(des, cipher)), hex(plain));
            // In place, as the password-based encryption runs it.
            Bytes buffer = cipher;
            // CBC decryption XORs each block with the cipher block before it, so with a shared
            // buffer that cipher block has to be kept before plaintext overwrites it.
            ASSERT_TRUE(des.decrypt(buffer.data(), buffer.size(), buffer.data()));
            EXPECT_EQ(hex(buffer), hex(plain));
        }
    }
}

TEST(DES, PublishedVectors) {
    for (const auto& v : readVectors("des.vec")) {
        SCOPED_TRACE(v.at("Section"));
        Bytes key = fromHex(v.at("Key")), in = fromHex(v.at("In"));
        Bytes iv = v.count("IV") ? fromHex(v.at("IV")) : Bytes(8, 0);
        DES des;
        ASSERT_TRUE(des.init(v.at("Section") == "CBC" ? 2 : 1, key.data(), key.size(), iv.data()));
        EXPECT_EQ(hex(encrypt(des, in)), v.at("Out"));
        EXPECT_EQ(hex(decrypt(des, fromHex(v.at("Out")))), v.at("In"));
    }
}

// Modes 7 and 10: CFB-8 encryption with K1, CFB-8 decryption with K2, CFB-8 encryption with K3,
// each pass over the whole message from the same IV; not CFB-8 over the triple block function.
TEST(DES, ThreePassModesAreThreeChainedCfb8Runs) {
    auto rng = seededGenerator();
    for (uint8_t mode : {7, 10}) {
        for (size_t length : {1, 8, 33}) {
            SCOPED_TRACE("mode " + std::to_string(mode) + " over " + std::to_string(length) +
                         " bytes");
            Bytes key = randomBytes(rng, mode == 7 ? 16 : 24), iv = randomBytes(rng, 8);
            Bytes plain = randomBytes(rng, length);
            std::string k1 = hex(key.data(), 8), k2 = hex(key.data() + 8, 8);
            std::string k3 = mode == 7 ? k1 : hex(key.data() + 16, 8);
            auto enc = [&](std::vector<std::string> key) {
                // Single DES sits in OpenSSL's legacy provider, and naming one provider stops the
                // default from loading by itself, so both are named.
                std::vector<std::string> stage = {"openssl",   "enc",       "-provider",
                                                  "legacy",    "-provider", "default",
                                                  "-des-cfb8", "-iv",       hex(iv)};
                stage.insert(stage.end(), key.begin(), key.end());
                return stage;
            };
            const ProgramResult chained =
                runPipeline({enc({"-K", k1}), enc({"-d", "-K", k2}), enc({"-K", k3})},
                            std::string(plain.begin(), plain.end()));
            ASSERT_EQ(chained.status, 0) << chained.error;
            DES des;
            ASSERT_TRUE(des.init(mode, key.data(), key.size(), iv.data()));
            Bytes cipher = encrypt(des, plain);
            EXPECT_EQ(hex(cipher), hex(chained.output));
            EXPECT_EQ(hex(decrypt(des, cipher)), hex(plain));
            Bytes tripleKey = key;
            if (mode == 7)
                tripleKey.insert(tripleKey.end(), key.begin(), key.begin() + 8);
            // For a single byte p the three passes give p ^ E1(IV) ^ E2(IV) ^ E3(IV), taking the
            // first byte of each, because CFB runs the cipher forwards even when decrypting. CFB-8
            // over the triple block function gives p ^ E3(D2(E1(IV))) instead.
            EXPECT_NE(
                hex(cipher),
                hex(opensslEnc({"-des-ede3-cfb8", "-K", hex(tripleKey), "-iv", hex(iv)}, plain)));
        }
    }
}

TEST(DES, ParityBitsChangeNothing) {
    auto rng = seededGenerator();
    Bytes plain = randomBytes(rng, 24), iv = randomBytes(rng, 8);
    // DES ignores the lowest bit of each key byte, so flipping it throughout the key must give the
    // same ciphertext. The 24-byte message is three whole blocks, which suits block modes and
    // CFB-8 alike.
    for (uint8_t mode : {1, 2, 3, 5, 6, 7, 8, 9, 10}) {
        Bytes key = randomBytes(rng, DES::keyLengthOfMode(mode)), flipped = key;
        for (auto& b : flipped)
            b ^= 1;
        DES a, b;
        ASSERT_TRUE(a.init(mode, key.data(), key.size(), iv.data()));
        ASSERT_TRUE(b.init(mode, flipped.data(), flipped.size(), iv.data()));
        EXPECT_EQ(hex(encrypt(a, plain)), hex(encrypt(b, plain))) << "mode " << int(mode);
    }
}

TEST(DES, AbsentIvCountsAsZero) {
    auto rng = seededGenerator();
    Bytes key = randomBytes(rng, 24), plain = randomBytes(rng, 16), zero(8, 0);
    DES a, b;
    ASSERT_TRUE(a.init(9, key.data(), key.size(), nullptr));
    ASSERT_TRUE(b.init(9, key.data(), key.size(), zero.data()));
    EXPECT_EQ(hex(encrypt(a, plain)), hex(encrypt(b, plain)));
}

TEST(DES, Refusals) {
    Bytes key(24, 0x5a), data(16, 1);
    Bytes out(16);
    for (int mode : {0, 4, 11, 255}) {
        DES des;
        EXPECT_FALSE(des.init(static_cast<uint8_t>(mode), key.data(), 8, nullptr)) << mode;
        // init records the mode number even when it refuses it, so getMode does not tell whether a
        // key is loaded.
        EXPECT_EQ(des.getMode(), mode);
        EXPECT_FALSE(des.encrypt(data.data(), 16, out.data())) << mode;
        EXPECT_FALSE(des.decrypt(data.data(), 16, out.data())) << mode;
    }
    // A key that is not of the mode's size stands for a key of the wrong class.
    const std::pair<uint8_t, size_t> wrongKeys[] = {{1, 16}, {2, 24}, {3, 7}, {5, 8},
                                                    {6, 24}, {8, 16}, {9, 8}, {10, 16}};
    for (auto [mode, length] : wrongKeys) {
        DES des;
        EXPECT_FALSE(des.init(mode, key.data(), length, nullptr)) << int(mode);
        EXPECT_FALSE(des.encrypt(data.data(), 16, out.data())) << int(mode);
    }
    DES withoutKey;
    EXPECT_FALSE(withoutKey.init(1, nullptr, 8, nullptr));
    EXPECT_FALSE(withoutKey.encrypt(data.data(), 8, out.data()));
    for (uint8_t mode : {1, 2, 5, 6, 8, 9}) {
        DES des;
        ASSERT_TRUE(des.init(mode, key.data(), DES::keyLengthOfMode(mode), nullptr));
        for (size_t length : {1, 7, 9, 15}) {
            EXPECT_FALSE(des.encrypt(data.data(), length, out.data()))
                << int(mode) << " " << length;
            EXPECT_FALSE(des.decrypt(data.data(), length, out.data()))
                << int(mode) << " " << length;
        }
        // Zero is a multiple of 8, so an empty message succeeds where 1 or 7 bytes are refused.
        EXPECT_TRUE(des.encrypt(data.data(), 0, out.data()));
    }
}

// Re-initialising with a bad mode leaves nothing usable from the previous key.
TEST(DES, FailedInitForgetsTheOldKey) {
    Bytes key(8, 0x33), data(8, 0), out(8);
    DES des;
    ASSERT_TRUE(des.init(1, key.data(), 8, nullptr));
    // The key length is right for single DES, so it is the mode number that makes this init fail.
    EXPECT_FALSE(des.init(4, key.data(), 8, nullptr));
    EXPECT_FALSE(des.encrypt(data.data(), 8, out.data()));
}

}  // namespace
