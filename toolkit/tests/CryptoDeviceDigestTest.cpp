// Random numbers, digests and the choice of mechanisms, on softhsm2 with openssl dgst as judge.
#include "AlgorithmIdentifier.h"
#include "CryptoDevice.h"
#include "CryptokiLibrary.h"
#include "DigestInfo.h"
#include "Pkcs11TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <memory>

using namespace peerkit;

namespace {

// getAlgorithmText hands over a new array, which the unique_ptr frees on return. A null text
// becomes an empty string, so a comparison with an OID fails as a plain mismatch.
std::string dottedText(const DigestInfo& info) {
    std::unique_ptr<char[]> text(info.getAlgorithmText());
    return text ? text.get() : "";
}

// A missing DigestInfo gives "(none)", which no hex text can equal. A failed digest therefore
// shows up as a readable mismatch instead of a null dereference.
std::string digestHex(const DigestInfo* info) {
    return info ? toHex(info->peekDigest(), info->getDigestLength()) : "(none)";
}

// "SHA2-256(file)= 0a1b..." as spaced upper-case hex.
std::string opensslDigest(const std::string& name, const std::string& file) {
    // Searching from the right takes the last "= ", so the same characters inside a file name do
    // no harm. The +2 skips the separator itself. Going through fromHex and toHex brings openssl's
    // spelling into the form digestHex gives, so the two can be compared as text.
    std::string out = runOk({"openssl", "dgst", "-" + name, file});
    return toHex(fromHex(out.substr(out.rfind("= ") + 2)));
}

// One digest under its three names: the dotted OID given to the device, the openssl option without
// its dash, and the mechanism expected after selection. The length is in bytes.
struct DigestCase {
    const char* oid;
    const char* openssl;
    CK_MECHANISM_TYPE mechanism;
    int length;
};

const DigestCase digestCases[] = {
    {"1.2.840.113549.2.5", "md5", CKM_MD5, 16},
    {"1.3.14.3.2.26", "sha1", CKM_SHA_1, 20},
    {"2.16.840.1.101.3.4.2.1", "sha256", CKM_SHA256, 32},
    {"2.16.840.1.101.3.4.2.2", "sha384", CKM_SHA384, 48},
    {"2.16.840.1.101.3.4.2.3", "sha512", CKM_SHA512, 64},
};

// One-shot and multi-part digests equal openssl's, and carry the algorithm with NULL parameters.
TEST(CryptoDeviceDigests, EqualOpensslDigests) {
    // Declared before the device, so it is destroyed after it and the token outlives the session.
    SoftHsmToken token;
    // The size is no multiple of 64 or 128, the block sizes of these digests, so the last block is
    // a partial one. For example, 100003 leaves 35 bytes over 1562 blocks of 64.
    const Bytes data = randomBytes(100003);
    writeFile(token.file("data"), data);
    DeviceOver d(softhsmModule);
    ASSERT_TRUE(d.open());

    for (const DigestCase& c : digestCases) {
        AlgorithmIdentifier algorithm(c.oid);
        // The two ways of selecting report success differently: selectDigest with an
        // AlgorithmIdentifier returns 255 for success and 0 for refusal, while selectDigestByOid
        // returns 0 for success and something else for refusal.
        ASSERT_EQ(d->selectDigest(&algorithm), 255) << c.oid;
        EXPECT_EQ(d->peekDigestMechanism().mechanism, c.mechanism);
        EXPECT_EQ(d->digestLength(), c.length);
        const std::string expected = opensslDigest(c.openssl, token.file("data"));

        std::unique_ptr<DigestInfo> whole(d->digest(data.data(), data.size()));
        ASSERT_NE(whole, nullptr) << c.oid;
        EXPECT_EQ(digestHex(whole.get()), expected) << c.oid;
        EXPECT_EQ(dottedText(*whole), c.oid);
        EXPECT_EQ(whole->getParametersPresent(), 255);

        ASSERT_EQ(d->digestInit(), CKR_OK);
        // 4099 is 3 more than a multiple of 128, so the pieces do not line up with the digest
        // blocks and the token has to carry bytes over between calls. 24 full pieces cover 98376
        // bytes and the 25th has the remaining 1627, which is what the std::min is for.
        for (size_t at = 0; at < data.size(); at += 4099)
            ASSERT_EQ(d->digestUpdate(data.data() + at, std::min<size_t>(4099, data.size() - at)),
                      CKR_OK);
        std::unique_ptr<DigestInfo> parts(d->digestFinal());
        EXPECT_EQ(digestHex(parts.get()), expected) << c.oid;
    }

    // SHA-1 of "abc" (FIPS 180).
    ASSERT_EQ(d->selectDigestByOid("1.3.14.3.2.26"), 0);
    std::unique_ptr<DigestInfo> abc(d->digest(reinterpret_cast<const unsigned char*>("abc"), 3));
    EXPECT_EQ(digestHex(abc.get()), toHex(fromHex("a9993e364706816aba3e25717850c26c9cd0d89d")));

    // softhsm2 has no RIPEMD-160: the token's refusal, no DigestInfo.
    ASSERT_EQ(d->selectDigestByOid("1.3.36.3.2.1"), 0);
    // The length is known although the token cannot compute the digest: it follows from the
    // selection alone, not from what the token supports.
    EXPECT_EQ(d->digestLength(), 20);
    EXPECT_EQ(d->digest(data.data(), 10), nullptr);
    EXPECT_EQ(d->getLastRv(), CKR_MECHANISM_INVALID);
}

// Without a known digest the device refuses before the token is asked.
TEST(CryptoDeviceDigests, UnknownDigestIsRefusedByTheDevice) {
    SoftHsmToken token;
    spyOn(softhsmModule, token.file("spy.log"));
    DeviceOver d(spyModule);
    ASSERT_TRUE(d.open());
    // Not 0 means refused here, whereas selectDigest below says the same with 0. Either way no
    // mechanism stays selected.
    EXPECT_NE(d->selectDigestByOid("1.2.3.4"), 0);
    EXPECT_EQ(d->peekDigestMechanism().mechanism, 0u);
    AlgorithmIdentifier unknown("1.2.3.4");
    EXPECT_EQ(d->selectDigest(&unknown), 0);
    EXPECT_EQ(d->digest(reinterpret_cast<const unsigned char*>("abc"), 3), nullptr);
    EXPECT_EQ(d->getLastRv(), CKR_MECHANISM_INVALID);
    // Selecting a signature algorithm also selects its digest, here SHA-256 with 32 bytes. That
    // gives the next call something to clear: the unknown OID must bring the length from 32 to 0
    // and not leave the old digest in force.
    d->selectSignatureAlgorithmByOid("1.2.840.113549.1.1.11");
    EXPECT_EQ(d->digestLength(), 32);
    d->selectDigestByOid("1.2.3.4");
    EXPECT_EQ(d->digestLength(), 0);
    EXPECT_EQ(d->getLastRv(), CKR_MECHANISM_INVALID);
    // The result code cannot tell who refused, since softhsm2 answers CKR_MECHANISM_INVALID for an
    // unsupported digest too. Only the absence of C_DigestInit from the log shows that the device
    // stopped first.
    EXPECT_EQ(countCalls(readSpyLog(token.file("spy.log")), "C_DigestInit"), 0u);
}

// ---- Algorithm selection ------------------------------------------------------------------------

constexpr CK_MECHANISM_TYPE kept = ~CK_MECHANISM_TYPE(0);

// The mechanisms expected after selecting oid. A signature of 0 means the selection is refused.
// The value kept means the mechanism must be what it was before, and it is all ones because 0 is
// already taken: it stands for no selection and is also the number of CKM_RSA_PKCS_KEY_PAIR_GEN.
struct SignatureCase {
    const char* oid;
    CK_MECHANISM_TYPE signature, digest, key, keyGen;
};

// Each row after SHA-256 with RSA was selected, so that kept mechanisms show.
TEST(CryptoDeviceSelection, SignatureAlgorithmsSetTheirMechanisms) {
    // The last row is refused: the signature mechanism is cleared to 0, yet digest and key
    // mechanisms stay as they were.
    const SignatureCase cases[] = {
        {"2.5.8.1.1", CKM_RSA_X_509, kept, CKM_RSA_X_509, 0},
        {"1.2.840.113549.1.1.5", CKM_SHA1_RSA_PKCS, CKM_SHA_1, CKM_RSA_PKCS, 0},
        {"1.3.14.3.2.29", CKM_SHA1_RSA_PKCS, CKM_SHA_1, CKM_RSA_PKCS, 0},
        {"1.2.840.113549.1.1.11", CKM_SHA256_RSA_PKCS, CKM_SHA256, CKM_RSA_PKCS, 0},
        {"1.2.840.113549.1.1.12", CKM_SHA384_RSA_PKCS, CKM_SHA384, CKM_RSA_PKCS, 0},
        {"1.2.840.113549.1.1.13", CKM_SHA512_RSA_PKCS, CKM_SHA512, CKM_RSA_PKCS, 0},
        {"1.2.840.113549.1.1.4", CKM_MD5_RSA_PKCS, CKM_MD5, CKM_RSA_PKCS, 0},
        {"1.3.14.3.2.3", CKM_MD5_RSA_PKCS, CKM_MD5, CKM_RSA_PKCS, 0},
        {"1.3.36.3.3.1.2", CKM_RIPEMD160_RSA_PKCS, CKM_RIPEMD160, CKM_RSA_PKCS, 0},
        {"1.3.36.3.4.1", CKM_RSA_9796, kept, kept, 0},
        {"1.3.6.1.5.5.8.1.2", CKM_SHA_1_HMAC, kept, kept, CKM_PBA_SHA1_WITH_SHA1_HMAC},
        {"1.2.840.113549.1.1.10", 0, kept, kept, 0},
    };
    // Selection needs neither a library nor a session, so a device without either will do.
    CryptoDevice device(nullptr);
    for (const SignatureCase& c : cases) {
        for (bool byText : {true, false}) {
            // The order matters. This selection sets the digest to SHA-256 and the key mechanism
            // to CKM_RSA_PKCS, and the next line then moves the key mechanism to CKM_RSA_X_509. A
            // row that keeps the key mechanism thus differs from one that sets CKM_RSA_PKCS.
            ASSERT_EQ(device.selectSignatureAlgorithmByOid("1.2.840.113549.1.1.11"), 0);
            device.selectKeyAlgorithmByOid("2.5.8.1.1");
            const CK_MECHANISM_TYPE keyBefore = device.peekKeyMechanism().mechanism;
            if (byText) {
                EXPECT_EQ(device.selectSignatureAlgorithmByOid(c.oid) == 0, c.signature != 0)
                    << c.oid;
            } else {
                AlgorithmIdentifier algorithm(c.oid);
                EXPECT_EQ(device.selectSignatureAlgorithm(&algorithm), c.signature ? 255 : 0)
                    << c.oid;
            }
            EXPECT_EQ(device.peekSignatureMechanism().mechanism, c.signature) << c.oid;
            EXPECT_EQ(device.peekDigestMechanism().mechanism,
                      c.digest == kept ? CKM_SHA256 : c.digest)
                << c.oid;
            EXPECT_EQ(device.peekKeyMechanism().mechanism, c.key == kept ? keyBefore : c.key)
                << c.oid;
            EXPECT_EQ(device.peekKeyGenMechanism().mechanism, c.keyGen) << c.oid;
        }
    }
    // The loop ended on the refused row, so the signature mechanism is 0 here and the value
    // checked next can only come from this call.
    device.selectRawSignature();
    EXPECT_EQ(device.peekSignatureMechanism().mechanism, CKM_RSA_X_509);
}

TEST(CryptoDeviceSelection, KeyAlgorithmsSetTheKeyMechanism) {
    CryptoDevice device(nullptr);
    const std::pair<const char*, CK_MECHANISM_TYPE> cases[] = {
        {"1.2.840.113549.1.1.1", CKM_RSA_PKCS},
        {"2.5.8.1.1", CKM_RSA_X_509},
        {"1.2.840.113549.1.1.5", 0}};
    for (const auto& [oid, mechanism] : cases) {
        // Puts a cipher's key generation in place first, so that its replacement can be seen in
        // every round, including the last, where the OID is a signature algorithm and is refused
        // as a key algorithm.
        device.selectCipherByOid("1.2.840.113549.3.7");
        AlgorithmIdentifier algorithm(oid);
        EXPECT_EQ(device.selectKeyAlgorithm(&algorithm), mechanism ? 255 : 0) << oid;
        EXPECT_EQ(device.peekKeyMechanism().mechanism, mechanism) << oid;
        // Key-pair generation (0) either way: the cipher's key generation is gone.
        EXPECT_EQ(device.peekKeyGenMechanism().mechanism, CKM_RSA_PKCS_KEY_PAIR_GEN) << oid;
    }
}

// ---- Random numbers -----------------------------------------------------------------------------

// Every draw is preceded by seeding with the time; failures give null, 0 and a zeroed buffer with
// the token's result, never the seeding's.
TEST(CryptoDeviceRandom, SeedsBeforeEveryDraw) {
    SoftHsmToken token;
    spyOn(softhsmModule, token.file("spy.log"));
    DeviceOver d(spyModule);
    ASSERT_TRUE(d.open());
    // The clock is read before the first draw and after the last, so the seeds must lie between
    // the two, ends included.
    const int64_t before = time(nullptr);
    std::unique_ptr<unsigned char[]> block(d->randomBlock());
    EXPECT_NE(block, nullptr);
    d->randomNumber();
    unsigned char area[300];
    EXPECT_EQ(d->randomFill(area, sizeof area), 255);
    const int64_t after = time(nullptr);

    const auto calls = readSpyLog(token.file("spy.log"));
    std::vector<std::string> draws;
    for (const SpyCall& call : calls) {
        if (call.name == "C_SeedRandom") {
            Bytes seed = call.dump("pSeed");
            ASSERT_EQ(seed.size(), 8u);
            int64_t seconds;
            // The seed is the time as a 64-bit integer in the machine's own byte order, so a plain
            // copy reads it back.
            std::memcpy(&seconds, seed.data(), 8);
            EXPECT_GE(seconds, before);
            EXPECT_LE(seconds, after);
        }
        if (call.name == "C_SeedRandom" || call.name == "C_GenerateRandom")
            draws.push_back(call.name);
    }
    // Three draws, three pairs. The 300 bytes of randomFill must also come from a single
    // C_GenerateRandom, as a second one would lengthen the list.
    EXPECT_EQ(draws,
              (std::vector<std::string>{"C_SeedRandom", "C_GenerateRandom", "C_SeedRandom",
                                        "C_GenerateRandom", "C_SeedRandom", "C_GenerateRandom"}));
}

TEST(CryptoDeviceRandom, FailuresAreReported) {
    SoftHsmToken token;
    DeviceOver d(softhsmModule);  // no session
    EXPECT_EQ(d->randomBlock(), nullptr);
    EXPECT_EQ(d->getLastRv(), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(d->randomNumber(), 0u);
    unsigned char area[16];
    // A pattern other than zero, so that the zeroes checked below can only have been written by
    // randomFill.
    std::memset(area, 0xAB, sizeof area);
    EXPECT_EQ(d->randomFill(area, sizeof area), 0);
    EXPECT_EQ(toHex(area, sizeof area), toHex(Bytes(16, 0)));
    EXPECT_EQ(d->getLastRv(), CKR_SESSION_HANDLE_INVALID);
}

}  // namespace
