// HMAC over every digest against RFC 2202/4231 and openssl mac, the RFC 4211 password-based key
// against a hashlib model, and the missing-key cases.

#include "HMAC.h"
#include "AlgorithmIdentifier.h"
#include "DigestInfo.h"
#include "MD5.h"
#include "PBMParameter.h"
#include "RIPEMD160.h"
#include "SHA1.h"
#include "SHA256.h"
#include "SHA384.h"
#include "SHA512.h"
#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace nexa;
using namespace peerkit;

namespace {

// The section is matched against the vector file and the openssl name goes to openssl mac, so a
// new digest needs both spellings right as well as a row in the table below.
struct Digest {
    const char* section;  // name in the vector file
    const char* openssl;
    const char* python;
    // A factory and not an object, so that a test gets a digest with a state of its own.
    std::function<std::unique_ptr<MessageDigest>()> make;
};

// Gives the concrete types one common signature returning the base class pointer, so that each
// instantiation fits Digest::make.
template <class D>
std::unique_ptr<MessageDigest> make() {
    return std::make_unique<D>();
}

const Digest digests[] = {
    {"MD5", "MD5", "md5", make<MD5>},
    {"SHA-1", "SHA1", "sha1", make<SHA1>},
    {"RIPEMD-160", "RIPEMD160", "ripemd160", make<RIPEMD160>},
    {"SHA-256", "SHA256", "sha256", make<SHA256>},
    {"SHA-384", "SHA384", "sha384", make<SHA384>},
    {"SHA-512", "SHA512", "sha512", make<SHA512>},
};

// Compares the text and not the pointers, since section is a std::string. An unknown name throws,
// so a vector for a digest missing from the table fails the test instead of being passed over.
const Digest& digestNamed(const std::string& section) {
    for (const auto& d : digests)
        if (section == d.section)
            return d;
    throw std::invalid_argument("no digest " + section);
}

// The buffer of 64 bytes holds the longest MAC in the table, that of SHA-512; getMacLength says
// how many of them to print.
std::string macOf(HMAC& hmac, const Bytes& data) {
    unsigned char out[64];
    EXPECT_TRUE(hmac.mac(data.data(), data.size(), out));
    return hex(out, hmac.getMacLength());
}

// Starts a new message with reset, then cuts the data into pieces, the last one shorter: 100 bytes
// in pieces of 33 go in as 33, 33, 33 and 1. A piece of 0 would loop forever on data that is not
// empty, and empty data causes no update at all.
std::string streamedMacOf(HMAC& hmac, const Bytes& data, size_t piece) {
    hmac.reset();
    for (size_t at = 0; at < data.size(); at += piece)
        hmac.update(data.data() + at, std::min(piece, data.size() - at));
    unsigned char out[64];
    EXPECT_TRUE(hmac.final(out));
    return hex(out, hmac.getMacLength());
}

std::string opensslMac(const Digest& d, const Bytes& key, const Bytes& data) {
    TempDir dir;
    writeFile(dir.file("data"), data);
    // The trip through fromHex and hex brings openssl's digits to the same form as macOf gives, so
    // that the strings can be compared. An empty key leaves nothing after "hexkey:".
    return hex(fromHex(firstWord(runOk({"openssl", "mac", "-digest", d.openssl, "-macopt",
                                        "hexkey:" + hex(key), "-in", dir.file("data"), "HMAC"}))));
}

TEST(HMAC, RfcVectors) {
    for (const auto& v : readVectors("hmac.vec")) {
        const Digest& d = digestNamed(v.at("Section"));
        SCOPED_TRACE(std::string(d.section) + " key " + v.at("Key"));
        auto digest = d.make();
        HMAC hmac;
        // The HMAC gets a plain pointer to a digest that the unique_ptr owns. The digest is
        // declared first and so outlives the HMAC.
        hmac.setDigest(digest.get());
        Bytes key = fromHex(v.at("Key")), data = fromHex(v.at("In"));
        hmac.setKey(key.data(), key.size());
        const std::string& expected = v.at("Out");
        // A vector may list a truncated MAC, so only as many digits as it gives are compared: with
        // 32 digits, the first 16 bytes.
        EXPECT_EQ(macOf(hmac, data).substr(0, expected.size()), expected);
        // Pieces of one byte, of a size that straddles block borders, of exactly one 64-byte
        // block, and a large one that takes shorter data in a single update.
        for (size_t piece : {1, 7, 64, 1000})
            EXPECT_EQ(streamedMacOf(hmac, data, piece).substr(0, expected.size()), expected)
                << piece;
    }
}

// Keys shorter than, equal to and longer than the block of 64 or 128 bytes.
TEST(HMAC, MatchesOpensslMacForEveryDigestAndKeySize) {
    auto rng = seededGenerator();
    for (const auto& d : digests) {
        auto digest = d.make();
        HMAC hmac;
        hmac.setDigest(digest.get());
        // HMAC hashes a key first when it is longer than the block. For the digests with 64-byte
        // blocks this starts at 65, for SHA-384 and SHA-512 at 129.
        for (size_t keyLength : {0, 20, 64, 65, 128, 129, 131}) {
            SCOPED_TRACE(std::string(d.section) + " key of " + std::to_string(keyLength) +
                         " bytes");
            Bytes key = randomBytes(rng, keyLength), data = randomBytes(rng, 1 + rng() % 400);
            // An empty key is a key; only a null pointer clears it.
            static const unsigned char none = 0;
            // The data() of an empty vector may be null, which would clear the key, so the empty
            // key is passed as a valid address with length 0.
            hmac.setKey(key.empty() ? &none : key.data(), key.size());
            std::string expected = opensslMac(d, key, data);
            EXPECT_EQ(macOf(hmac, data), expected);
            // The piece is 1 to 100 bytes, never the 0 that streamedMacOf cannot take.
            EXPECT_EQ(streamedMacOf(hmac, data, 1 + rng() % 100), expected);
        }
    }
}

TEST(HMAC, StreamedMacsSeparatedByResetEqualOneShotMacs) {
    auto rng = seededGenerator();
    Bytes key = randomBytes(rng, 16), a = randomBytes(rng, 100), b = randomBytes(rng, 300);
    SHA256 sha256;
    HMAC hmac;
    hmac.setDigest(&sha256);
    hmac.setKey(key.data(), key.size());
    // Both one-shot MACs are made before any streaming, so the first stream also shows that
    // nothing of b is left in the HMAC.
    std::string macA = macOf(hmac, a), macB = macOf(hmac, b);
    EXPECT_EQ(streamedMacOf(hmac, a, 33), macA);
    EXPECT_EQ(streamedMacOf(hmac, b, 33), macB);
    // Without any update the streamed MAC is that of empty data.
    hmac.reset();
    unsigned char out[32];
    ASSERT_TRUE(hmac.final(out));
    EXPECT_EQ(hex(out, 32), macOf(hmac, {}));
}

// RFC 4211: key = H^n(password || salt); with a count below 1 the password itself.
TEST(HMAC, PasswordBasedKey) {
    // The salt is built from a C string, which ends at the first zero byte; a salt with a zero in
    // it would be cut short here.
    const std::string password = "pin1234567", salt = "\x01\x02\x03\x04\x05\x06\x07\x08";
    const std::string longPassword(70, 'p');
    struct Case {
        // Only a reference, so the strings must outlive the table; they are declared before it.
        const std::string& password;
        int count;
        const char* model;  // Python expression for the key, over p (password) and s (salt)
    };
    // The salt enters only the first hash, so a count of 3 hashes p + s once and that result twice
    // more. The 70-byte password exceeds SHA-1's block of 64, so with count 0 HMAC itself reduces
    // it to sha1(p).
    const Case cases[] = {
        {password, 1, "sha1(p + s).digest()"},
        {password, 3, "sha1(sha1(sha1(p + s).digest()).digest()).digest()"},
        {password, 0, "p"},
        {longPassword, 0, "sha1(p).digest()"},
        {longPassword, 2, "sha1(sha1(p + s).digest()).digest()"},
    };
    Bytes data = {'d', 'a', 't', 'a'};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.model) + " count " + std::to_string(c.count));
        SHA1 sha1;
        HMAC hmac;
        hmac.setDigest(&sha1);
        ASSERT_TRUE(hmac.setPasswordWithSalt(
            reinterpret_cast<const unsigned char*>(c.password.data()), c.password.size(),
            reinterpret_cast<const unsigned char*>(salt.data()), salt.size(), c.count));
        // Password and salt travel as hex, so none of their characters needs quoting inside the
        // Python source.
        std::string expected = firstWord(
            runOk({"/usr/bin/python3", "-c",
                   "import hmac; from hashlib import sha1; p = bytes.fromhex(\"" + hex(c.password) +
                       "\"); s = bytes.fromhex(\"" + hex(salt) + "\"); print(hmac.new(" + c.model +
                       ", b\"data\", \"sha1\").hexdigest())"}));
        EXPECT_EQ(macOf(hmac, data), expected);
    }
}

