// Bit strings and public-key infos: openssl's public keys round-trip and give openssl's modulus;
// algorithms without a key class of this toolkit fail.
#include "AlgorithmIdentifier.h"
#include "BitString.h"
#include "Buffer.h"
#include "DES3Key.h"
#include "DESKey.h"
#include "RSAPublicKey.h"
#include "SubjectPublicKeyInfo.h"
#include "ValueTestSupport.h"
#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

#include <memory>

using namespace peerkit;

namespace {

// Takes DER bytes, not hex text, and returns the decode result. On success it also checks that
// decoding consumed the whole input; after a failure the position is left unchecked.
int decodeHex(SubjectPublicKeyInfo& info, const Bytes& der) {
    Buffer in;
    in.assign(der.data(), uint32_t(der.size()));
    int result = info.decode(&in);
    if (result) {
        EXPECT_EQ(in.getPosition(), der.size());
    }
    return result;
}

}  // namespace

TEST(BitString, WholeBytesWithNoUnusedBits) {
    const unsigned char bytes[] = {0xFF, 0x00};
    BitString bits(bytes, 2);
    // Tag 03, length 3, a leading count of 0 unused bits, then the two data bytes.
    EXPECT_EQ(encodedHex(bits), "03 03 00 FF 00");
    EXPECT_EQ(encodedHex(bits), toHex(opensslGenstr("FORMAT:HEX,BITSTRING:FF00")));
    BitString empty;
    // A string without bytes is written as NULL, not as a BIT STRING of length 1, and the decoder
    // accepts that form too.
    EXPECT_EQ(encodedHex(empty), "05 00");
    // A null pointer wins over the stated length of 4: the string ends up empty.
    BitString fromNull(nullptr, 4);
    EXPECT_EQ(fromNull.getLength(), 0u);
    EXPECT_EQ(fromNull.getBytes(), nullptr);

    // In the first row 4 unused bits are masked off, so FF reads as F0. The failing rows have an
    // unused-bit count of 8, where 7 is the highest allowed, a length of 3 with only 2 bytes
    // following, and the tag of an OCTET STRING.
    struct Case {
        const char* der;
        int result;
        const char* bytes;
    } cases[] = {
        {"03 02 04 FF", 1, "F0"}, {"03 03 00 FF 00", 1, "FF 00"}, {"05 00", 1, ""},
        {"03 02 08 FF", 0, ""},   {"03 03 00 FF", 0, ""},         {"04 02 00 FF", 0, ""},
    };
    for (const auto& c : cases) {
        Bytes der = fromHex(c.der);
        Buffer in;
        in.assign(der.data(), uint32_t(der.size()));
        // Starts out with FF 00, so the row for NULL shows that decoding replaces earlier contents
        // with nothing.
        BitString read(bytes, 2);
        EXPECT_EQ(read.decode(&in), c.result) << c.der;
        if (c.result) {
            // getBytes hands over a new array that the caller must delete, hence the unique_ptr.
            std::unique_ptr<unsigned char[]> got(read.getBytes());
            EXPECT_EQ(toHex(got.get(), read.getLength()), c.bytes) << c.der;
        }
    }
    std::unique_ptr<BitString> copy(bits.clone());
    EXPECT_EQ(encodedHex(*copy), "03 03 00 FF 00");
    copy->setBytes(nullptr, 0);
    EXPECT_EQ(encodedHex(*copy), "05 00");
}

TEST(SubjectPublicKeyInfo, RsaKeysFromOpenssl) {
    TempDir dir;
    for (int bits : {1024, 2048}) {
        opensslRsaKey(dir, bits);
        runOk({"openssl", "pkey", "-in", dir.file("key.pem"), "-pubout", "-outform", "DER", "-out",
               dir.file("spki.der")});
        Bytes der = readFile(dir.file("spki.der"));
        SubjectPublicKeyInfo info;
        ASSERT_EQ(decodeHex(info, der), 1) << bits;
        EXPECT_EQ(encodedHex(info), toHex(der));
        EXPECT_EQ(ownedText(info.getAlgorithmText()), "1.2.840.113549.1.1.1");
        // The key length is the modulus size in bytes, so 1024 bits give 128.
        EXPECT_EQ(info.getKeyLength(), unsigned(bits / 8));
        // Valid is reported as 255 and not as 1, so callers must not compare the result with 1.
        EXPECT_EQ(info.isKeyValid(), 255);
        std::unique_ptr<Key> key(info.getKey());
        auto* rsa = dynamic_cast<RSAPublicKey*>(key.get());
        ASSERT_NE(rsa, nullptr);
        std::string modulus =
            runOk({"openssl", "rsa", "-in", dir.file("key.pem"), "-noout", "-modulus"});
        // Openssl prints "Modulus=", upper-case hex digits and a newline, so the expected line is
        // rebuilt in that form.
        EXPECT_EQ("Modulus=" + ownedText(rsa->getModulus().getText(16)) + "\n", modulus);
        EXPECT_EQ(ownedText(rsa->getPublicExponent().getText(10)), "65537");

        std::unique_ptr<SubjectPublicKeyInfo> copy(info.clone());
        EXPECT_EQ(encodedHex(*copy), toHex(der));
        Buffer tagged;
        // The tag 0xA1 must be given again when decoding. Encoding the result without a tag gives
        // the original DER back, so the tag is not kept in the object.
        info.encodeTagged(0xA1, &tagged);
        SubjectPublicKeyInfo fromTagged;
        ASSERT_EQ(fromTagged.decodeTagged(0xA1, &tagged), 1);
        EXPECT_EQ(encodedHex(fromTagged), toHex(der));
    }
}

