// RSA key-pair generation and the private-key operation: generated keys pass openssl's key check
// with the sizes the prime layout predicts, and the blinded constant-time CRT operation gives
// openssl's raw private-key result.
#include "BigInteger.h"
#include "Buffer.h"
#include "RSAPrivateKey.h"
#include "RandomGenerator.h"
#include "SystemRandomGenerator.h"
#include "ValueTestSupport.h"
#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>

using namespace peerkit;

namespace {

std::string decimal(const BigInteger& v) {
    return ownedText(v.getText(10));
}

// The value as exactly k big-endian bytes.
Bytes fixedBytes(const BigInteger& v, size_t k) {
    unsigned char* padded;
    uint32_t n;
    v.getPaddedBytes(&padded, &n);
    std::unique_ptr<unsigned char[]> owned(padded);
    Bytes out(k, 0);
    size_t take = std::min<size_t>(n, k);
    if (take)
        std::copy(padded + n - take, padded + n, out.end() - long(take));
    return out;
}

Bytes derOf(const RSAPrivateKey& key) {
    Buffer b;
    key.encode(&b);
    return Bytes(b.getData(), b.getData() + b.getLength());
}

// Hands out the given 64-bit words, each as 8 little-endian bytes, then zeros.
class WordScript : public RandomGenerator {
public:
    explicit WordScript(std::vector<uint64_t> words) : words(std::move(words)) {}
    void fill(unsigned char* area, uint32_t n) override {
        fills.push_back(n);
        uint64_t w = next < words.size() ? words[next] : 0;
        ++next;
        for (uint32_t i = 0; i < n; ++i)
            area[i] = i < 8 ? (unsigned char)(w >> (8 * i)) : 0;
    }
    std::vector<uint64_t> words;
    size_t next = 0;
    std::vector<uint32_t> fills;
};

// The relations every generated key must satisfy, computed with the key's own integers.
void expectInvariants(const RSAPrivateKey& key, int primeBits) {
    BigInteger p = key.getPrime1(), q = key.getPrime2(), n = key.getModulus();
    BigInteger e = key.getPublicExponent(), d = key.getPrivateExponent();
    BigInteger p1, q1, phi, product, check, g;
    EXPECT_GT(p.compare(q), 0);
    EXPECT_EQ(p.byteLength() * 8, unsigned(primeBits));
    EXPECT_EQ(q.byteLength() * 8, unsigned(primeBits));
    product.mul(p, q);
    EXPECT_EQ(product.compare(n), 0);
    EXPECT_EQ(n.isTopBitSet(), 255);
    p1.subWord(p, 1);
    q1.subWord(q, 1);
    phi.mul(p1, q1);
    // d is the inverse of e modulo (p-1)(q-1) itself, not modulo the least common multiple.
    check.modMul(d, e, phi);
    EXPECT_EQ(check.differsFrom(1), 0);
    EXPECT_LT(d.compare(phi), 0);
    check.mod(d, p1);
    EXPECT_EQ(check.compare(key.getExponent1()), 0);
    check.mod(d, q1);
    EXPECT_EQ(check.compare(key.getExponent2()), 0);
    check.modMul(key.getCoefficient(), q, p);
    EXPECT_EQ(check.differsFrom(1), 0);
    g.gcd(e, p1);
    EXPECT_EQ(g.differsFrom(1), 0);
    g.gcd(e, q1);
    EXPECT_EQ(g.differsFrom(1), 0);
}

}  // namespace

// Each prime has 64 x ceil(ceil(modulusBytes / 2) / 8) bits, so moduli are multiples of 128 bits.
TEST(RsaGeneration, SizesFollowThePrimeLayout) {
    TempDir dir;
    SystemRandomGenerator random;
    struct Case {
        int modulusBytes;
        int modulusBits;
    } cases[] = {{100, 896}, {128, 1024}, {129, 1152}, {256, 2048}};
    for (const auto& c : cases) {
        RSAPrivateKey key;
        ASSERT_EQ(key.generate(c.modulusBytes, &random), 255) << c.modulusBytes;
        EXPECT_EQ(key.getModulusLength() * 8, unsigned(c.modulusBits)) << c.modulusBytes;
        EXPECT_EQ(key.getVersion(), 0u);
        expectInvariants(key, c.modulusBits / 2);
        Buffer exponent;
        key.getPublicExponent().encode(&exponent);
        EXPECT_EQ(toHex(exponent.getData(), exponent.getLength()), "02 03 01 00 01");

        writeFile(dir.file("key.der"), derOf(key));
        ProgramResult check = run(
            {"openssl", "rsa", "-inform", "DER", "-in", dir.file("key.der"), "-check", "-noout"});
        EXPECT_EQ(check.status, 0) << check.error;
        EXPECT_EQ(check.output, "RSA key ok\n");
        std::string text = runOk(
            {"openssl", "rsa", "-inform", "DER", "-in", dir.file("key.der"), "-noout", "-text"});
        EXPECT_NE(text.find("Private-Key: (" + std::to_string(c.modulusBits) + " bit, 2 primes)"),
                  std::string::npos)
            << text.substr(0, 60);
    }
}

