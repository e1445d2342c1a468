// Verification through the device on the built-in software token, the way the verification
// engine checks every signature, against signatures and public-key infos forged with openssl:
// only a PKCS#1 v1.5 signature of exactly the given DigestInfo under exactly the key the info
// states verifies.
#include "BigInteger.h"
#include "BitString.h"
#include "Buffer.h"
#include "CryptoDevice.h"
#include "CryptokiLibrary.h"
#include "DigestInfo.h"
#include "Pkcs11TestSupport.h"
#include "SubjectPublicKeyInfo.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace peerkit;

namespace {

// The toolkit's default binding, the built-in token, whose slot 0 needs no login.
struct BuiltInDevice {
    BuiltInDevice() {
        EXPECT_EQ(device.openSession(0, nullptr, 0), 255);
        // sha256WithRSAEncryption: CKM_RSA_PKCS over SHA-256 DigestInfos, or CKM_SHA256_RSA_PKCS.
        device.selectSignatureAlgorithmByOid("1.2.840.113549.1.1.11");
    }
    std::unique_ptr<DigestInfo> digest(const Bytes& data) {
        std::unique_ptr<DigestInfo> info(device.digest(data.data(), data.size()));
        EXPECT_NE(info, nullptr);
        return info;
    }
    CK_ULONG objectCount() {
        CK_OBJECT_HANDLE handles[64];
        CK_ULONG found = 0;
        EXPECT_EQ(device.sessionFindObjectsInit(nullptr, 0), CKR_OK);
        EXPECT_EQ(device.sessionFindObjects(handles, 64, &found), CKR_OK);
        EXPECT_EQ(device.sessionFindObjectsFinal(), CKR_OK);
        return found;
    }
    CryptokiLibrary library;
    CryptoDevice device{&library};
};

Bytes der(const DigestInfo& info) {
    Buffer b;
    info.encode(&b);
    return Bytes(b.getData(), b.getData() + b.getLength());
}

BitString bitsOf(const Bytes& bytes) {
    return BitString(bytes.data(), unsigned(bytes.size()));
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

BigInteger integerOf(const Bytes& bytes) {
    BigInteger value;
    value.setBytes(bytes.data(), uint32_t(bytes.size()));
    return value;
}

// The integer as exactly k big-endian bytes; empty when it does not fit.
Bytes bytesIn(const BigInteger& value, size_t k) {
    unsigned char* words = nullptr;
    uint32_t n = 0;
    value.getPaddedBytes(&words, &n);
    std::unique_ptr<unsigned char[]> owned(words);
    Bytes bytes(words, words + n);
    while (!bytes.empty() && bytes.front() == 0)
        bytes.erase(bytes.begin());
    if (bytes.size() > k)
        return {};
    bytes.insert(bytes.begin(), k - bytes.size(), 0);
    return bytes;
}

// The largest integer whose cube is below n.
BigInteger cubeRootBelow(const BigInteger& n) {
    BigInteger root, three(3UL), modulus;
    // A modulus above any cube tried, so that modExp gives the plain power.
    modulus.mul(n, n);
    for (int bit = int(8 * n.byteLength()) / 3 + 1; bit >= 0; --bit) {
        Bytes power(size_t(bit / 8 + 1), 0);
        power[0] = static_cast<unsigned char>(1 << (bit % 8));
        BigInteger candidate, cube;
        candidate.add(root, integerOf(power));
        cube.modExp(candidate, three, modulus);
        if (cube.compare(n) < 0)
            root = candidate;
    }
    return root;
}

// An RSA key made by openssl: its PEM file, modulus and public-key info.
struct OpensslKey {
    OpensslKey(const TempDir& dir, const std::string& name, int bits, int exponent = 65537)
        : dir(dir), pem(dir.file(name + ".pem")) {
        runOk({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
               "rsa_keygen_bits:" + std::to_string(bits), "-pkeyopt",
               "rsa_keygen_pubexp:" + std::to_string(exponent), "-out", pem});
        runOk({"openssl", "pkey", "-in", pem, "-pubout", "-outform", "DER", "-out",
               dir.file(name + ".pub.der")});
        info = publicKeyInfoOf(readFile(dir.file(name + ".pub.der")));
        const std::string text = runOk({"openssl", "rsa", "-in", pem, "-noout", "-modulus"});
        modulusHex = text.substr(text.find('=') + 1);
        modulusHex.erase(modulusHex.find_last_not_of('\n') + 1);
        k = fromHex(modulusHex).size();
    }
    // The block raised to the private key without padding (pkeyutl's raw private operation):
    // a signature that recovers exactly it.
    Bytes signRaw(const Bytes& block) const {
        writeFile(dir.file("block"), block);
        runOk({"openssl", "pkeyutl", "-decrypt", "-inkey", pem, "-pkeyopt", "rsa_padding_mode:none",
               "-in", dir.file("block"), "-out", dir.file("block.sig")});
        return readFile(dir.file("block.sig"));
    }
    // openssl's own PKCS#1 v1.5 signature with SHA-256.
    Bytes sign(const Bytes& data) const {
        writeFile(dir.file("data"), data);
        runOk({"openssl", "dgst", "-sha256", "-sign", pem, "-out", dir.file("data.sig"),
               dir.file("data")});
        return readFile(dir.file("data.sig"));
    }
    const TempDir& dir;
    std::string pem, modulusHex;
    size_t k = 0;
    std::unique_ptr<SubjectPublicKeyInfo> info;
};

// A signature block: the first two bytes, 0xFF padding up to k bytes, 00 and the payload.
Bytes block(size_t k, const Bytes& head, const Bytes& payload) {
    Bytes b = head;
    b.insert(b.end(), k - head.size() - 1 - payload.size(), 0xff);
    b.push_back(0x00);
    return b + payload;
}

// A public-key info of rsaEncryption whose modulus and exponent openssl writes from the given
// INTEGER values of its generator.
std::unique_ptr<SubjectPublicKeyInfo> rsaInfo(const TempDir& dir, const std::string& modulus,
                                              const std::string& exponent) {
    return publicKeyInfoOf(
        opensslGenconf(dir,
                       "asn1=SEQUENCE:spki\n[spki]\nalg=SEQUENCE:alg\nkey=BITWRAP,SEQUENCE:rsa\n"
                       "[alg]\noid=OID:rsaEncryption\nnull=NULL\n[rsa]\nn=INTEGER:" +
                           modulus + "\ne=INTEGER:" + exponent + "\n"));
}

struct Case {
    std::string what;
    Bytes signature;
    const SubjectPublicKeyInfo* signer;
    unsigned char verified;
};

// Signature blocks that hold anything but exactly the DigestInfo, signatures that are not the
// signature's own integer, and Bleichenbacher's e = 3 forgery are all refused.
TEST(BuiltInVerification, OnlyTheExactDigestInfoVerifies) {
    TempDir dir;
    BuiltInDevice d;
    OpensslKey signer(dir, "signer", 2048), cube(dir, "cube", 2048, 3);
    const size_t k = signer.k;
    const CK_ULONG objects = d.objectCount();

    // Content whose signature s leaves room for s + n in k bytes.
    Bytes data, good, plusModulus;
    for (int i = 0; plusModulus.empty(); ++i) {
        ASSERT_LT(i, 200);
        data = bytesOf("signed content " + std::to_string(i));
        good = signer.sign(data);
        BigInteger sum;
        sum.add(integerOf(good), integerOf(fromHex(signer.modulusHex)));
        plusModulus = bytesIn(sum, k);
    }
    std::unique_ptr<DigestInfo> digest = d.digest(data);
    const Bytes hash(digest->peekDigest(), digest->peekDigest() + digest->getDigestLength());
    // The DigestInfo's DER around its algorithm identifier, which is 30 0d, the OID and 05 00.
    const Bytes sha256 = fromHex("0609608648016503040201");
    auto info = [&](const char* before, const Bytes& oid, const char* after) {
        return fromHex(before) + oid + fromHex(after) + hash;
    };
    const Bytes withNull = info("3031300d", sha256, "05000420");
    auto signed_ = [&](const Bytes& payload) { return signer.signRaw(block(k, {0, 1}, payload)); };

    // Bleichenbacher: 00 01, eight 0xFF, 00 and the DigestInfo on top, garbage below, as a cube.
    const Bytes prefix = fromHex("0001ffffffffffffffff00") + withNull;
    BigInteger target, cubed, three(3UL), above;
    target.add(integerOf(prefix), BigInteger(1UL));
    target = integerOf(bytesIn(target, prefix.size()) + Bytes(k - prefix.size(), 0));
    const BigInteger root = cubeRootBelow(target);
    above.mulWord(target, 2);
    cubed.modExp(root, three, above);
    const Bytes cubedBytes = bytesIn(cubed, k);
    ASSERT_EQ(Bytes(cubedBytes.begin(), cubedBytes.begin() + long(prefix.size())), prefix);

    const SubjectPublicKeyInfo* key = signer.info.get();
    const Case cases[] = {
        {"openssl's signature", good, key, 255},
        {"a DigestInfo without NULL", signed_(info("302f300b", sha256, "0420")), key, 255},
        {"a real e = 3 signature", cube.sign(data), cube.info.get(), 255},
        {"a byte after the DigestInfo", signed_(withNull + Bytes{0}), key, 0},
        {"a zero byte before the DigestInfo", signed_(Bytes{0} + withNull), key, 0},
        {"parameters other than NULL", signed_(info("3031300d", sha256, "04000420")), key, 0},
        {"SHA-512's identifier on the SHA-256 digest",
         signed_(info("3031300d", fromHex("0609608648016503040203"), "05000420")), key, 0},
        {"a length in long form", signed_(info("308131300d", sha256, "05000420")), key, 0},
        {"the digest with a leading zero", signed_(info("3032300d", sha256, "0500042100")), key, 0},
        {"block type 2", signer.signRaw(block(k, {0, 2}, withNull)), key, 0},
        {"a first byte of 01", signer.signRaw(block(k, {1, 1}, withNull)), key, 0},
        {"s + n", plusModulus, key, 0},
        {"00 before s", Bytes{0} + good, key, 0},
        {"s without its last byte", Bytes(good.begin(), good.end() - 1), key, 0},
        {"the e = 3 cube root with garbage below the DigestInfo", bytesIn(root, k), cube.info.get(),
         0},
    };
    for (const Case& c : cases) {
        BitString signature = bitsOf(c.signature);
        EXPECT_EQ(d.device.verifyWithPublicKeyInfo(&signature, digest.get(), c.signer), c.verified)
            << c.what;
    }
    EXPECT_EQ(d.objectCount(), objects);
}

// The key is the one the public-key info states, read as DER says: a modulus or exponent that DER
// makes negative is no key, and an exponent of 1, with which anyone signs anything, verifies
// nothing.
TEST(BuiltInVerification, OnlyTheStatedKeyVerifies) {
    TempDir dir;
    BuiltInDevice d;
    OpensslKey signer(dir, "signer", 2048), shorter(dir, "shorter", 2040);
    const Bytes data = bytesOf("signed content");
    std::unique_ptr<DigestInfo> digest = d.digest(data);
    digest->setParametersPresent(255);
    // What anyone can give as the signature under the exponent 1: the block itself.
    const Bytes plain = block(signer.k, {0, 1}, der(*digest));
    const Bytes good = signer.sign(data);
    const std::string n = "0x" + signer.modulusHex;
    // DER reads these 256 bytes as minus the 2040-bit modulus; openssl reads them unsigned, as
    // 2^2048 minus it. Neither is the key that signed.
    auto negativeModulus = rsaInfo(dir, "-0x" + shorter.modulusHex, "65537");
    // 02 01 FF: minus one.
    auto minusOne = rsaInfo(dir, n, "-1");
    auto one = rsaInfo(dir, n, "1");
    auto zeroModulus = rsaInfo(dir, "0", "65537");
    auto zeroExponent = rsaInfo(dir, n, "0");
    // A modulus written with a redundant leading zero byte is still the signer's.
    const Bytes published = readFile(dir.file("signer.pub.der"));
    ASSERT_EQ(Bytes(published.begin(), published.begin() + 33),
              fromHex("30820122300d06092a864886f70d01010105000382010f003082010a0282010100"));
    auto redundantZero = publicKeyInfoOf(
        fromHex("30820123300d06092a864886f70d010101050003820110003082010b02820102") + Bytes{0} +
        Bytes(published.begin() + 32, published.end()));

    const Case cases[] = {
        {"the signer's key", good, signer.info.get(), 255},
        {"a modulus with a redundant zero byte", good, redundantZero.get(), 255},
        {"the exponent 1 and the block as signature", plain, one.get(), 0},
        {"the exponent -1 and the block as signature", plain, minusOne.get(), 0},
        {"a negative modulus and the key of its magnitude", shorter.sign(data),
         negativeModulus.get(), 0},
        {"a zero modulus", good, zeroModulus.get(), 0},
        {"a zero exponent", good, zeroExponent.get(), 0},
    };
    const CK_ULONG objects = d.objectCount();
    for (const Case& c : cases) {
        BitString signature = bitsOf(c.signature);
        EXPECT_EQ(d.device.verifyWithPublicKeyInfo(&signature, digest.get(), c.signer), c.verified)
            << c.what;
        EXPECT_EQ(
            d.device.verifyDataWithPublicKeyInfo(&signature, data.data(), data.size(), c.signer),
            c.verified)
            << c.what << ", data";
    }
    EXPECT_EQ(d.objectCount(), objects);
}

// A verification the token refused before its comparison stays active on the device's session
// after its temporary key is gone; a key made afterwards under the same handle is not its key.
TEST(BuiltInVerification, ALeftOverVerificationServesNoLaterKey) {
    TempDir dir;
    BuiltInDevice d;
    ASSERT_EQ(d.objectCount(), 0u);
    OpensslKey first(dir, "first", 2048), second(dir, "second", 2048);
    const Bytes data = bytesOf("signed content");
    std::unique_ptr<DigestInfo> digest = d.digest(data);
    Bytes cut = first.sign(data);
    cut.pop_back();
    BitString signature = bitsOf(cut);
    EXPECT_EQ(d.device.verifyWithPublicKeyInfo(&signature, digest.get(), first.info.get()), 0);
    EXPECT_EQ(d.device.getLastRv(), CKR_SIGNATURE_LEN_RANGE);

    // The second signer's key takes the free handle, the temporary key's.
    CK_OBJECT_CLASS objectClass = CKO_PUBLIC_KEY;
    CK_KEY_TYPE keyType = CKK_RSA;
    CK_BBOOL yes = CK_TRUE;
    Bytes modulus = fromHex(second.modulusHex), exponent = fromHex("010001");
    CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &objectClass, sizeof objectClass},
                                 {CKA_KEY_TYPE, &keyType, sizeof keyType},
                                 {CKA_MODULUS, modulus.data(), modulus.size()},
                                 {CKA_PUBLIC_EXPONENT, exponent.data(), exponent.size()},
                                 {CKA_VERIFY, &yes, 1}};
    CK_OBJECT_HANDLE handle = 0;
    ASSERT_EQ(d.device.createObject(attributes, 5, &handle), CKR_OK);
    ASSERT_EQ(handle, 1u);

    digest->setParametersPresent(255);
    Bytes encoded = der(*digest), bySecond = second.sign(data);
    EXPECT_EQ(
        d.device.sessionVerify(encoded.data(), encoded.size(), bySecond.data(), bySecond.size()),
        CKR_KEY_HANDLE_INVALID);
    CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(d.device.sessionVerifyInit(&pkcs, handle), CKR_OK);
    EXPECT_EQ(
        d.device.sessionVerify(encoded.data(), encoded.size(), bySecond.data(), bySecond.size()),
        CKR_OK);
}

}  // namespace