// A modulus written with a redundant leading 00 decodes, is written back as read, and makes the
// key not valid.
TEST(SubjectPublicKeyInfo, RedundantSignByteInTheModulus) {
    // The modulus is 00 00 C3 01. One 00 is needed because C3 has its top bit set and would
    // otherwise read as negative; the second is the redundant one. The key length below counts
    // only C3 01, hence 2.
    Bytes der = fromHex(
        "30 1D 30 0D 06 09 2A 86 48 86 F7 0D 01 01 01 05 00 03 0C 00 30 09 02 04 00 00 C3 01 02 01 "
        "03");
    SubjectPublicKeyInfo info;
    ASSERT_EQ(decodeHex(info, der), 1);
    EXPECT_EQ(info.isKeyValid(), 0);
    EXPECT_EQ(encodedHex(info), toHex(der));
    EXPECT_EQ(info.getKeyLength(), 2u);
}

TEST(SubjectPublicKeyInfo, AlgorithmsWithoutAKeyClassFail) {
    TempDir dir;
    for (const char* algorithm : {"EC", "ED25519"}) {
        std::vector<std::string> args = {"openssl", "genpkey", "-algorithm",
                                         algorithm, "-out",    dir.file("key.pem")};
        // An EC key can't be generated without a curve, while ED25519 takes no such option.
        if (std::string(algorithm) == "EC")
            args.insert(args.end(), {"-pkeyopt", "ec_paramgen_curve:P-256"});
        runOk(args);
        runOk({"openssl", "pkey", "-in", dir.file("key.pem"), "-pubout", "-outform", "DER", "-out",
               dir.file("spki.der")});
        SubjectPublicKeyInfo info;
        EXPECT_EQ(decodeHex(info, readFile(dir.file("spki.der"))), 0) << algorithm;
    }
    // NULL parameters, but no key class for the algorithm.
    SubjectPublicKeyInfo unknown;
    EXPECT_EQ(decodeHex(unknown, fromHex("30 0E 30 07 06 03 2A 03 04 05 00 03 03 00 05 00")), 0);
    // A key of a known class under an unknown algorithm is kept but not handed out.
    unknown.setAlgorithm("1.2.3.4");
    BigInteger modulus(0xC301), exponent(3);
    RSAPublicKey key(modulus, exponent);
    unknown.setKey(&key);
    EXPECT_EQ(unknown.getKey(), nullptr);
    EXPECT_EQ(unknown.getKeyLength(), 0u);
    // Changing only the algorithm makes the stored key available, without another setKey. So
    // whether a key is handed out depends on the current algorithm, and 2.5.8.1.1 counts as RSA
    // just like the OID in openssl's keys.
    unknown.setAlgorithm("2.5.8.1.1");
    // The unique_ptr deletes what getKey returns, so this must be an object of its own and not the
    // local key passed to setKey.
    std::unique_ptr<Key> handedOut(unknown.getKey());
    EXPECT_NE(handedOut, nullptr);
    EXPECT_EQ(unknown.getKeyLength(), 2u);
}

