// DES and RC2 behind the Cipher interface, keyed by key objects: every mode against openssl enc
// through the new-array operations, the key class each mode takes, and the CBC MAC over any
// cipher.

#include "CipherMac.h"
#include "DES.h"
#include "DES2Key.h"
#include "DES3Key.h"
#include "DESKey.h"
#include "RC2.h"
#include "RC2Key.h"
#include "RSAPublicKey.h"
#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

#include <memory>

using namespace nexa;
using namespace peerkit;

namespace {

using Array = std::unique_ptr<unsigned char[]>;

// What a new-array operation gave, as hex, and "null" for nothing.
std::string hexOf(unsigned char* bytes, size_t length) {
    // Owns the array before anything else, so it is released on both paths. An empty result gives
    // an empty string, which keeps it apart from "null".
    Array owned(bytes);
    return bytes ? hex(bytes, length) : "null";
}

// The constructors take no length, so keyLength alone picks the class and must agree with the
// bytes in key. The IV is handed over for ECB modes too.
std::unique_ptr<Key> desFamilyKey(size_t keyLength, const Bytes& key, const Bytes& iv) {
    switch (keyLength) {
    case 8:
        return std::make_unique<DESKey>(key.data(), iv.data());
    case 16:
        return std::make_unique<DES2Key>(key.data(), iv.data());
    default:
        return std::make_unique<DES3Key>(key.data(), iv.data());
    }
}

// Passes odd lengths and bit counts on as they are, so that the refusal cases reach initEncrypt. A
// null iv leaves the key without one.
std::unique_ptr<RC2Key> rc2Key(const Bytes& key, int effectiveBits, const Bytes* iv) {
    auto k = std::make_unique<RC2Key>();
    k->setKey(key.data(), key.size());
    k->setEffectiveBits(effectiveBits);
    if (iv != nullptr)
        k->setIv(iv->data());
    return k;
}

// Each mode is run from a key object in both directions. The expected text comes from openssl
// where it has the mode, and from a second DES object where it does not.
TEST(Cipher, DesModesByKeyObjectMatchOpenssl) {
    struct Mode {
        uint8_t mode;
        const char* cipher;  // openssl's name; null: the three-pass modes, checked against init
        size_t keyLength;
        bool iv;
    };
    // Mode 4 is left out on purpose: the refusal test below expects it to take no key at all.
    const Mode modes[] = {
        {1, "des-ecb", 8, false},   {2, "des-cbc", 8, true},       {3, "des-cfb8", 8, true},
        {5, "des-ede", 16, false},  {6, "des-ede-cbc", 16, true},  {7, nullptr, 16, true},
        {8, "des-ede3", 24, false}, {9, "des-ede3-cbc", 24, true}, {10, nullptr, 24, true},
    };
    auto rng = seededGenerator();
    for (const auto& m : modes) {
        SCOPED_TRACE("mode " + std::to_string(m.mode));
        // 48 bytes are six whole blocks, which the ECB and CBC modes need.
        Bytes keyBytes = randomBytes(rng, m.keyLength), iv = randomBytes(rng, 8),
              data = randomBytes(rng, 48);
        auto key = desFamilyKey(m.keyLength, keyBytes, iv);
        DES des;
        // The key object calls report 255 for success and 0 for refusal, not a bool.
        ASSERT_EQ(des.initEncrypt(key.get(), m.mode), 255);
        EXPECT_EQ(des.getMode(), m.mode);
        std::string expected;
        if (m.cipher != nullptr) {
            std::vector<std::string> options = {std::string("-") + m.cipher, "-K", hex(keyBytes)};
            if (m.iv)
                options.insert(options.end(), {"-iv", hex(iv)});
            expected = hex(opensslEnc(options, data));
        } else {
            // For modes 7 and 10 this compares two ways of keying the same class: raw bytes
            // through init against a key object through initEncrypt. It shows that they agree, not
            // that an outside implementation does.
            DES raw;
            Bytes out(data.size());
            ASSERT_TRUE(raw.init(m.mode, keyBytes.data(), keyBytes.size(), iv.data()));
            ASSERT_TRUE(raw.encrypt(data.data(), data.size(), out.data()));
            expected = hex(out);
        }
        EXPECT_EQ(hexOf(des.encrypt(data.data(), data.size()), data.size()), expected);
        // Decryption starts from the expected text instead of the output above, so an error made
        // alike in both directions cannot cancel out.
        ASSERT_EQ(des.initDecrypt(key.get(), m.mode), 255);
        Bytes cipher = fromHex(expected);
        EXPECT_EQ(hexOf(des.decrypt(cipher.data(), cipher.size()), cipher.size()), hex(data));
        // DES reports the length unrounded in every mode of the table, unlike RC2, which rounds 9
        // up to 16.
        EXPECT_EQ(des.outputLength(13), 13u);
    }
}

// Each mode takes one key class; any other, or a mode without algorithm, leaves nothing to
// encrypt with, also when an earlier init had succeeded.
TEST(Cipher, DesRefusesOtherKeyClassesAndModes) {
    Bytes bytes24 = fromHex("0123456789abcdef23456789abcdef01456789abcdef0123"), iv(8, 0),
          data(16, 7);
    DESKey single(bytes24.data(), iv.data());
    DES2Key twoKey(bytes24.data(), iv.data());
    DES3Key threeKey(bytes24.data(), iv.data());
    auto rc2 = rc2Key(Bytes(bytes24.begin(), bytes24.begin() + 8), 64, &iv);
    RSAPublicKey rsa;
    Key* const keys[] = {&single, &twoKey, &threeKey, rc2.get(), &rsa, nullptr};
    // The nine pairs that must work. The loops try 13 modes with 6 keys, 78 pairs in all, and the
    // other 69 must be refused.
    const std::pair<uint8_t, Key*> accepted[] = {{1, &single},   {2, &single},   {3, &single},
                                                 {5, &twoKey},   {6, &twoKey},   {7, &twoKey},
                                                 {8, &threeKey}, {9, &threeKey}, {10, &threeKey}};
    // Modes 0, 4, 11 and 12 appear in no accepted pair, so every key is refused there.
    for (int mode = 0; mode <= 12; ++mode) {
        for (Key* key : keys) {
            bool good = false;
            for (auto [m, k] : accepted)
                good = good || (m == mode && k == key);
            SCOPED_TRACE("mode " + std::to_string(mode) + " key type " +
                         std::to_string(key != nullptr ? key->getKeyType() : 0));
            DES des;
            // A successful init comes first, so that a refused one which left the old key in place
            // would show up as output below.
            ASSERT_EQ(des.initEncrypt(&threeKey, 9), 255);
            EXPECT_EQ(des.initEncrypt(key, static_cast<uint8_t>(mode)), good ? 255 : 0);
            // The mode is the one last asked for, even when the init was refused.
            EXPECT_EQ(des.getMode(), mode);
            EXPECT_EQ(hexOf(des.encrypt(data.data(), data.size()), data.size()) == "null", !good);
            // One initEncrypt is enough for both directions. The data are two whole blocks, so a
            // null can only come from the refused key or mode.
            EXPECT_EQ(hexOf(des.decrypt(data.data(), data.size()), data.size()) == "null", !good);
        }
    }
    // Whole blocks in ECB and CBC; any length, none included, in the feedback modes.
    DES des;
    // 15 and 9 bytes are not whole blocks, so CBC gives nothing in either direction.
    ASSERT_EQ(des.initEncrypt(&single, 2), 255);
    EXPECT_EQ(hexOf(des.encrypt(data.data(), 15), 15), "null");
    EXPECT_EQ(hexOf(des.decrypt(data.data(), 9), 9), "null");
    ASSERT_EQ(des.initEncrypt(&threeKey, 10), 255);
    // Zero bytes succeed with an empty array, while null data with a nonzero length is refused.
    EXPECT_EQ(hexOf(des.encrypt(data.data(), 0), 0), "");
    EXPECT_EQ(hexOf(des.encrypt(nullptr, 8), 8), "null");
}

TEST(Cipher, Rc2ByKeyObjectMatchesOpenssl) {
    struct Case {
        uint8_t mode;
        const char* cipher;
        size_t keyLength;
        int effectiveBits;
    };
    // The openssl name fixes the effective key bits, so effectiveBits has to match it: rc2-40-cbc
    // goes with 5 key bytes and 40 bits.
    const Case cases[] = {
        {1, "rc2-ecb", 16, 128},
        {2, "rc2-cbc", 16, 128},
        {2, "rc2-40-cbc", 5, 40},
        {2, "rc2-64-cbc", 8, 64},
    };
    auto rng = seededGenerator();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cipher);
        // 40 bytes are five whole blocks, as both RC2 modes need.
        Bytes keyBytes = randomBytes(rng, c.keyLength), iv = randomBytes(rng, 8),
              data = randomBytes(rng, 40);
        auto key = rc2Key(keyBytes, c.effectiveBits, &iv);
        RC2 rc2;
        ASSERT_EQ(rc2.initEncrypt(key.get(), c.mode), 255);
        std::vector<std::string> options = {std::string("-") + c.cipher, "-K", hex(keyBytes)};
        if (c.mode == 2)
            options.insert(options.end(), {"-iv", hex(iv)});
        std::string expected = hex(opensslEnc(options, data));
        EXPECT_EQ(hexOf(rc2.encrypt(data.data(), data.size()), data.size()), expected);
        // Keying again from the same key object starts the chain anew at its IV, so the first
        // block decrypts correctly after the encryption.
        ASSERT_EQ(rc2.initDecrypt(key.get(), c.mode), 255);
        Bytes cipher = fromHex(expected);
        EXPECT_EQ(hexOf(rc2.decrypt(cipher.data(), cipher.size()), cipher.size()), hex(data));
    }
}