TEST(RsaGeneration, ExponentForms) {
    SystemRandomGenerator random;
    RSAPrivateKey three;
    ASSERT_EQ(three.generate(64, 3, &random), 255);
    EXPECT_EQ(decimal(three.getPublicExponent()), "3");
    expectInvariants(three, 256);
    const unsigned char f4[] = {0x00, 0x01, 0x00, 0x01};
    RSAPrivateKey bytes;
    ASSERT_EQ(bytes.generate(64, f4, 4, &random), 255);
    EXPECT_EQ(decimal(bytes.getPublicExponent()), "65537");

    // Requests that could never be met are refused at once.
    RSAPrivateKey refused;
    EXPECT_EQ(refused.generate(0, &random), 0);
    EXPECT_EQ(refused.generate(-8, &random), 0);
    EXPECT_EQ(refused.generate(64, 65536, &random), 0);
    EXPECT_EQ(refused.generate(64, 1, &random), 0);
    EXPECT_EQ(refused.generate(64, nullptr), 0);
    EXPECT_EQ(refused.generate(64, f4, 0, &random), 0);
    EXPECT_EQ(refused.getModulus().isZero(), 255);
}

// Candidates come from the generator exactly as the prime layout says: one word per fill, bit 0
// and the two top bits set. Composites, primes with gcd(p - 1, e) != 1 and a second prime equal
// to the first are passed over; the larger prime becomes prime1. Python computes the rest.
TEST(RsaGeneration, ScriptedCandidates) {
    WordScript script({0x0000000000000004,    // 0xC000000000000005: composite
                       0xC00000000000005B,    // prime, but 3 divides p - 1
                       0xC000000000000011,    // p
                       0xC000000000000011,    // equal to p
                       0x000000000000004C});  // 0xC00000000000004D: q
    RSAPrivateKey key;
    ASSERT_EQ(key.generate(16, 3, &script), 255);
    EXPECT_EQ(script.fills, (std::vector<uint32_t>(5, 8)));
    EXPECT_EQ(ownedText(key.getPrime1().getText(16)), "C00000000000004D");
    EXPECT_EQ(ownedText(key.getPrime2().getText(16)), "C000000000000011");
    std::istringstream python(
        runOk({"/usr/bin/python3", "-c",
               "p, q, e = 0xC00000000000004D, 0xC000000000000011, 3\n"
               "phi = (p - 1) * (q - 1)\n"
               "d = pow(e, -1, phi)\n"
               "for v in (p * q, e, d, p, q, d % (p - 1), d % (q - 1), pow(q, -1, p)):\n"
               "    print(v)\n"}));
    expectIntegers(key, python);
}

// A generator that repeats itself is given up on after a bounded search, quickly.
TEST(RsaGeneration, StuckGeneratorsEndTheSearch) {
    RandomGenerator nothing;
    RSAPrivateKey key;
    EXPECT_EQ(key.generate(256, &nothing), 0);
    WordScript onePrime({0xC000000000000011});
    onePrime.words.resize(100000, 0xC000000000000011);
    EXPECT_EQ(key.generate(16, 3, &onePrime), 0);
}

// The private-key operation agrees with openssl's raw (unpadded) decryption and with c^d mod n.
TEST(RsaPrivateOperation, AgreesWithOpensslRawDecryption) {
    TempDir dir;
    Bytes der = opensslRsaKey(dir, 2048);
    Buffer in;
    in.assign(der.data(), uint32_t(der.size()));
    RSAPrivateKey key;
    ASSERT_EQ(key.decode(&in), 1);
    const size_t k = key.getModulusLength();
    ASSERT_EQ(k, 256u);

    for (int i = 0; i < 4; ++i) {
        Bytes input = randomBytes(k);
        input[0] = 0;  // below n
        if (i == 1)
            std::fill(input.begin(), input.end() - 1, 0);  // a small input
        writeFile(dir.file("in"), input);
        Bytes theirs =
            bytesOf(runOk({"openssl", "pkeyutl", "-decrypt", "-inkey", dir.file("key.pem"),
                           "-pkeyopt", "rsa_padding_mode:none", "-in", dir.file("in")}));
        BigInteger c;
        c.setBytes(input.data(), uint32_t(k));
        BigInteger m = key.crtExponentiate(c);
        EXPECT_EQ(toHex(fixedBytes(m, k)), toHex(theirs)) << i;
        BigInteger direct;
        direct.modExp(c, key.getPrivateExponent(), key.getModulus());
        EXPECT_EQ(m.compare(direct), 0);
    }
}

