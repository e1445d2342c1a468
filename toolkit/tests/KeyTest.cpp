// Key classes: openssl's PKCS#1 files round-trip byte for byte, python reads the same integers;
// DES keys get odd parity and are checked against the weak keys as libcrypto knows them; the
// toolkit's own symmetric-key DER form matches what openssl's generator builds for it.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "Buffer.h"
#include "DES2Key.h"
#include "DES3Key.h"
#include "DESKey.h"
#include "RC2Key.h"
#include "RSAPrivateKey.h"
#include "RSAPublicKey.h"
#include "RandomGenerator.h"
#include "SystemRandomGenerator.h"
#include "ValueTestSupport.h"
#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

#include <openssl/des.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <sstream>

using namespace peerkit;

namespace {

unsigned char decodeBytes(Key& key, const Bytes& der, bool wholly = true) {
    Buffer in;
    in.assign(der.data(), uint32_t(der.size()));
    unsigned char result = key.decode(&in);
    if (result && wholly) {
        EXPECT_EQ(in.getPosition(), der.size());
    }
    return result;
}

// The DER of one element with one more redundant 0x00 in front of the content of the INTEGER at
// offset at, every enclosing length (given by their offsets, outermost first) grown by one.
Bytes withRedundantZero(const Bytes& der, const std::vector<size_t>& enclosing, size_t at) {
    Bytes out;
    Buffer in;
    in.assign(der.data(), uint32_t(der.size()));
    std::vector<size_t> headers = enclosing;
    headers.push_back(at);
    size_t copied = 0;
    for (size_t h : headers) {
        out.insert(out.end(), der.begin() + long(copied), der.begin() + long(h));
        in.setPosition(uint32_t(h));
        unsigned char tag;
        uint32_t n;
        in.readHeader(&tag, &n);
        Buffer header;
        header.writeHeader(tag, n + 1);
        out.insert(out.end(), header.getData(), header.getData() + header.getLength());
        copied = in.getPosition();
    }
    out.push_back(0x00);
    out.insert(out.end(), der.begin() + long(copied), der.end());
    return out;
}

// Hands out the given blocks of 8 bytes in turn, then zeros; records every fill size.
class ScriptedGenerator : public RandomGenerator {
public:
    explicit ScriptedGenerator(std::vector<Bytes> blocks) : blocks(std::move(blocks)) {}
    void fill(unsigned char* area, uint32_t n) override {
        fills.push_back(n);
        for (uint32_t i = 0; i < n; ++i)
            area[i] = next < blocks.size() && i < blocks[next].size() ? blocks[next][i] : 0;
        ++next;
    }
    std::vector<Bytes> blocks;
    size_t next = 0;
    std::vector<uint32_t> fills;
};

const char* const weakKeys[] = {
    "01 01 01 01 01 01 01 01", "FE FE FE FE FE FE FE FE", "E0 E0 E0 E0 F1 F1 F1 F1",
    "1F 1F 1F 1F 0E 0E 0E 0E", "01 1F 01 1F 01 0E 01 0E", "1F 01 1F 01 0E 01 0E 01",
    "01 E0 01 E0 01 F1 01 F1", "E0 01 E0 01 F1 01 F1 01", "01 FE 01 FE 01 FE 01 FE",
    "FE 01 FE 01 FE 01 FE 01", "1F E0 1F E0 0E F1 0E F1", "E0 1F E0 1F F1 0E F1 0E",
    "1F FE 1F FE 0E FE 0E FE", "FE 1F FE 1F FE 0E FE 0E", "E0 FE E0 FE F1 FE F1 FE",
    "FE E0 FE E0 FE F1 FE F1"};

// One DES-ECB block with libcrypto (single DES lives in the legacy provider).
Bytes desEncrypt(const Bytes& key, const Bytes& block) {
    std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> des(
        EVP_CIPHER_fetch(nullptr, "DES-ECB", nullptr), EVP_CIPHER_free);
    EXPECT_NE(des, nullptr);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    Bytes out(16);
    int n = 0;
    EXPECT_EQ(EVP_EncryptInit_ex2(ctx.get(), des.get(), key.data(), nullptr, nullptr), 1);
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), out.data(), &n, block.data(), 8), 1);
    out.resize(size_t(n));
    return out;
}

}  // namespace