TEST(Cipher, Rc2Refusals) {
    Bytes iv(8, 1), data(16, 2), key16(16, 3);
    struct Case {
        const char* what;
        std::unique_ptr<RC2Key> key;
        uint8_t mode;
    };
    // Each case spoils one property and keeps the others valid, so the refusal has a single cause.
    // The lengths 0 and 129 and the bit counts 0 and 1025 lie just outside the accepted ranges.
    Case cases[] = {
        {"no key bytes", rc2Key({}, 64, &iv), 1},
        {"129 key bytes", rc2Key(Bytes(129, 1), 64, &iv), 1},
        {"no effective bits", rc2Key(key16, 0, &iv), 1},
        {"1025 effective bits", rc2Key(key16, 1025, &iv), 1},
        {"CBC without IV", rc2Key(key16, 128, nullptr), 2},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        RC2 rc2;
        EXPECT_EQ(rc2.initEncrypt(c.key.get(), c.mode), 0);
        EXPECT_EQ(hexOf(rc2.encrypt(data.data(), data.size()), data.size()), "null");
    }
    DESKey des(key16.data(), iv.data());
    RC2 rc2;
    EXPECT_EQ(rc2.initEncrypt(&des, 1), 0) << "not an RC2 key";
    EXPECT_EQ(hexOf(rc2.encrypt(data.data(), data.size()), data.size()), "null");
    auto good = rc2Key(key16, 128, &iv);
    // A well-formed key in CBC mode, so that the 12 bytes, one and a half blocks, are the only
    // reason for the null below.
    ASSERT_EQ(rc2.initEncrypt(good.get(), 2), 255);
    EXPECT_EQ(hexOf(rc2.encrypt(data.data(), 12), 12), "null") << "not whole blocks";
    // Lengths round up to whole blocks of eight: 1 gives 8, 8 stays 8, 9 gives 16, and 0 stays 0.
    for (auto [in, out] : {std::pair{0ul, 0ul}, {1ul, 8ul}, {8ul, 8ul}, {9ul, 16ul}})
        EXPECT_EQ(rc2.outputLength(in), out);
}