// The RFC 4211 parameter supplies salt and count to setPassword and names the MAC algorithm; the
// results come as DigestInfo of the digest's algorithm.
TEST(HMAC, PasswordWithParameterAndDigestInfoResults) {
    const std::string password = "Segreto42";
    const Bytes salt = fromHex("0102030405060708090a");
    PBMParameter parameter;
    parameter.setSalt(salt.data(), salt.size());
    parameter.setOwf("1.3.14.3.2.26");
    parameter.setIterationCount(3);
    parameter.setMac("1.3.6.1.5.5.8.1.2");
    SHA1 sha1;
    HMAC hmac;
    hmac.setDigestAndParameter(&sha1, &parameter);
    // The MAC keeps its own copy of the parameter.
    parameter.setIterationCount(1);
    parameter.setMac("1.3.6.1.5.5.8.1.1");
    hmac.setPassword(reinterpret_cast<const unsigned char*>(password.data()), password.size());

    Bytes data = {'d', 'a', 't', 'a'};
    std::string expected = firstWord(runOk(
        {"/usr/bin/python3", "-c",
         "import hmac; from hashlib import sha1; k = bytes.fromhex(\"" + hex(password) + hex(salt) +
             "\"); k = sha1(sha1(sha1(k).digest()).digest()).digest(); "
             "print(hmac.new(k, b\"data\", \"sha1\").hexdigest())"}));
    std::unique_ptr<DigestInfo> oneShot(hmac.mac(data.data(), data.size()));
    ASSERT_TRUE(oneShot);
    EXPECT_EQ(hex(oneShot->peekDigest(), oneShot->getDigestLength()), expected);
    EXPECT_TRUE(oneShot->peekAlgorithm()->hasAlgorithm("1.3.14.3.2.26"));

    // The password is not set again, so the streamed result also shows that reset keeps the
    // derived key.
    hmac.reset();
    hmac.update(data.data(), 1);
    hmac.update(data.data() + 1, data.size() - 1);
    std::unique_ptr<DigestInfo> streamed(hmac.final());
    ASSERT_TRUE(streamed);
    EXPECT_EQ(hex(streamed->peekDigest(), streamed->getDigestLength()), expected);

    std::unique_ptr<AlgorithmIdentifier> macAlgorithm(hmac.getMacAlgorithm());
    ASSERT_TRUE(macAlgorithm) << "reset keeps the parameter";
    EXPECT_TRUE(macAlgorithm->hasAlgorithm("1.3.6.1.5.5.8.1.2"));

    // Without a parameter a password gives no key at all.
    HMAC bare;
    bare.setDigest(&sha1);
    // A key is set first, so that hasKey turning false shows that setPassword dropped it and not
    // that there never was one.
    bare.setKey(data.data(), data.size());
    EXPECT_EQ(bare.getMacAlgorithm(), nullptr);
    bare.setPassword(reinterpret_cast<const unsigned char*>(password.data()), password.size());
    EXPECT_FALSE(bare.hasKey());
    EXPECT_EQ(std::unique_ptr<DigestInfo>(bare.mac(data.data(), data.size())), nullptr);
    bare.update(data.data(), data.size());
    EXPECT_EQ(std::unique_ptr<DigestInfo>(bare.final()), nullptr);
}