// A private key as openssl writes it: byte for byte the same, the integers python reads, and the
// public key openssl derives.
TEST(RSAPrivateKey, RoundTripsOpensslKeys) {
    TempDir dir;
    Bytes der = opensslRsaKey(dir, 1024);
    runOk({"openssl", "rsa", "-in", dir.file("key.pem"), "-RSAPublicKey_out", "-outform", "DER",
           "-out", dir.file("pub.der")});
    Bytes pubDer = readFile(dir.file("pub.der"));

    RSAPrivateKey key;
    ASSERT_EQ(decodeBytes(key, der), 1);
    EXPECT_EQ(encodedHex(key), toHex(der));
    EXPECT_EQ(key.getVersion(), 0u);
    EXPECT_EQ(key.getKeyType(), 1);
    EXPECT_EQ(key.getModulusLength(), 128u);
    EXPECT_EQ(key.getPrime1Length(), 64u);
    EXPECT_EQ(key.isValid(), 255);
    EXPECT_EQ(key.getKeyBytes(), nullptr);
    EXPECT_EQ(key.getKeyLength(), 0u);

    std::istringstream python(
        runOk({"/usr/bin/python3", "-c",
               "import sys\n"
               "from asn1crypto.keys import RSAPrivateKey\n"
               "k = RSAPrivateKey.load(open(sys.argv[1], 'rb').read())\n"
               "for f in ('modulus', 'public_exponent', 'private_exponent', 'prime1', 'prime2',\n"
               "          'exponent1', 'exponent2', 'coefficient'):\n"
               "    print(k[f].native)\n",
               dir.file("key.der")}));
    expectIntegers(key, python);

    std::unique_ptr<RSAPublicKey> pub(key.getPublicKey());
    EXPECT_EQ(encodedHex(*pub), toHex(pubDer));
    RSAPublicKey readPub;
    ASSERT_EQ(decodeBytes(readPub, pubDer), 1);
    EXPECT_EQ(encodedHex(readPub), toHex(pubDer));
    EXPECT_EQ(readPub.isValid(), 255);
    EXPECT_EQ(readPub.getModulus().compare(key.getModulus()), 0);

    // The contents form: the eight INTEGERs without SEQUENCE header and version.
    Buffer b;
    EXPECT_EQ(key.contentsLength(&b) + b.integerEncodedLength(0) + 4, key.encodedLength(&b));
    key.encodeContents(&b);
    EXPECT_EQ(toHex(b.getData(), b.getLength()), toHex(der.data() + 7, der.size() - 7));
    RSAPrivateKey fromContents(key.getModulus(), BigInteger(), BigInteger(), BigInteger(),
                               BigInteger(), BigInteger(), BigInteger(), BigInteger());
    ASSERT_EQ(fromContents.decodeContents(&b), 1);
    EXPECT_EQ(encodedHex(fromContents), toHex(der));

    std::unique_ptr<Key> copy(key.clone());
    EXPECT_EQ(encodedHex(*copy), toHex(der));
    RSAPrivateKey built(key.getModulus(), key.getPublicExponent(), key.getPrivateExponent(),
                        key.getPrime1(), key.getPrime2(), key.getExponent1(), key.getExponent2(),
                        key.getCoefficient());
    EXPECT_EQ(encodedHex(built), toHex(der));
}

// Tokens that write components with redundant leading zero bytes: the lenient reader takes them
// and writes them back; the strict contents reader does not.
TEST(RSAPrivateKey, RedundantZeroBytesAreKept) {
    TempDir dir;
    Bytes der = opensslRsaKey(dir, 512);
    // SEQUENCE (2-byte length) at 0, version at 4, modulus at 7.
    Bytes padded = withRedundantZero(der, {0}, 7);
    RSAPrivateKey key;
    ASSERT_EQ(decodeBytes(key, padded), 1);
    EXPECT_EQ(encodedHex(key), toHex(padded));
    std::unique_ptr<Key> copy(key.clone());
    EXPECT_EQ(encodedHex(*copy), toHex(padded));
    Buffer contents;
    contents.assign(padded.data() + 7, uint32_t(padded.size() - 7));
    RSAPrivateKey strict;
    EXPECT_EQ(strict.decodeContents(&contents), 0);
    std::unique_ptr<RSAPublicKey> pub(key.getPublicKey());
    EXPECT_EQ(pub->isValid(), 255);  // the public key is made of minimal copies
}

