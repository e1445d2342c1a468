// RSA with PKCS#1 v1.5 against openssl pkeyutl on keys made by openssl genrsa (1024, 2048, 4096
// and 1000 bits, whose 125-byte modulus is no whole number of 64-bit words): signatures byte for
// byte, encryption both ways, raw operations, and forged or malformed blocks and inputs that must
// fail.

#include "BigInteger.h"
#include "Buffer.h"
#include "DESKey.h"
#include "RSAPrivateKey.h"
#include "RSAPublicKey.h"
#include "RandomGenerator.h"
#include "SystemRandomGenerator.h"
#include "taRSA.h"
#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

using namespace nexa;
using namespace peerkit;

namespace {

// A key pair made by openssl genrsa, as PEM files for openssl and as our key objects.
struct KeyPair {
    std::string privatePem, publicPem;
    RSAPrivateKey privateKey;
    std::unique_ptr<RSAPublicKey> publicKey;
    size_t k = 0;
};

// One pair per size for the whole test program, removed with their folder at exit.
KeyPair& keyPair(int bits) {
    static TempDir dir;
    static std::map<int, std::unique_ptr<KeyPair>> pairs;
    auto& pair = pairs[bits];
    if (!pair) {
        pair = std::make_unique<KeyPair>();
        std::string name = "rsa" + std::to_string(bits);
        pair->privatePem = dir.file(name + ".pem");
        pair->publicPem = dir.file(name + ".pub.pem");
        runOk(
            {"openssl", "genrsa", "-traditional", "-out", pair->privatePem, std::to_string(bits)});
        runOk({"openssl", "rsa", "-in", pair->privatePem, "-pubout", "-out", pair->publicPem});
        runOk({"openssl", "rsa", "-in", pair->privatePem, "-traditional", "-outform", "DER", "-out",
               dir.file(name + ".der")});
        Bytes der = readFile(dir.file(name + ".der"));
        Buffer b;
        b.assign(der.data(), der.size());
        if (pair->privateKey.decode(&b) != 1)
            throw std::runtime_error("openssl's key does not decode");
        pair->publicKey.reset(pair->privateKey.getPublicKey());
        pair->k = (bits + 7) / 8;
    }
    return *pair;
}

const int keySizes[] = {1024, 2048, 4096, 1000};

// What an engine operation gave, as hex, and "null" for nothing. The length is read after the
// operation has set it.
std::string hexOf(unsigned char* bytes, const unsigned long* length) {
    std::unique_ptr<unsigned char[]> owned(bytes);
    return bytes ? hex(bytes, *length) : "null";
}

using Operation = unsigned char* (taRSA::*)(const unsigned char*, unsigned long*, Key*);

std::string apply(taRSA& rsa, Operation op, const Bytes& in, Key* key) {
    unsigned long length = in.size();
    return hexOf((rsa.*op)(in.data(), &length, key), &length);
}

// An openssl command over the input bytes.
Bytes opensslTool(std::vector<std::string> command, const Bytes& input) {
    TempDir dir;
    writeFile(dir.file("in"), input);
    command.insert(command.begin(), "openssl");
    command.insert(command.end(), {"-in", dir.file("in"), "-out", dir.file("out")});
    runOk(command);
    return readFile(dir.file("out"));
}

Bytes pkeyutl(std::vector<std::string> options, const Bytes& input) {
    options.insert(options.begin(), "pkeyutl");
    return opensslTool(options, input);
}

TEST(RSA, SignaturesEqualOpensslAndRecover) {
    SystemRandomGenerator random;
    taRSA rsa(&random);
    auto rng = seededGenerator();
    for (int bits : keySizes) {
        KeyPair& pair = keyPair(bits);
        RSAPrivateKey& privateKey = pair.privateKey;
        // pkeyutl signs up to 64 bytes (a digest or DigestInfo); its predecessor rsautl signs the
        // longest data.
        for (size_t length : {size_t{1}, size_t{35}, size_t{64}, pair.k - 11}) {
            SCOPED_TRACE(std::to_string(bits) + " bits, " + std::to_string(length) + " bytes");
            Bytes data = randomBytes(rng, length);
            std::string signature = apply(rsa, &taRSA::encrypt, data, &privateKey);
            Bytes expected =
                length <= 64 ? pkeyutl({"-sign", "-inkey", pair.privatePem, "-pkeyopt",
                                        "rsa_padding_mode:pkcs1"},
                                       data)
                             : opensslTool({"rsautl", "-sign", "-inkey", pair.privatePem}, data);
            EXPECT_EQ(expected.size(), pair.k);
            EXPECT_EQ(signature, hex(expected));
            EXPECT_EQ(apply(rsa, &taRSA::decrypt, expected, pair.publicKey.get()), hex(data));
        }
        EXPECT_EQ(apply(rsa, &taRSA::encrypt, Bytes(pair.k - 10, 1), &privateKey), "null") << bits;
        EXPECT_EQ(rsa.blockLength(&privateKey), static_cast<int>(pair.k));
        EXPECT_EQ(rsa.blockLength(pair.publicKey.get()), static_cast<int>(pair.k));
    }
}

TEST(RSA, EncryptionOpensWithOpensslAndOpensOpensslsCiphertext) {
    SystemRandomGenerator random;
    taRSA rsa(&random);
    auto rng = seededGenerator();
    for (int bits : keySizes) {
        KeyPair& pair = keyPair(bits);
        RSAPrivateKey& privateKey = pair.privateKey;
        for (size_t length : {size_t{1}, size_t{24}, pair.k - 11}) {
            SCOPED_TRACE(std::to_string(bits) + " bits, " + std::to_string(length) + " bytes");
            Bytes data = randomBytes(rng, length);
            Bytes cipher = fromHex(apply(rsa, &taRSA::encrypt, data, pair.publicKey.get()));
            EXPECT_EQ(cipher.size(), pair.k);
            EXPECT_EQ(hex(pkeyutl({"-decrypt", "-inkey", pair.privatePem}, cipher)), hex(data));
            Bytes theirs = pkeyutl({"-encrypt", "-pubin", "-inkey", pair.publicPem}, data);
            EXPECT_EQ(apply(rsa, &taRSA::decrypt, theirs, &privateKey), hex(data));
        }
        EXPECT_EQ(apply(rsa, &taRSA::encrypt, Bytes(pair.k - 10, 1), pair.publicKey.get()), "null")
            << bits;
    }
}

TEST(RSA, RawOperationsEqualOpensslWithoutPadding) {
    taRSA rsa;
    auto rng = seededGenerator();
    for (int bits : keySizes) {
        SCOPED_TRACE(std::to_string(bits) + " bits");
        KeyPair& pair = keyPair(bits);
        RSAPrivateKey& privateKey = pair.privateKey;
        RSAPublicKey* publicKey = pair.publicKey.get();
        Bytes input = randomBytes(rng, pair.k);
        input[0] = 0;  // below the modulus
        const char* none = "rsa_padding_mode:none";
        // The raw private-key operation, which pkeyutl offers as decryption without padding.
        std::string signature =
            hex(pkeyutl({"-decrypt", "-inkey", pair.privatePem, "-pkeyopt", none}, input));
        EXPECT_EQ(apply(rsa, &taRSA::rawEncrypt, input, &privateKey), signature);
        unsigned long length = input.size();
        EXPECT_EQ(hexOf(rsa.privateOperation(input.data(), &length, &privateKey), &length),
                  signature);
        Bytes s = fromHex(signature);
        EXPECT_EQ(apply(rsa, &taRSA::rawDecrypt, s, publicKey), hex(input));
        length = s.size();
        EXPECT_EQ(hexOf(rsa.publicOperation(s.data(), &length, publicKey), &length), hex(input));

        // A short input is the same integer as its left-padded form.
        Bytes shortInput(input.end() - 10, input.end()), padded(pair.k - 10, 0);
        padded.insert(padded.end(), shortInput.begin(), shortInput.end());
        std::string encrypted = hex(
            pkeyutl({"-encrypt", "-pubin", "-inkey", pair.publicPem, "-pkeyopt", none}, padded));
        EXPECT_EQ(apply(rsa, &taRSA::rawEncrypt, shortInput, publicKey), encrypted);

        // Results keep their leading zero bytes: the private operation undoes x = 2^e mod n.
        Bytes two = {2};
        Bytes x = fromHex(apply(rsa, &taRSA::rawEncrypt, two, publicKey));
        std::string expected(2 * pair.k - 2, '0');
        EXPECT_EQ(apply(rsa, &taRSA::rawDecrypt, x, &privateKey), expected + "02");
        EXPECT_EQ(apply(rsa, &taRSA::privateOperation, x, publicKey), "null") << "public key";
    }
}

// s and s + n are not the same signature: inputs not below the modulus, or longer than k bytes,
// are refused by every operation.
TEST(RSA, InputsNotBelowTheModulusAreRefused) {
    taRSA rsa;
    for (int bits : {1000, 2048}) {
        SCOPED_TRACE(std::to_string(bits) + " bits");
        KeyPair& pair = keyPair(bits);
        RSAPrivateKey& privateKey = pair.privateKey;
        RSAPublicKey* publicKey = pair.publicKey.get();
        auto bytesOf = [&](const BigInteger& v) {
            unsigned char* words = nullptr;
            uint32_t n = 0;
            v.getPaddedBytes(&words, &n);
            std::unique_ptr<unsigned char[]> owned(words);
            Bytes b(words, words + n);
            while (b.size() > pair.k && b.front() == 0)
                b.erase(b.begin());
            b.insert(b.begin(), pair.k - std::min(pair.k, b.size()), 0);
            return b;
        };
        auto plusModulus = [&](const Bytes& x) {
            BigInteger value, sum;
            value.setBytes(x.data(), x.size());
            EXPECT_EQ(sum.add(value, privateKey.getModulus()), 255);
            return bytesOf(sum);
        };
        Bytes modulus = bytesOf(privateKey.getModulus()), allOnes(pair.k, 0xff), two = {2};
        std::vector<std::pair<const char*, Bytes>> inputs = {
            {"n", modulus}, {"all ones", allOnes}, {"2 + n", plusModulus(two)}};
        // A signature s whose s + n still fits in k bytes.
        auto rng = seededGenerator();
        for (int attempt = 0; attempt < 100; ++attempt) {
            Bytes data = randomBytes(rng, 20);
            Bytes s = fromHex(apply(rsa, &taRSA::encrypt, data, &privateKey));
            ASSERT_EQ(apply(rsa, &taRSA::decrypt, s, publicKey), hex(data));
            Bytes forged = plusModulus(s);
            if (forged.size() == pair.k) {
                inputs.push_back({"s + n", forged});
                break;
            }
        }
        Bytes longer = modulus;
        longer.insert(longer.begin(), 0);
        longer.back() ^= 1;
        inputs.push_back({"k + 1 bytes", longer});
        // Below the modulus the same values are taken.
        EXPECT_NE(apply(rsa, &taRSA::rawDecrypt, two, publicKey), "null");
        for (const auto& [what, input] : inputs) {
            SCOPED_TRACE(what);
            for (Operation op : {&taRSA::decrypt, &taRSA::rawDecrypt, &taRSA::rawEncrypt,
                                 &taRSA::privateOperation}) {
                EXPECT_EQ(apply(rsa, op, input, publicKey), "null");
                EXPECT_EQ(apply(rsa, op, input, &privateKey), "null");
            }
        }
    }
}

// Blocks of every malformed kind, raised to the key so that decrypt recovers them: only the good
// ones give data.
TEST(RSA, ForgedAndMalformedBlocksFail) {
    taRSA rsa;
    KeyPair& pair = keyPair(2048);
    RSAPrivateKey& privateKey = pair.privateKey;
    RSAPublicKey* publicKey = pair.publicKey.get();
    const size_t k = pair.k;
    const Bytes data = {'d', 'a', 't', 'a'};
    auto block = [&](Bytes head, size_t fill, uint8_t fillByte, bool separator) {
        head.insert(head.end(), fill, fillByte);
        if (separator)
            head.push_back(0);
        head.insert(head.end(), data.begin(), data.end());
        head.insert(head.begin(), k - std::min(k, head.size()), 0x00);
        return head;
    };
    const size_t ps = k - 3 - data.size();
    struct Case {
        const char* what;
        Bytes block;
        bool signature;  // type 1, recovered with the public key; else type 2 with the private key
        bool good;
    };
    Bytes badPadByte = block({0x00, 0x01}, ps, 0xff, true);
    badPadByte[50] = 0xfe;
    Bytes typeTwoEarlyZero = block({0x00, 0x02}, ps, 0x5a, true);
    typeTwoEarlyZero[9] = 0x00;  // padding of 7 bytes
    Bytes noSeparatorOne(k, 0xff), noSeparatorTwo(k, 0x33);
    noSeparatorOne[0] = noSeparatorTwo[0] = 0x00;
    noSeparatorOne[1] = 0x01;
    noSeparatorTwo[1] = 0x02;
    Bytes firstByteNotZero = block({0x00, 0x01}, ps, 0xff, true);
    firstByteNotZero[0] = 0x01;
    const Case cases[] = {
        {"good signature block", block({0x00, 0x01}, ps, 0xff, true), true, true},
        {"7 bytes of 0xff", block({0x00, 0x01}, 7, 0xff, true), true, false},
        {"type 2 as a signature", block({0x00, 0x02}, ps, 0x5a, true), true, false},
        {"pad byte other than 0xff", badPadByte, true, false},
        {"no separator in a signature", noSeparatorOne, true, false},
        {"first byte not zero", firstByteNotZero, true, false},
        {"good encryption block", block({0x00, 0x02}, ps, 0x5a, true), false, true},
        {"7 bytes of padding", typeTwoEarlyZero, false, false},
        {"type 1 as an encryption", block({0x00, 0x01}, ps, 0xff, true), false, false},
        {"no separator in an encryption", noSeparatorTwo, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.block.size(), k);
        // Raise the block to the other key, so that decrypt's key operation recovers it.
        Key* sealer = c.signature ? static_cast<Key*>(&privateKey) : publicKey;
        Key* opener = c.signature ? static_cast<Key*>(publicKey) : &privateKey;
        Bytes sealed = fromHex(apply(rsa, &taRSA::rawEncrypt, c.block, sealer));
        ASSERT_EQ(apply(rsa, &taRSA::rawDecrypt, sealed, opener), hex(c.block));
        EXPECT_EQ(apply(rsa, &taRSA::decrypt, sealed, opener), c.good ? hex(data) : "null");
    }
}

// Gives a zero byte every other time: type-2 padding must draw again.
class ZeroHeavyGenerator : public RandomGenerator {
public:
    void fill(unsigned char* area, uint32_t n) override {
        for (uint32_t i = 0; i < n; ++i)
            area[i] = (count++ % 2 == 0) ? 0 : static_cast<unsigned char>(rng());
    }

private:
    std::mt19937_64 rng = seededGenerator();
    unsigned count = 0;
};

TEST(RSA, PaddingBytesAndGenerators) {
    KeyPair& pair = keyPair(1024);
    RSAPrivateKey& privateKey = pair.privateKey;
    RSAPublicKey* publicKey = pair.publicKey.get();
    const Bytes data = {1, 2, 3};

    // Type 1: 00 01, 122 bytes of 0xff, 00, the data.
    taRSA plain;
    Bytes signature = fromHex(apply(plain, &taRSA::encrypt, data, &privateKey));
    EXPECT_EQ(apply(plain, &taRSA::rawDecrypt, signature, publicKey),
              "0001" + std::string(244, 'f') + "00010203");
    EXPECT_EQ(apply(plain, &taRSA::encrypt, Bytes(117, 9), &privateKey).size(), 2 * 128u);
    EXPECT_EQ(apply(plain, &taRSA::encrypt, Bytes(118, 9), &privateKey), "null");

    // Type 2: no zero byte in the padding even when the generator gives many.
    ZeroHeavyGenerator zeros;
    taRSA rsa(&zeros);
    for (int i = 0; i < 5; ++i) {
        Bytes cipher = fromHex(apply(rsa, &taRSA::encrypt, data, publicKey));
        Bytes block = fromHex(apply(rsa, &taRSA::rawDecrypt, cipher, &privateKey));
        ASSERT_EQ(block.size(), 128u);
        EXPECT_EQ(hex(block.data(), 2), "0002");
        for (size_t j = 2; j < 128 - 4; ++j)
            EXPECT_NE(block[j], 0) << j;
        EXPECT_EQ(hex(block.data() + 124, 4), "00010203");
        EXPECT_EQ(apply(rsa, &taRSA::decrypt, cipher, &privateKey), hex(data));
    }

    // Without a generator, or with the base one that yields nothing, there is no type 2.
    taRSA none(nullptr);
    EXPECT_EQ(apply(none, &taRSA::encrypt, data, publicKey), "null");
    EXPECT_EQ(apply(plain, &taRSA::encrypt, data, publicKey), "null");
    EXPECT_EQ(plain.getAlgorithm(), 1);
}

TEST(RSA, KeysThatCannotServe) {
    taRSA rsa;
    const Bytes data = {1, 2, 3}, block(16, 1);
    // An 11-byte modulus leaves no room for the padding.
    const Bytes modulus = fromHex("c5a3b1d2e4f60718293a4d"), exponent = {3};
    RSAPublicKey tiny;
    tiny.setModulus(modulus.data(), modulus.size());
    tiny.setPublicExponent(exponent.data(), exponent.size());
    EXPECT_EQ(apply(rsa, &taRSA::encrypt, {}, &tiny), "null");
    EXPECT_EQ(apply(rsa, &taRSA::decrypt, Bytes(modulus.size() - 1, 1), &tiny), "null");
    // Keys of other classes, and none.
    DESKey des(fromHex("133457799bbcdff1").data());
    RSAPublicKey empty;
    for (Key* key :
         {static_cast<Key*>(&des), static_cast<Key*>(&empty), static_cast<Key*>(nullptr)}) {
        for (Operation op : {&taRSA::encrypt, &taRSA::decrypt, &taRSA::rawEncrypt,
                             &taRSA::rawDecrypt, &taRSA::privateOperation})
            EXPECT_EQ(apply(rsa, op, data, key), "null");
        EXPECT_EQ(rsa.blockLength(key), 0);
    }
    KeyPair& pair = keyPair(1024);
    // Public exponents below 3 are no RSA keys: under 1 a type-1 block is its own signature.
    const Bytes signatureBlock = fromHex("0001" + std::string(2 * (pair.k - 6), 'f') + "00010203");
    for (unsigned long e : {0UL, 1UL, 2UL}) {
        SCOPED_TRACE("e = " + std::to_string(e));
        RSAPublicKey weak(pair.publicKey->getModulus(), BigInteger(e));
        for (Operation op :
             {&taRSA::encrypt, &taRSA::decrypt, &taRSA::rawEncrypt, &taRSA::rawDecrypt})
            EXPECT_EQ(apply(rsa, op, signatureBlock, &weak), "null");
        unsigned long n = signatureBlock.size();
        EXPECT_EQ(rsa.publicOperation(signatureBlock.data(), &n, &weak), nullptr);
        EXPECT_EQ(rsa.blockLength(&weak), 0);
    }
    RSAPublicKey three(pair.publicKey->getModulus(), BigInteger(3UL));
    EXPECT_EQ(rsa.blockLength(&three), static_cast<int>(pair.k));
    // OpenSSL's bounds, which keep a key from outside from costing more than a private-key
    // operation: a modulus of at most 16384 bits, an exponent below it and, above 3072-bit
    // moduli, of at most 64 bits.
    struct Bounds {
        size_t modulusBytes, exponentBytes;
        unsigned char exponentByte;
        bool serves;
    };
    for (const Bounds& b :
         {Bounds{2048, 3, 0x01, true}, Bounds{2049, 3, 0x01, false}, Bounds{384, 384, 0xfd, true},
          Bounds{128, 128, 0xff, false}, Bounds{385, 8, 0xfd, true}, Bounds{385, 9, 0xfd, false}}) {
        SCOPED_TRACE(std::to_string(b.modulusBytes) + "-byte modulus, " +
                     std::to_string(b.exponentBytes) + "-byte exponent");
        const Bytes n(b.modulusBytes, 0xff), e(b.exponentBytes, b.exponentByte);
        RSAPublicKey bounded;
        bounded.setModulus(n.data(), static_cast<int>(n.size()));
        bounded.setPublicExponent(e.data(), static_cast<int>(e.size()));
        EXPECT_EQ(rsa.blockLength(&bounded), b.serves ? static_cast<int>(b.modulusBytes) : 0);
        unsigned long length = 1;
        const unsigned char two = 2;
        std::unique_ptr<unsigned char[]> power(rsa.publicOperation(&two, &length, &bounded));
        EXPECT_EQ(power != nullptr, b.serves);
    }
    unsigned long length = data.size();
    EXPECT_EQ(rsa.encrypt(data.data(), nullptr, pair.publicKey.get()), nullptr) << "no length";
    EXPECT_EQ(rsa.encrypt(nullptr, &length, pair.publicKey.get()), nullptr) << "no data";
}

}  // namespace