TEST(HMAC, NoKeyOrNoDigestGivesNoMac) {
    unsigned char out[64];
    Bytes data(10, 1);
    SHA1 sha1;
    HMAC hmac;
    EXPECT_FALSE(hmac.mac(data.data(), data.size(), out)) << "no digest, no key";
    // This key is accepted before there is a digest. The failed setPasswordWithSalt below then has
    // a key to remove, which hasKey and the later mac call confirm.
    hmac.setKey(data.data(), data.size());
    EXPECT_FALSE(hmac.mac(data.data(), data.size(), out)) << "no digest";
    EXPECT_FALSE(hmac.setPasswordWithSalt(data.data(), data.size(), nullptr, 0, 1)) << "no digest";
    EXPECT_FALSE(hmac.hasKey());
    hmac.setDigest(&sha1);
    EXPECT_EQ(hmac.getMacLength(), 20u);
    EXPECT_FALSE(hmac.mac(data.data(), data.size(), out)) << "the failed derivation left no key";
    hmac.setKey(data.data(), data.size());
    EXPECT_TRUE(hmac.mac(data.data(), data.size(), out));
    hmac.setKey(nullptr, 0);
    EXPECT_FALSE(hmac.mac(data.data(), data.size(), out)) << "key cleared";
    hmac.reset();
    hmac.update(data.data(), data.size());
    EXPECT_FALSE(hmac.final(out)) << "key cleared";
    // Digest and key are both set here, so the refusals come from PasswordBasedMac itself, which
    // computes no MAC.
    PasswordBasedMac base;
    base.setDigest(&sha1);
    base.setKey(data.data(), data.size());
    EXPECT_FALSE(base.mac(data.data(), data.size(), out));
    EXPECT_FALSE(base.final(out));
}

}  // namespace