// A key of three primes carries more than the eight integers this key can use.
TEST(RSAPrivateKey, MultiPrimeKeysAreRefused) {
    TempDir dir;
    runOk({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024",
           "-pkeyopt", "rsa_keygen_primes:3", "-out", dir.file("key.pem")});
    runOk({"openssl", "rsa", "-in", dir.file("key.pem"), "-traditional", "-outform", "DER", "-out",
           dir.file("key.der")});
    RSAPrivateKey key;
    EXPECT_EQ(decodeBytes(key, readFile(dir.file("key.der"))), 0);
}

TEST(RSAPublicKey, ModulusWithRedundantZeros) {
    // modulus 00 00 C3 01, exponent 3
    Bytes der = fromHex("30 09 02 04 00 00 C3 01 02 01 03");
    RSAPublicKey key;
    ASSERT_EQ(decodeBytes(key, der), 1);
    EXPECT_EQ(key.isValid(), 0);
    EXPECT_EQ(encodedHex(key), toHex(der));
    EXPECT_EQ(key.getModulusLength(), 2u);
    std::unique_ptr<Key> copy(key.clone());
    EXPECT_EQ(encodedHex(*copy), toHex(der));
    EXPECT_EQ(copy->isValid(), 0);
    // Field order is exponent, modulus; the constructor and the DER take the modulus first.
    RSAPublicKey built(BigInteger(0xC301), BigInteger(3));
    EXPECT_EQ(encodedHex(built), "30 08 02 03 00 C3 01 02 01 03");
    const unsigned char modulus[] = {0x00, 0xC3, 0x01}, exponent[] = {0x01, 0x00, 0x01};
    RSAPublicKey set;
    set.setModulus(modulus, 3);
    set.setPublicExponent(exponent, 3);
    EXPECT_EQ(encodedHex(set), "30 0A 02 03 00 C3 01 02 03 01 00 01");
    EXPECT_EQ(set.getPublicExponentLength(), 3u);
    for (const char* broken :
         {"30 09 02 04 00 00 C3 01 02 01", "30 0A 02 04 00 00 C3 01 02 01 03 00",
          "30 05 02 00 02 01 03", "31 09 02 04 00 00 C3 01 02 01 03"}) {
        RSAPublicKey refused;
        EXPECT_EQ(decodeBytes(refused, fromHex(broken)), 0) << broken;
    }
}

TEST(DESKey, OddParityAsLibcryptoSetsIt) {
    for (int i = 0; i < 50; ++i) {
        Bytes bytes = randomBytes(24);
        DES3Key key(bytes.data());
        Bytes expected = bytes;
        for (int part = 0; part < 3; ++part)
            DES_set_odd_parity(reinterpret_cast<DES_cblock*>(expected.data() + 8 * part));
        EXPECT_EQ(ownedHex(key.getKeyBytes(), 24), toHex(expected));
        EXPECT_EQ(ownedHex(key.getKey2(), 8), toHex(expected.data() + 8, 8));
        // Parity never changes a cipher result: DES ignores the lowest bit of every byte.
        DESKey single(bytes.data());
        EXPECT_EQ(ownedHex(single.getKeyBytes(), 8), toHex(expected.data(), 8));
    }
    const Bytes sixteen = fromHex("00 01 02 03 04 05 06 07 F8 F9 FA FB FC FD FE FF");
    DES2Key two(sixteen.data());
    EXPECT_EQ(ownedHex(two.getKeyBytes(), 16), "01 01 02 02 04 04 07 07 F8 F8 FB FB FD FD FE FE");
    EXPECT_EQ(ownedHex(two.getKey1(), 8), "01 01 02 02 04 04 07 07");
    EXPECT_EQ(two.getKeyLength(), 16u);
    EXPECT_EQ(two.getKeyType(), 4);
    // Without an IV the IV is eight zero bytes.
    EXPECT_EQ(ownedHex(two.getIv(), 8), "00 00 00 00 00 00 00 00");
}