TEST(RsaPrivateOperation, InvertsThePublicOperationOnGeneratedKeys) {
    SystemRandomGenerator random;
    for (int modulusBytes : {64, 100, 129}) {
        RSAPrivateKey key;
        ASSERT_EQ(key.generate(modulusBytes, &random), 255);
        BigInteger n = key.getModulus();
        for (int i = 0; i < 3; ++i) {
            BigInteger m, c;
            Bytes bytes = randomBytes(key.getModulusLength() - 1);
            m.setBytes(bytes.data(), uint32_t(bytes.size()));
            c.modExp(m, key.getPublicExponent(), n);
            EXPECT_EQ(key.crtExponentiate(c).compare(m), 0) << modulusBytes;
            BigInteger direct;
            direct.modExp(c, key.getPrivateExponent(), n);
            EXPECT_EQ(key.crtExponentiate(c).compare(direct), 0);
        }
        // Inputs at or above n give (input mod n)^d, as the unreduced CRT halves did.
        BigInteger above, reduced, expected;
        above.add(n, BigInteger(12345));
        expected.modExp(BigInteger(12345), key.getPrivateExponent(), n);
        EXPECT_EQ(key.crtExponentiate(above).compare(expected), 0);
        EXPECT_EQ(key.crtExponentiate(BigInteger()).isZero(), 255);
        EXPECT_EQ(key.crtExponentiate(BigInteger(1)).differsFrom(1), 0);
    }
}

// One key keeps its Montgomery forms and blinding pair between operations: results stay right
// across many operations (the pair is squared after each and drawn afresh every 32), and after the
// key is read or generated anew.
TEST(RsaPrivateOperation, StaysRightAcrossBlindingRefreshesAndKeyChanges) {
    SystemRandomGenerator random;
    RSAPrivateKey key;
    ASSERT_EQ(key.generate(64, &random), 255);
    auto expectInverse = [&](const RSAPrivateKey& k, int count) {
        for (int i = 0; i < count; ++i) {
            BigInteger m(0x9E3779B97F4A7C15UL * unsigned(i + 1)), c;
            c.modExp(m, k.getPublicExponent(), k.getModulus());
            ASSERT_EQ(k.crtExponentiate(c).compare(m), 0) << i;
        }
    };
    expectInverse(key, 70);
    Buffer other;
    RSAPrivateKey second;
    ASSERT_EQ(second.generate(64, &random), 255);
    second.encode(&other);
    ASSERT_EQ(key.decode(&other), 1);
    expectInverse(key, 3);
    ASSERT_EQ(key.generate(100, &random), 255);
    expectInverse(key, 3);
    Buffer contents;
    second.encodeContents(&contents);
    ASSERT_EQ(key.decodeContents(&contents), 1);
    expectInverse(key, 3);
    std::unique_ptr<Key> copy(key.clone());
    expectInverse(*static_cast<RSAPrivateKey*>(copy.get()), 3);
}

// Keys that arrive without a public exponent or without CRT components still give the right
// result; a key without private material gives zero.
TEST(RsaPrivateOperation, IncompleteKeys) {
    SystemRandomGenerator random;
    RSAPrivateKey full;
    ASSERT_EQ(full.generate(64, &random), 255);
    BigInteger zero, m(0x1234567890ABCDEFUL), c;
    c.modExp(m, full.getPublicExponent(), full.getModulus());
    RSAPrivateKey noExponent(full.getModulus(), zero, full.getPrivateExponent(), full.getPrime1(),
                             full.getPrime2(), full.getExponent1(), full.getExponent2(),
                             full.getCoefficient());
    EXPECT_EQ(noExponent.crtExponentiate(c).compare(m), 0);
    RSAPrivateKey noCrt(full.getModulus(), full.getPublicExponent(), full.getPrivateExponent(),
                        zero, zero, zero, zero, zero);
    EXPECT_EQ(noCrt.crtExponentiate(c).compare(m), 0);
    RSAPrivateKey onlyD(full.getModulus(), zero, full.getPrivateExponent(), zero, zero, zero, zero,
                        zero);
    EXPECT_EQ(onlyD.crtExponentiate(c).compare(m), 0);
    RSAPrivateKey empty;
    EXPECT_EQ(empty.crtExponentiate(c).isZero(), 255);
    RSAPrivateKey publicOnly(full.getModulus(), full.getPublicExponent(), zero, zero, zero, zero,
                             zero, zero);
    EXPECT_EQ(publicOnly.crtExponentiate(c).isZero(), 255);
}