// CipherMac keys its cipher for CBC and gives the start of the last block of openssl's CBC
// encryption of the zero-padded data (the software token's RC2 MAC: zero IV, four bytes).
TEST(CipherMac, MatchesOpensslOverRc2AndDes) {
    Bytes zero(8, 0), rc2Bytes = fromHex("000102030405060708090a0b0c0d0e0f"),
                      desBytes = fromHex("133457799bbcdff1");
    // The zero IV travels in the key objects, since CipherMac::init takes only a key and a MAC
    // length.
    auto rc2Key16 = rc2Key(rc2Bytes, 128, &zero);
    DESKey desKey(desBytes.data(), zero.data());
    RC2 rc2;
    DES des;
    struct Case {
        Cipher* cipher;
        Key* key;
        const char* openssl;
        const Bytes& keyBytes;
        unsigned macLength;
    };
    const Case cases[] = {{&rc2, rc2Key16.get(), "rc2-cbc", rc2Bytes, 4},
                          {&des, &desKey, "des-cbc", desBytes, 8}};
    auto rng = seededGenerator();
    for (const auto& c : cases) {
        CipherMac mac;
        mac.setCipher(c.cipher);
        // The cipher must be set before init, which keys it; the mode check below shows that init
        // chose CBC.
        ASSERT_EQ(mac.init(c.key, c.macLength), 255);
        EXPECT_EQ(mac.getMacLength(), c.macLength);
        EXPECT_EQ(c.cipher->getMode(), 2);
        // One init serves all five lengths, so each MAC has to start from the IV again and not
        // from the previous chain.
        for (size_t length : {0, 5, 8, 16, 21}) {
            SCOPED_TRACE(std::string(c.openssl) + " over " + std::to_string(length));
            Bytes data = randomBytes(rng, length), padded = data;
            // Pads as the MAC is expected to: 21 bytes become 24, 16 stay 16, and no data become
            // one block of zeros.
            padded.resize(length == 0 ? 8 : (length + 7) / 8 * 8, 0);
            Bytes reference = opensslEnc(
                {std::string("-") + c.openssl, "-K", hex(c.keyBytes), "-iv", hex(zero)}, padded);
            // The MAC is the front of the last block: of 24 reference bytes it starts at 16 and
            // covers four bytes for RC2, eight for DES.
            EXPECT_EQ(hexOf(mac.mac(data.data(), data.size()), c.macLength),
                      hex(reference.data() + reference.size() - 8, c.macLength));
        }
    }
}

TEST(CipherMac, Refusals) {
    Bytes zero(8, 0), data(16, 1);
    DESKey desKey(fromHex("133457799bbcdff1").data(), zero.data());
    CipherMac noCipher;
    // Without a cipher init has nothing to key, and the MAC that follows gives nothing either.
    EXPECT_EQ(noCipher.init(&desKey, 4), 0);
    EXPECT_EQ(hexOf(noCipher.mac(data.data(), data.size()), 4), "null");
    RC2 rc2;
    CipherMac mac;
    mac.setCipher(&rc2);
    EXPECT_EQ(mac.init(&desKey, 4), 0) << "a DES key for RC2";
    EXPECT_EQ(hexOf(mac.mac(data.data(), data.size()), 4), "null");
    DES des;
    // The same CipherMac takes another cipher after the refusal, and the next init succeeds.
    mac.setCipher(&des);
    // A MAC length of 9 passes init and is refused only when the MAC is computed, a block having
    // eight bytes.
    ASSERT_EQ(mac.init(&desKey, 9), 255);
    EXPECT_EQ(hexOf(mac.mac(data.data(), data.size()), 9), "null") << "longer than a block";
}

}  // namespace