// Every entry of the weak-key table is weak or semi-weak by definition: encrypting twice, with the
// key itself or with its partner, gives the block back. libcrypto's own table agrees.
TEST(DESKey, RecognisesTheWeakAndSemiWeakKeys) {
    std::unique_ptr<OSSL_PROVIDER, decltype(&OSSL_PROVIDER_unload)> legacy(
        OSSL_PROVIDER_load(nullptr, "legacy"), OSSL_PROVIDER_unload);
    std::unique_ptr<OSSL_PROVIDER, decltype(&OSSL_PROVIDER_unload)> defaults(
        OSSL_PROVIDER_load(nullptr, "default"), OSSL_PROVIDER_unload);
    ASSERT_NE(legacy, nullptr);
    const Bytes block = fromHex("01 23 45 67 89 AB CD EF");
    for (const char* hex : weakKeys) {
        Bytes key = fromHex(hex);
        DESKey des(key.data());
        EXPECT_EQ(des.isWeak(), 255) << hex;
        EXPECT_EQ(DES_is_weak_key(reinterpret_cast<const_DES_cblock*>(key.data())), 1) << hex;
        bool undone = false;
        for (const char* partner : weakKeys)
            undone = undone || desEncrypt(fromHex(partner), desEncrypt(key, block)) == block;
        EXPECT_TRUE(undone) << hex;
        // The lowest bit of a byte is restored by parity: still the weak key.
        key[7] ^= 1;
        DESKey flipped(key.data());
        EXPECT_EQ(flipped.isWeak(), 255) << hex;
    }
    for (int i = 0; i < 200; ++i) {
        Bytes key = randomBytes(8);
        DESKey des(key.data());
        std::unique_ptr<unsigned char[]> withParity(des.getKeyBytes());
        EXPECT_EQ(des.isWeak() == 255,
                  DES_is_weak_key(reinterpret_cast<const_DES_cblock*>(withParity.get())) == 1);
    }
    // Parts are compared as stored, without masking: a part read without parity is weak only
    // once its parity is set.
    Bytes zeros = fromHex(
        "03 19 00 30 16 03 09 00 00 00 00 00 00 00 00 00 03 09 00 "
        "00 00 00 00 00 00 00 00");
    DESKey read;
    ASSERT_EQ(decodeBytes(read, zeros), 1);
    EXPECT_EQ(read.isWeak(), 0);
    read.setParity();
    EXPECT_EQ(read.isWeak(), 255);

    Bytes parts = fromHex(
        "11 11 11 11 11 11 11 11 FE FE FE FE FE FE FE FE "
        "22 22 22 22 22 22 22 22");
    DES3Key three(parts.data());
    EXPECT_EQ(three.isWeak1(), 0);
    EXPECT_EQ(three.isWeak2(), 255);
    EXPECT_EQ(three.isWeak3(), 0);
    EXPECT_EQ(three.isWeak(), 255);
    DES2Key two(parts.data());
    EXPECT_EQ(two.isWeak1(), 0);
    EXPECT_EQ(two.isWeak2(), 255);
    EXPECT_EQ(two.isWeak(), 255);
}

// Generation draws the IV first, then each part until it is not weak.
TEST(DESKey, GenerationNeverGivesAWeakKey) {
    ScriptedGenerator script(
        {fromHex("A0 A1 A2 A3 A4 A5 A6 A7"), fromHex(weakKeys[0]),
         fromHex("FE FF FE FF FE FF FE FF"), fromHex("12 34 56 78 9A BC DE F0"),
         fromHex("E0 E0 E0 E0 F1 F1 F1 F0"), fromHex("0F 1E 2D 3C 4B 5A 69 78")});
    DES2Key key;
    ASSERT_EQ(key.generate(&script), 255);
    EXPECT_EQ(ownedHex(key.getIv(), 8), "A0 A1 A2 A3 A4 A5 A6 A7");
    EXPECT_EQ(key.getIvByte(3), 0xA3);
    EXPECT_EQ(key.getIvByte(8), 0);
    EXPECT_EQ(ownedHex(key.getKey1(), 8), "13 34 57 79 9B BC DF F1");
    EXPECT_EQ(ownedHex(key.getKey2(), 8), "0E 1F 2C 3D 4A 5B 68 79");
    EXPECT_EQ(script.fills, (std::vector<uint32_t>(6, 8)));
    EXPECT_EQ(key.isWeak(), 0);

    // A generator that gives nothing but weak keys is given up on.
    RandomGenerator nothing;
    DESKey stuck;
    EXPECT_EQ(stuck.generate(&nothing), 0);
    EXPECT_EQ(stuck.generate(nullptr), 0);

    SystemRandomGenerator random;
    DES3Key fresh;
    ASSERT_EQ(fresh.generate(&random), 255);
    EXPECT_EQ(fresh.isWeak(), 0);
    std::unique_ptr<unsigned char[]> bytes(fresh.getKeyBytes());
    for (int i = 0; i < 24; ++i)
        EXPECT_TRUE(__builtin_parity(bytes[i])) << i;
}

