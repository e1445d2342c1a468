// DigestInfo: what an RSA signature made by openssl carries is exactly what DigestInfo writes for
// the same digest.
#include "AlgorithmIdentifier.h"
#include "Buffer.h"
#include "DigestInfo.h"
#include "ValueTestSupport.h"
#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

#include <memory>

using namespace peerkit;

namespace {

// Builds DigestInfo values from an OID and digest bytes, then compares their DER with openssl's
// output or with literal hex, and decodes DER back to compare the parts. The NULL algorithm
// parameters run through most of it: they are written unless switched off, and decoding remembers
// whether they were there. The remaining tests cover equality, absent parts and malformed input.
// Decoding answers 1 or 0, while equality and the parameter flag answer 255 or 0.
std::unique_ptr<DigestInfo> makeInfo(const char* oid, const Bytes& digest) {
    auto info = std::make_unique<DigestInfo>();
    info->setAlgorithm(oid);
    info->setDigest(digest.data(), uint32_t(digest.size()));
    return info;
}

}  // namespace

TEST(DigestInfo, MatchesWhatOpensslSignatureCarries) {
    TempDir dir;
    // The key must have room for the largest DigestInfo: SHA-512 takes 19 + 64 = 83 bytes, and
    // PKCS#1 v1.5 padding at least 11 more, which fits in the 128 bytes of a 1024-bit key.
    opensslRsaKey(dir, 1024);
    writeFile(dir.file("data"), "the document that was signed\n");
    struct Case {
        const char* digest;
        const char* oid;
    } cases[] = {{"md5", "1.2.840.113549.2.5"},        {"sha1", "1.3.14.3.2.26"},
                 {"sha224", "2.16.840.1.101.3.4.2.4"}, {"sha256", "2.16.840.1.101.3.4.2.1"},
                 {"sha384", "2.16.840.1.101.3.4.2.2"}, {"sha512", "2.16.840.1.101.3.4.2.3"}};
    for (const auto& c : cases) {
        std::string md = std::string("-") + c.digest;
        Bytes digest = bytesOf(runOk({"openssl", "dgst", md, "-binary", dir.file("data")}));
        runOk({"openssl", "dgst", md, "-sign", dir.file("key.pem"), "-out", dir.file("sig"),
               dir.file("data")});
        // With no digest named, verifyrecover only strips the signature padding and gives back the
        // whole DigestInfo, not just the hash.
        Bytes recovered = bytesOf(runOk({"openssl", "pkeyutl", "-verifyrecover", "-inkey",
                                         dir.file("key.pem"), "-in", dir.file("sig")}));
        auto info = makeInfo(c.oid, digest);
        EXPECT_EQ(encodedHex(*info), toHex(recovered)) << c.digest;

        Buffer in;
        in.assign(recovered.data(), uint32_t(recovered.size()));
        DigestInfo back;
        ASSERT_EQ(back.decode(&in), 1) << c.digest;
        // The decoder must stop exactly at the end of the outer SEQUENCE.
        EXPECT_EQ(in.getPosition(), recovered.size());
        EXPECT_EQ(ownedText(back.getAlgorithmText()), c.oid);
        EXPECT_EQ(back.getDigestLength(), digest.size());
        EXPECT_EQ(back.equals(info.get()), 255);
        EXPECT_EQ(back.getParametersPresent(), 255);
        // Without the NULL the encoding is two bytes shorter at both SEQUENCE levels.
        info->setParametersPresent(0);
        Bytes withoutNull = recovered;
        // recovered[3] is the length of the algorithm's contents, which start at offset 4. For
        // SHA-1 it is 9, so the contents end before offset 13 and the NULL sits at 2 + 9 = 11 and
        // 12.
        auto null = withoutNull.begin() + 2 + recovered[3];  // the last two bytes of the algorithm
        withoutNull.erase(null, null + 2);
        // Both length bytes lie before the erased pair, so their offsets still hold. Subtracting
        // from one byte works because the lengths here are below 128 and use the short form.
        withoutNull[1] -= 2;
        withoutNull[3] -= 2;
        EXPECT_EQ(encodedHex(*info), toHex(withoutNull)) << c.digest;
    }
    // SHA-256: 30 31 with the NULL, 30 2F without.
    Bytes sha256(32, 0x5A);
    auto info = makeInfo("2.16.840.1.101.3.4.2.1", sha256);
    // The algorithm takes 2 + 13 bytes and the digest 2 + 32, together 49 or hex 31. Dropping the
    // NULL leaves 47, hex 2F, and shortens the algorithm's contents from 13 to 11.
    EXPECT_EQ(encodedHex(*info).substr(0, 5), "30 31");
    info->setParametersPresent(0);
    EXPECT_EQ(encodedHex(*info).substr(0, 11), "30 2F 30 0B");
}