TEST(SubjectPublicKeyInfo, DesKeysAndEmptyKeys) {
    // Every byte has an odd number of one bits, as DES parity asks; 0x31, for example, has three.
    // The DES key uses the first 8 bytes and the triple DES key all 24.
    const unsigned char bytes[24] = {0x10, 0x20, 0x31, 0x40, 0x51, 0x61, 0x70, 0x80,
                                     0x91, 0xA1, 0xB0, 0xC1, 0xD0, 0xE0, 0xF1, 0x02,
                                     0x13, 0x23, 0x32, 0x43, 0x52, 0x62, 0x73, 0x83};
    const unsigned char iv[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    DESKey des(bytes, iv);
    DES3Key des3(bytes, iv);
    // Each key class is tried under two OIDs, and decoding has to pick the class from the OID
    // alone, as the BIT STRING doesn't name it.
    struct Case {
        const char* oid;
        const Key* key;
        unsigned length;
    } cases[] = {{"1.3.14.3.2.7", &des, 8},
                 {"1.3.14.3.2.6", &des, 8},
                 {"1.2.840.113549.3.7", &des3, 24},
                 {"1.2.840.113549.3.8", &des3, 24}};
    for (const auto& c : cases) {
        SubjectPublicKeyInfo info;
        info.setAlgorithm(c.oid);
        info.setKey(c.key);
        Buffer b;
        info.encode(&b);
        SubjectPublicKeyInfo back;
        ASSERT_EQ(back.decode(&b), 1) << c.oid;
        EXPECT_EQ(back.getKeyLength(), c.length);
        std::unique_ptr<Key> key(back.getKey());
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(key->getKeyType(), c.key->getKeyType());
        // Both arrays belong to the caller. The iv is not compared, only the key type and the key
        // bytes.
        std::unique_ptr<unsigned char[]> got(key->getKeyBytes()), expected(c.key->getKeyBytes());
        EXPECT_EQ(toHex(got.get(), c.length), toHex(expected.get(), c.length));
    }

    // An empty BIT STRING is an info without a key.
    SubjectPublicKeyInfo empty;
    Bytes der = fromHex("30 12 30 0D 06 09 2A 86 48 86 F7 0D 01 01 01 05 00 03 01 00");
    ASSERT_EQ(decodeHex(empty, der), 1);
    EXPECT_EQ(empty.getKey(), nullptr);
    EXPECT_EQ(empty.getKeyLength(), 0u);
    // With no key to check, the info counts as valid, so 255 doesn't promise that getKey returns
    // something.
    EXPECT_EQ(empty.isKeyValid(), 255);
    EXPECT_EQ(encodedHex(empty), toHex(der));
    SubjectPublicKeyInfo none;
    EXPECT_EQ(none.getAlgorithm(), nullptr);
    EXPECT_EQ(none.getAlgorithmText(), nullptr);
    // Without an algorithm the inner SEQUENCE is left out altogether. The missing key is written
    // as 03 01 00, unlike an empty BitString on its own, which becomes 05 00.
    EXPECT_EQ(encodedHex(none), "30 03 03 01 00");
}

TEST(SubjectPublicKeyInfo, KeysMustFillTheirBitString) {
    // Each entry changes the 29-byte info from the redundant sign byte test, which decodes, in one
    // respect. Where bytes are added, the enclosing lengths are raised to match, such as 1D to 1E
    // and 0C to 0D in the first entry, so only the extra byte can cause the failure.
    const char* cases[] = {
        // trailing byte inside the BIT STRING after the key
        "30 1E 30 0D 06 09 2A 86 48 86 F7 0D 01 01 01 05 00 03 0D 00 30 09 02 04 00 00 C3 01 02 01 "
        "03 00",
        // key SEQUENCE longer than the BIT STRING
        "30 1D 30 0D 06 09 2A 86 48 86 F7 0D 01 01 01 05 00 03 0C 00 30 0A 02 04 00 00 C3 01 02 01 "
        "03",
        // BIT STRING past the end of the info
        "30 1C 30 0D 06 09 2A 86 48 86 F7 0D 01 01 01 05 00 03 0C 00 30 09 02 04 00 00 C3 01 02 01 "
        "03",
        // something other than a BIT STRING
        "30 1D 30 0D 06 09 2A 86 48 86 F7 0D 01 01 01 05 00 04 0C 00 30 09 02 04 00 00 C3 01 02 01 "
        "03",
        // an element after the BIT STRING
        "30 1F 30 0D 06 09 2A 86 48 86 F7 0D 01 01 01 05 00 03 0C 00 30 09 02 04 00 00 C3 01 02 01 "
        "03 05 00",
    };
    for (const char* hex : cases) {
        // A new info for each entry, so nothing left by a failed decode reaches the next one.
        SubjectPublicKeyInfo info;
        EXPECT_EQ(decodeHex(info, fromHex(hex)), 0) << hex;
    }
}