// The toolkit's own form, built independently by openssl's generator:
// BIT STRING { SEQUENCE { BIT STRING part ..., BIT STRING iv } }.
TEST(DESKey, OwnDerFormsMatchOpensslsGenerator) {
    const Bytes key =
        fromHex("01 02 04 07 08 0B 0D 0E 10 13 15 16 19 1A 1C 1F 20 23 25 26 29 2A 2C 2F");
    const Bytes iv = fromHex("F0 F1 F2 F3 F4 F5 F6 F7");
    TempDir dir;
    auto expected = [&](int parts) {
        std::string config = "asn1=BITWRAP,SEQUENCE:parts\n[parts]\n";
        for (int i = 0; i < parts; ++i) {
            std::string hex = toHex(key.data() + 8 * i, 8);
            hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
            config += "k" + std::to_string(i) + "=FORMAT:HEX,BITSTRING:" + hex + "\n";
        }
        config += "iv=FORMAT:HEX,BITSTRING:F0F1F2F3F4F5F6F7\n";
        return toHex(opensslGenconf(dir, config));
    };
    DESKey des(key.data(), iv.data());
    DES2Key des2(key.data(), iv.data());
    DES3Key des3(key.data(), iv.data());
    struct Case {
        Key* key;
        std::function<Key*()> empty;
        int parts;
        size_t size;
    } cases[] = {{&des, [] { return new DESKey(); }, 1, 27},
                 {&des2, [] { return new DES2Key(); }, 2, 38},
                 {&des3, [] { return new DES3Key(); }, 3, 49}};
    for (const auto& c : cases) {
        std::string written = encodedHex(*c.key);
        EXPECT_EQ(written, expected(c.parts));
        EXPECT_EQ(fromHex(written).size(), c.size);
        std::unique_ptr<Key> back(c.empty());
        ASSERT_EQ(decodeBytes(*back, fromHex(written)), 1);
        EXPECT_EQ(encodedHex(*back), written);
        EXPECT_EQ(ownedHex(back->getKeyBytes(), back->getKeyLength()),
                  ownedHex(c.key->getKeyBytes(), c.key->getKeyLength()));
        std::unique_ptr<Key> copy(c.key->clone());
        EXPECT_EQ(encodedHex(*copy), written);
        EXPECT_EQ(copy->getKeyType(), c.key->getKeyType());
        EXPECT_EQ(c.key->isValid(), 255);
        // The contents form is empty.
        Buffer b;
        EXPECT_EQ(c.key->contentsLength(&b), 1u);
        c.key->encodeContents(&b);
        EXPECT_EQ(b.getLength(), 0u);
        EXPECT_EQ(back->decodeContents(&b), 1);
    }
    DESKey read;
    ASSERT_EQ(decodeBytes(read, fromHex(encodedHex(des))), 1);
    EXPECT_EQ(ownedHex(read.getIv(), 8), toHex(iv));
}