TEST(DigestInfo, BothParameterForms) {
    Bytes digest(20);
    for (size_t i = 0; i < digest.size(); ++i)
        digest[i] = (unsigned char)(0xA0 + i);
    const std::string digestHex = toHex(digest);
    auto info = makeInfo("1.3.14.3.2.26", digest);
    EXPECT_EQ(encodedHex(*info), "30 21 30 09 06 05 2B 0E 03 02 1A 05 00 04 14 " + digestHex);
    info->setParametersPresent(0);
    EXPECT_EQ(info->getParametersPresent(), 0);
    const std::string withoutNull = "30 1F 30 07 06 05 2B 0E 03 02 1A 04 14 " + digestHex;
    EXPECT_EQ(encodedHex(*info), withoutNull);

    Bytes der = fromHex(withoutNull);
    Buffer in;
    in.assign(der.data(), uint32_t(der.size()));
    DigestInfo back;
    ASSERT_EQ(back.decode(&in), 1);
    EXPECT_EQ(back.getParametersPresent(), 0);
    // The absent NULL must survive decoding, encoding again and cloning; putting it back would
    // change the bytes a signature covers.
    EXPECT_EQ(encodedHex(back), withoutNull);
    std::unique_ptr<DigestInfo> copy(back.clone());
    EXPECT_EQ(encodedHex(*copy), withoutNull);
    // getDigest and getAlgorithm hand their results to the caller, who frees them, hence the array
    // form here and the plain one below.
    std::unique_ptr<unsigned char[]> bytes(copy->getDigest());
    EXPECT_EQ(toHex(bytes.get(), copy->getDigestLength()), digestHex);
    std::unique_ptr<AlgorithmIdentifier> algorithm(copy->getAlgorithm());
    EXPECT_EQ(algorithm->getParametersFlag(), 0);
}

TEST(DigestInfo, EqualsComparesDigestsOnly) {
    Bytes digest = fromHex("01 02 03 04");
    auto sha1 = makeInfo("1.3.14.3.2.26", digest);
    auto md5 = makeInfo("1.2.840.113549.2.5", digest);
    // The OIDs differ but the digest bytes agree, which is enough for equality.
    EXPECT_EQ(sha1->equals(md5.get()), 255);
    auto shorter = makeInfo("1.3.14.3.2.26", fromHex("01 02 03"));
    // A digest that is a prefix of the other is not equal to it.
    EXPECT_EQ(sha1->equals(shorter.get()), 0);
    auto different = makeInfo("1.3.14.3.2.26", fromHex("01 02 03 05"));
    EXPECT_EQ(sha1->equals(different.get()), 0);
    EXPECT_EQ(sha1->equals(nullptr), 0);
    EXPECT_EQ(DigestInfo().equals(shorter.get()), 0);
}

TEST(DigestInfo, MissingPartsAndOtherForms) {
    DigestInfo empty;
    EXPECT_EQ(empty.getAlgorithm(), nullptr);
    EXPECT_EQ(empty.getAlgorithmText(), nullptr);
    EXPECT_EQ(empty.getDigest(), nullptr);
    EXPECT_EQ(empty.getParametersPresent(), 0);
    // There is no algorithm to carry the flag; the call need only return.
    empty.setParametersPresent(255);
    // No digest is written as NULL and read back as none.
    DigestInfo noDigest;
    noDigest.setAlgorithm("1.3.14.3.2.26");
    EXPECT_EQ(encodedHex(noDigest), "30 0D 30 09 06 05 2B 0E 03 02 1A 05 00 05 00");

    // The digest is compared only when decoding succeeds. Accepted forms include a constructed
    // OCTET STRING (24 08), whose pieces 01 02 and 03 04 are joined. Refused are an indefinite
    // outer length (30 80), a digest claiming 3 bytes where 2 remain, an outer length of 15 that
    // ends inside a trailing NULL, an algorithm length of 10 that swallows the digest's tag, and
    // an OCTET STRING where the algorithm belongs.
    struct Case {
        const char* der;
        int result;
        const char* digest;
    } cases[] = {
        {"30 0D 30 09 06 05 2B 0E 03 02 1A 05 00 05 00", 1, ""},
        {"30 15 30 09 06 05 2B 0E 03 02 1A 05 00 24 08 04 02 01 02 04 02 03 04", 1, "01 02 03 04"},
        {"30 80 30 09 06 05 2B 0E 03 02 1A 05 00 04 01 AA 00 00", 0, ""},
        {"30 0F 30 09 06 05 2B 0E 03 02 1A 05 00 04 03 AA BB", 0, ""},
        {"30 0F 30 09 06 05 2B 0E 03 02 1A 05 00 04 01 AA 05 00", 0, ""},
        {"30 0E 30 09 06 05 2B 0E 03 02 1A 05 00 04 01 AA", 1, "AA"},
        {"30 0E 30 0A 06 05 2B 0E 03 02 1A 05 00 04 01 AA", 0, ""},
        {"30 06 04 01 AA 04 01 AA", 0, ""},
    };
    for (const auto& c : cases) {
        Bytes der = fromHex(c.der);
        Buffer in;
        in.assign(der.data(), uint32_t(der.size()));
        DigestInfo info;
        EXPECT_EQ(info.decode(&in), c.result) << c.der;
        if (c.result) {
            std::unique_ptr<unsigned char[]> bytes(info.getDigest());
            EXPECT_EQ(toHex(bytes.get(), info.getDigestLength()), c.digest) << c.der;
        }
    }
}