TEST(DESKey, AbsentPartsAndMalformedForms) {
    DESKey empty;
    EXPECT_EQ(empty.getKeyBytes(), nullptr);
    EXPECT_EQ(empty.getIv(), nullptr);
    EXPECT_EQ(empty.getIvByte(0), 0);
    EXPECT_EQ(empty.isWeak(), 0);
    EXPECT_EQ(empty.getKeyLength(), 8u);
    EXPECT_EQ(encodedHex(empty), "03 07 00 30 04 05 00 05 00");
    DESKey back;
    ASSERT_EQ(decodeBytes(back, fromHex("03 07 00 30 04 05 00 05 00")), 1);
    EXPECT_EQ(back.getKeyBytes(), nullptr);
    DES3Key empty3;
    EXPECT_EQ(empty3.getKey2(), nullptr);
    EXPECT_EQ(encodedHex(empty3), "03 0B 00 30 08 05 00 05 00 05 00 05 00");

    // A key without its IV writes NULL in the IV's place.
    Bytes noIv = fromHex("03 10 00 30 0D 03 09 00 01 02 04 07 08 0B 0D 0E 05 00");
    DESKey partial;
    ASSERT_EQ(decodeBytes(partial, noIv), 1);
    EXPECT_EQ(partial.getIv(), nullptr);
    EXPECT_EQ(encodedHex(partial), toHex(noIv));

    const char* broken[] = {
        // a part of 7 bytes
        "03 18 00 30 15 03 08 00 01 02 04 07 08 0B 0D 03 09 00 F0 F1 F2 F3 F4 F5 F6 F7",
        // a part of 9 bytes
        "03 1A 00 30 17 03 0A 00 01 02 04 07 08 0B 0D 0E 10 03 09 00 F0 F1 F2 F3 F4 F5 F6 F7",
        // the IV missing
        "03 10 00 30 0D 03 09 00 01 02 04 07 08 0B 0D 0E",
        // an element after the IV
        "03 1B 00 30 18 03 09 00 01 02 04 07 08 0B 0D 0E 03 09 00 F0 F1 F2 F3 F4 F5 F6 F7 05 00",
        // SEQUENCE shorter than the outer BIT STRING
        "03 1A 00 30 16 03 09 00 01 02 04 07 08 0B 0D 0E 03 09 00 F0 F1 F2 F3 F4 F5 F6 F7 00",
        // not a SEQUENCE inside
        "03 19 00 31 16 03 09 00 01 02 04 07 08 0B 0D 0E 03 09 00 F0 F1 F2 F3 F4 F5 F6 F7",
        // outer length beyond the data
        "03 1A 00 30 16 03 09 00 01 02 04 07 08 0B 0D 0E 03 09 00 F0 F1 F2 F3 F4 F5 F6 F7",
    };
    for (const char* hex : broken) {
        DESKey key;
        EXPECT_EQ(decodeBytes(key, fromHex(hex)), 0) << hex;
        // Nothing of a wrong size is kept.
        std::unique_ptr<unsigned char[]> bytes(key.getKeyBytes());
        EXPECT_TRUE(!bytes || key.getKeyLength() == 8);
    }
}

TEST(RC2Key, MaterialAndNoDerForm) {
    RC2Key key;
    EXPECT_EQ(key.getKeyType(), 6);
    EXPECT_EQ(key.getKeyBytes(), nullptr);
    EXPECT_EQ(key.getIv(), nullptr);
    EXPECT_EQ(key.getKeyLength(), 0u);
    const unsigned char bytes[5] = {1, 2, 3, 4, 5};
    const unsigned char iv[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    key.setKey(bytes, 5);
    key.setIv(iv);
    key.setEffectiveBits(40);
    EXPECT_EQ(ownedHex(key.getKeyBytes(), 5), "01 02 03 04 05");
    EXPECT_EQ(key.getEffectiveBits(), 40u);
    std::unique_ptr<Key> copy(key.clone());
    auto* rc2 = dynamic_cast<RC2Key*>(copy.get());
    ASSERT_NE(rc2, nullptr);
    EXPECT_EQ(ownedHex(rc2->getIv(), 8), "09 09 09 09 09 09 09 09");
    EXPECT_EQ(rc2->getEffectiveBits(), 40u);

    SystemRandomGenerator random;
    ASSERT_EQ(key.generate(&random, 16), 255);
    EXPECT_EQ(key.getKeyLength(), 16u);
    EXPECT_EQ(key.getIv(), nullptr);
    EXPECT_EQ(key.getEffectiveBits(), 40u);
    ScriptedGenerator script({fromHex("11 22 33 44 55")});
    ASSERT_EQ(key.generate(&script, 5), 255);
    EXPECT_EQ(ownedHex(key.getKeyBytes(), 5), "11 22 33 44 55");
    EXPECT_EQ(key.generate(nullptr, 5), 0);
    key.setKey(nullptr, 5);
    EXPECT_EQ(key.getKeyLength(), 0u);

    // No DER form: nothing written, length 1, reading succeeds without reading.
    Buffer b;
    key.encode(&b);
    EXPECT_EQ(b.getLength(), 0u);
    EXPECT_EQ(key.encodedLength(&b), 1u);
    Bytes der = fromHex("02 01 05");
    b.assign(der.data(), 3);
    EXPECT_EQ(key.decode(&b), 1);
    EXPECT_EQ(b.getPosition(), 0u);
}
