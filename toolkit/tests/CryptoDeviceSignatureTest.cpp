// Signing with token keys and verifying with public-key infos, on softhsm2 with openssl as judge,
// the spy watching the temporary keys, and the forwarding module reporting other vendors.
#include "BitString.h"
#include "Buffer.h"
#include "CryptoDevice.h"
#include "CryptokiLibrary.h"
#include "DigestInfo.h"
#include "Pkcs11TestSupport.h"
#include "RSAPublicKey.h"
#include "SubjectPublicKeyInfo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>

using namespace peerkit;

// Arrays come from malloc; the next one of exactly this many bytes fails when it is set (0: none),
// as it would without memory.
std::atomic<size_t> failArrayOfSize{0};

// Compares the requested size with failArrayOfSize and clears it in one atomic step, so a set
// value makes one array allocation fail and the next succeed. With 256 stored, the first new[] of
// 256 bytes throws and leaves 0 behind; sizes other than 256 pass through untouched. The local
// copy is needed because compare_exchange_strong overwrites its first argument when the values
// differ.
void* operator new[](size_t n) {
    size_t failing = n;
    // A request for zero bytes has to skip the comparison: it would equal the idle value 0 and
    // throw although no failure was asked for.
    if (n != 0 && failArrayOfSize.compare_exchange_strong(failing, 0))
        throw std::bad_alloc();
    // malloc(0) may return null, which would look like exhausted memory, so an empty array still
    // asks for one byte.
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
// The nothrow form ignores failArrayOfSize and reports exhausted memory as null, so a planned
// failure waits for a throwing new[].
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
    return std::malloc(n ? n : 1);
}
// Arrays now come from malloc, so the delete[] forms are replaced along with new[]; leaving one to
// the library's default could hand malloc's memory to a different allocator.
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
    std::free(p);
}

namespace {

// The id of the pair the tests select on the token. It has to stay in step with 01.pub.der, the
// file opensslAccepts checks against.
const unsigned char signingId[] = {0x01};

// A null signature becomes an empty byte string, so a failed signing call shows up as a signature
// openssl refuses and not as a crash in the test.
Bytes bytesOfBits(const BitString* signature) {
    return signature
               ? Bytes(signature->peekBytes(), signature->peekBytes() + signature->getLength())
               : Bytes();
}

BitString bitsOf(const Bytes& bytes) {
    return BitString(bytes.data(), unsigned(bytes.size()));
}

// Gives the DER bytes of the DigestInfo, the form signPrepared takes as its input.
Bytes encoded(const DigestInfo& info) {
    Buffer b;
    info.encode(&b);
    return Bytes(b.getData(), b.getData() + b.getLength());
}

// openssl dgst -<hash> -verify with the public key of the token's pair 01.
bool opensslAccepts(SoftHsmToken& token, const std::string& hash, const Bytes& data,
                    const Bytes& signature) {
    // Both files are overwritten on each call, so a token directory holds just the latest data and
    // signature. An exit status other than 0 counts as refused, whether the signature was wrong or
    // openssl could not read its input.
    writeFile(token.file("signed"), data);
    writeFile(token.file("signature"), signature);
    return run({"openssl", "dgst", "-" + hash, "-verify", token.file("01.pub.der"), "-keyform",
                "DER", "-signature", token.file("signature"), token.file("signed")})
               .status == 0;
}

// Pairs the OID that selects a signature algorithm on the device with the digest name openssl uses
// for the same hash.
struct HashCase {
    const char* signatureOid;
    const char* openssl;
};

const HashCase hashCases[] = {
    {"1.2.840.113549.1.1.5", "sha1"},    {"1.2.840.113549.1.1.11", "sha256"},
    {"1.2.840.113549.1.1.12", "sha384"}, {"1.2.840.113549.1.1.13", "sha512"},
    {"1.2.840.113549.1.1.4", "md5"},
};

// sign, signPrepared and the multi-part calls make signatures openssl accepts.
TEST(CryptoDeviceSigning, OpensslAcceptsTheSignatures) {
    SoftHsmToken token;
    token.rsaKeyPair("Signer");
    DeviceOver d(softhsmModule);
    ASSERT_TRUE(d.open());
    // Selecting a key by id answers 255 on success, while selecting an algorithm by OID answers 0,
    // so the two kinds of call are compared with different values.
    ASSERT_EQ(d->selectPrivateKeyById(signingId, 1), 255);
    const Bytes data = randomBytes(70000);

    for (const HashCase& c : hashCases) {
        ASSERT_EQ(d->selectSignatureAlgorithmByOid(c.signatureOid), 0);
        // The signing calls hand over ownership of their result, hence the unique_ptr around each
        // one.
        std::unique_ptr<BitString> whole(d->sign(data.data(), data.size()));
        EXPECT_TRUE(opensslAccepts(token, c.openssl, data, bytesOfBits(whole.get()))) << c.openssl;

        ASSERT_EQ(d->signInit(), CKR_OK);
        // Feeds the 70000 bytes as 30000, 30000 and 10000; std::min shortens the last piece so
        // that it ends exactly at the end of the data.
        for (size_t at = 0; at < data.size(); at += 30000)
            ASSERT_EQ(d->signUpdate(data.data() + at, std::min<size_t>(30000, data.size() - at)),
                      CKR_OK);
        std::unique_ptr<BitString> parts(d->signFinal());
        EXPECT_TRUE(opensslAccepts(token, c.openssl, data, bytesOfBits(parts.get()))) << c.openssl;

        // digest() follows the signature algorithm selected above, so the DigestInfo names the
        // same hash that openssl is told to use. signPrepared gets that encoding in place of the
        // data, yet its signature must verify against the data itself.
        std::unique_ptr<DigestInfo> digest(d->digest(data.data(), data.size()));
        ASSERT_NE(digest, nullptr);
        const Bytes digestInfo = encoded(*digest);
        std::unique_ptr<BitString> prepared(d->signPrepared(digestInfo.data(), digestInfo.size()));
        EXPECT_TRUE(opensslAccepts(token, c.openssl, data, bytesOfBits(prepared.get())))
            << c.openssl;
    }

    // The raw-signature hook makes no block: nothing is signed.
    EXPECT_EQ(d->signRaw(data.data()), nullptr);
    // The last pass of the loop selected RSA with MD5, so finding the raw mechanism here shows
    // that signRaw changes the current mechanism even though it returns null.
    EXPECT_EQ(d->peekSignatureMechanism().mechanism, CKM_RSA_X_509);
}

// A library reporting "AEP" digests the data itself and signs the 35-byte SHA-1 DigestInfo; the
// raw mechanism still signs the data as given.
TEST(CryptoDeviceSigning, AepSignsTheDigestInfo) {
    SoftHsmToken token;
    token.rsaKeyPair("Signer");
    // The calls travel from the spy, which logs them, to the forwarding module, which changes the
    // manufacturer, and on to softhsm2. The manufacturer is set before the device is made because
    // the vendor type is read before the session is opened.
    spyOn(forwardModule, token.file("spy.log"));
    forwardTo(softhsmModule);
    setenv("NEXA_FORWARD_MANUFACTURER", "AEP Networks", 1);
    DeviceOver d(spyModule);
    ASSERT_EQ(d->getVendorType(), CryptoDevice::vendorAep);
    ASSERT_TRUE(d.open());
    ASSERT_EQ(d->selectPrivateKeyById(signingId, 1), 255);
    const Bytes data = bytesOf("document to sign");

    ASSERT_EQ(d->selectSignatureAlgorithmByOid("1.2.840.113549.1.1.5"), 0);
    // The log keeps growing, so its length before the call marks where the calls of this signature
    // begin.
    const size_t before = readSpyLog(token.file("spy.log")).size();
    std::unique_ptr<BitString> signature(d->sign(data.data(), data.size()));
    EXPECT_TRUE(opensslAccepts(token, "sha1", data, bytesOfBits(signature.get())));
    const auto calls = readSpyLog(token.file("spy.log"));
    std::vector<SpyCall> signing(calls.begin() + long(before), calls.end());
    // The digest is finished before C_SignInit, which shows that the token receives a ready hash.
    // PKCS #11 lets C_Sign be called twice after one C_SignInit when the first call asks for the
    // signature's length.
    ASSERT_EQ(callNames(signing), (std::vector<std::string>{"C_DigestInit", "C_Digest",
                                                            "C_SignInit", "C_Sign", "C_Sign"}));
    EXPECT_TRUE(signing[0].has("CKM_SHA_1"));
    // The space at the end keeps longer mechanism names with the same beginning, such as
    // CKM_RSA_PKCS_PSS, from matching.
    EXPECT_TRUE(signing[2].has("CKM_RSA_PKCS "));
    // 15 bytes of DER header and algorithm identifier with NULL parameters, followed by the
    // 20-byte hash. The 16 bytes of the document itself would give a different size.
    EXPECT_EQ(signing[4].dump("pData").size(), 35u);

    // Splits the 16 bytes into 5 and 11, so the device has to carry its digest from one update to
    // the next before it can build the DigestInfo.
    ASSERT_EQ(d->signInit(), CKR_OK);
    ASSERT_EQ(d->signUpdate(data.data(), 5), CKR_OK);
    ASSERT_EQ(d->signUpdate(data.data() + 5, data.size() - 5), CKR_OK);
    std::unique_ptr<BitString> parts(d->signFinal());
    EXPECT_TRUE(opensslAccepts(token, "sha1", data, bytesOfBits(parts.get())));

    // The raw mechanism: the 256-byte block itself, recovered by openssl without padding.
    ASSERT_EQ(d->selectSignatureAlgorithmByOid("2.5.8.1.1"), 0);
    Bytes block = randomBytes(256);
    // Raw RSA needs a number below the modulus. A 2048-bit modulus has its top bit set, so a
    // 256-byte block starting with 00 is always smaller; random bytes alone would sometimes be too
    // large.
    block[0] = 0;
    std::unique_ptr<BitString> raw(d->sign(block.data(), block.size()));
    writeFile(token.file("raw.sig"), bytesOfBits(raw.get()));
    runOk({"openssl", "pkeyutl", "-verifyrecover", "-pubin", "-keyform", "DER", "-inkey",
           token.file("01.pub.der"), "-pkeyopt", "rsa_padding_mode:none", "-in",
           token.file("raw.sig"), "-out", token.file("recovered")});
    EXPECT_EQ(readFile(token.file("recovered")), block);
}

// ---- Verification with public-key infos ---------------------------------------------------------

// An openssl key and the signatures openssl makes with it.
struct Signer {
    // The order matters: the key files and the data file must exist before openssl signs, and the
    // hash has to be computed before the second DigestInfo can be built from it.
    Signer() {
        info = opensslRsaPublicKey(dir, "signer", 2048);
        other = opensslRsaPublicKey(dir, "other", 2048);
        writeFile(dir.file("data"), data);
        runOk({"openssl", "dgst", "-sha256", "-sign", dir.file("signer.pem"), "-out",
               dir.file("data.sig"), dir.file("data")});
        withNull = readFile(dir.file("data.sig"));
        // The DigestInfo without NULL parameters, signed as it stands.
        const std::string digest = runOk({"openssl", "dgst", "-sha256", "-hex", dir.file("data")});
        // Takes the hex digits after the last space of openssl's output together with the newline
        // behind them. That newline ends the digest line of the configuration; without it, "[alg]"
        // would run into the hex text.
        const Bytes digestInfo = opensslGenconf(
            dir, "asn1=SEQUENCE:di\n[di]\nalg=SEQUENCE:alg\ndigest=FORMAT:HEX,OCTETSTRING:" +
                     digest.substr(digest.rfind(' ') + 1) + "[alg]\noid=OID:sha256\n");
        writeFile(dir.file("di.der"), digestInfo);
        // pkeyutl is given no digest name, so it pads the input as it stands and adds no
        // DigestInfo of its own. That keeps the encoding without NULL intact inside the signature.
        runOk({"openssl", "pkeyutl", "-sign", "-inkey", dir.file("signer.pem"), "-pkeyopt",
               "rsa_padding_mode:pkcs1", "-in", dir.file("di.der"), "-out", dir.file("bare.sig")});
        withoutNull = readFile(dir.file("bare.sig"));
    }
    TempDir dir;
    const Bytes data = bytesOf("signed content\n");
    // The second key has the same size as the first, so a check against it fails because of its
    // numbers and not because of a length.
    std::unique_ptr<SubjectPublicKeyInfo> info, other;
    Bytes withNull, withoutNull;
};

// Changes the device's selected digest to SHA-256 as a side effect. The caller owns the result and
// has to keep it for as long as it verifies with it.
std::unique_ptr<DigestInfo> digestOf(CryptoDevice& device, const Bytes& data) {
    device.selectDigestByOid("2.16.840.1.101.3.4.2.1");
    return std::unique_ptr<DigestInfo>(device.digest(data.data(), data.size()));
}

// The device's session opened and SHA-256 with RSA selected; the digest of the data, or null.
std::unique_ptr<DigestInfo> openForSha256Checks(DeviceOver& d, const Bytes& data) {
    // A failed open and a failed digest both come back as null, so one assertion in the calling
    // test covers both.
    if (!d.open())
        return nullptr;
    d->selectSignatureAlgorithmByOid("1.2.840.113549.1.1.11");
    return digestOf(*d, data);
}

// Handles of the objects created and destroyed in a spy log.
std::multiset<std::string> created(const std::vector<SpyCall>& calls) {
    std::multiset<std::string> handles;
    for (const SpyCall& call : calls) {
        for (const std::string& line : call.lines) {
            // rfind with position 0 tests whether the line begins with the text. The prefix is 18
            // characters long, so substr(18) leaves the handle alone; in destroyed() the prefix
            // and the offset are both 15. Text and offset must change together.
            if (call.name == "C_CreateObject" && line.rfind("[out] *phObject = ", 0) == 0)
                handles.insert(line.substr(18));
        }
    }
    return handles;
}

std::multiset<std::string> destroyed(const std::vector<SpyCall>& calls) {
    std::multiset<std::string> handles;
    for (const SpyCall& call : calls) {
        for (const std::string& line : call.lines) {
            if (call.name == "C_DestroyObject" && line.rfind("[in] hObject = ", 0) == 0)
                handles.insert(line.substr(15));
        }
    }
    return handles;
}

TEST(CryptoDeviceVerification, ChecksOpensslSignaturesWithTemporaryKeys) {
    SoftHsmToken token;
    Signer signer;
    spyOn(softhsmModule, token.file("spy.log"));
    DeviceOver d(spyModule);
    auto digest = openForSha256Checks(d, signer.data);
    ASSERT_NE(digest, nullptr);

    Bytes flipped = signer.withNull;
    // Changes one bit and keeps the length, so this case tests the value of the signature, while
    // the cut one tests its length.
    flipped[100] ^= 0x10;
    Bytes cut(signer.withNull.begin(), signer.withNull.end() - 1);
    struct Case {
        const char* what;
        Bytes signature;
        const SubjectPublicKeyInfo* key;
        unsigned char verified;
        // The encoding with NULL is tried first and the one without it second. A match on the
        // first try costs one C_VerifyInit; a match on the second, or no match at all, costs two.
        size_t verifyInits;  // one per encoding tried
    };
    const Case cases[] = {
        {"DigestInfo with NULL", signer.withNull, signer.info.get(), 255, 1},
        {"DigestInfo without NULL", signer.withoutNull, signer.info.get(), 255, 2},
        {"flipped bit", flipped, signer.info.get(), 0, 2},
        {"wrong key", signer.withNull, signer.other.get(), 0, 2},
        {"cut signature", cut, signer.info.get(), 0, 2},
    };
    for (const Case& c : cases) {
        const size_t before = readSpyLog(token.file("spy.log")).size();
        BitString signature = bitsOf(c.signature);
        EXPECT_EQ(d->verifyWithPublicKeyInfo(&signature, digest.get(), c.key), c.verified)
            << c.what;
        const auto all = readSpyLog(token.file("spy.log"));
        const std::vector<SpyCall> calls(all.begin() + long(before), all.end());
        EXPECT_EQ(countCalls(calls, "C_VerifyInit"), c.verifyInits) << c.what;
        // The device records the encoding it tried last in the caller's digest: 255 when the first
        // try settled the matter, 0 once the form without NULL was tried. The same digest object
        // serves all five cases, so it carries that state from one to the next.
        EXPECT_EQ(digest->getParametersPresent(), c.verifyInits == 1 ? 255 : 0) << c.what;
        // The temporary key: 9 attributes in order, the exponent padded to a whole word, and
        // destroyed again.
        ASSERT_EQ(countCalls(calls, "C_CreateObject"), 1u) << c.what;
        EXPECT_EQ(calls.front().attributes("pTemplate"),
                  (std::vector<std::string>{"CKA_CLASS", "CKA_KEY_TYPE", "CKA_TOKEN",
                                            "CKA_PUBLIC_EXPONENT", "CKA_MODULUS", "CKA_PRIVATE",
                                            "CKA_ENCRYPT", "CKA_VERIFY", "CKA_MODIFIABLE"}));
        // 65537 is 01 00 01 in three bytes; five zero bytes in front bring it to eight.
        EXPECT_EQ(toHex(calls.front().dump("CKA_PUBLIC_EXPONENT")),
                  toHex(fromHex("0000000000010001")));
        // Comparing the two sets is not enough, because they would also be equal if no handle had
        // been found in the log.
        EXPECT_EQ(created(calls).size(), 1u) << c.what;
        EXPECT_EQ(created(calls), destroyed(calls)) << c.what;
    }

    // The data forms: openssl's signature of the data; all-zero signatures are refused before
    // C_VerifyInit whatever their length, a signature with zeros in front is not.
    const size_t before = readSpyLog(token.file("spy.log")).size();
    BitString good = bitsOf(signer.withNull);
    EXPECT_EQ(d->verifyDataWithPublicKeyInfo(&good, signer.data.data(), signer.data.size(),
                                             signer.info.get()),
              255);
    // 256 bytes is the length of the modulus and 1024 is well beyond it, so the refusal cannot
    // depend on the length being right.
    for (size_t length : {256, 1024}) {
        BitString zeros = bitsOf(Bytes(length, 0));
        EXPECT_EQ(d->verifyDataWithPublicKeyInfo(&zeros, signer.data.data(), signer.data.size(),
                                                 signer.info.get()),
                  0);
        EXPECT_EQ(d->getLastRv(), CKR_SIGNATURE_INVALID) << length;
    }
    Bytes zerosThenOne(1024, 0);
    zerosThenOne.back() = 1;
    BitString almost = bitsOf(zerosThenOne);
    EXPECT_EQ(d->verifyDataWithPublicKeyInfo(&almost, signer.data.data(), signer.data.size(),
                                             signer.info.get()),
              0);
    // The verdict is 0 here as well, so the return value is what tells this refusal from that of
    // an all-zero signature.
    EXPECT_NE(d->getLastRv(), CKR_SIGNATURE_INVALID);
    const auto all = readSpyLog(token.file("spy.log"));
    const std::vector<SpyCall> calls(all.begin() + long(before), all.end());
    EXPECT_EQ(countCalls(calls, "C_VerifyInit"), 2u);  // the good one and the almost-zero one
    // Four keys against two C_VerifyInit calls: the zero check comes after the temporary key has
    // been created, so the early refusals have a key to destroy too.
    EXPECT_EQ(created(calls).size(), 4u);
    EXPECT_EQ(created(calls), destroyed(calls));
}

// A signer checked again and again is decoded once; any other key, even one with the same
// modulus and another exponent, reaches the token as itself.
TEST(CryptoDeviceVerification, RepeatedSignersNeverLendTheirKeyToAnother) {
    SoftHsmToken token;
    Signer signer;
    std::unique_ptr<Key> key(signer.info->getKey());
    // A view into the object that key owns; key has to stay alive while the modulus is read from
    // it.
    auto* rsa = dynamic_cast<RSAPublicKey*>(key.get());
    ASSERT_NE(rsa, nullptr);
    // Shares the signer's modulus and differs in the exponent alone. A remembered key found by
    // comparing the modulus only would wrongly be used for it.
    SubjectPublicKeyInfo exponentThree;
    exponentThree.setAlgorithm(signer.info->peekAlgorithm());
    const RSAPublicKey threeKey(rsa->peekModulus(), BigInteger(3));
    exponentThree.setKey(&threeKey);

    spyOn(softhsmModule, token.file("spy.log"));
    DeviceOver d(spyModule);
    ASSERT_TRUE(d.open());
    d->selectSignatureAlgorithmByOid("1.2.840.113549.1.1.11");
    auto digest = digestOf(*d, signer.data);
    BitString signature = bitsOf(signer.withNull);
    struct Case {
        const SubjectPublicKeyInfo* key;
        const char* exponent;
        unsigned char verified;
    };
    // The order is the test: the signer twice in a row, then switches to a different key and back.
    // The exponent in the log exposes a mix-up with exponentThree; the other key has the signer's
    // exponent, so there the verdict 0 has to expose it.
    const Case cases[] = {
        {signer.info.get(), "0000000000010001", 255}, {signer.info.get(), "0000000000010001", 255},
        {&exponentThree, "0000000000000003", 0},      {signer.info.get(), "0000000000010001", 255},
        {signer.other.get(), "0000000000010001", 0},  {&exponentThree, "0000000000000003", 0},
        {signer.info.get(), "0000000000010001", 255},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        const size_t before = readSpyLog(token.file("spy.log")).size();
        EXPECT_EQ(d->verifyWithPublicKeyInfo(&signature, digest.get(), cases[i].key),
                  cases[i].verified);
        const auto all = readSpyLog(token.file("spy.log"));
        const std::vector<SpyCall> calls(all.begin() + long(before), all.end());
        ASSERT_FALSE(calls.empty());
        // What is remembered between checks is the decoded key, not a token object, so a repeated
        // signer still begins with C_CreateObject.
        ASSERT_EQ(calls.front().name, "C_CreateObject");
        EXPECT_EQ(toHex(calls.front().dump("CKA_PUBLIC_EXPONENT")),
                  toHex(fromHex(cases[i].exponent)));
    }
}

// The temporary key is made of the numbers the info holds now, whether they were turned into
// token bytes on this call or found from an earlier one: every case is checked twice, and each
// verdict and modulus agrees with openssl's for the key the info holds at that moment.
TEST(CryptoDeviceVerification, KeysFoundAgainAreTheKeysTheInfosHoldNow) {
    SoftHsmToken token;
    Signer signer;
    TempDir& dir = signer.dir;
    runOk({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
           "-pkeyopt", "rsa_keygen_pubexp:3", "-out", dir.file("three.pem")});
    runOk({"openssl", "pkey", "-in", dir.file("three.pem"), "-pubout", "-outform", "DER", "-out",
           dir.file("three.pub.der")});
    std::unique_ptr<SubjectPublicKeyInfo> three =
        publicKeyInfoOf(readFile(dir.file("three.pub.der")));
    runOk({"openssl", "dgst", "-sha256", "-sign", dir.file("three.pem"), "-out",
           dir.file("three.sig"), dir.file("data")});
    const Bytes threeSignature = readFile(dir.file("three.sig"));
    // The same numbers in a separate object, which must be accepted just like the original.
    std::unique_ptr<SubjectPublicKeyInfo> clone(signer.info->clone());
    std::unique_ptr<Key> signerKey(signer.info->getKey()), threeKey(three->getKey());
    SubjectPublicKeyInfo x500;
    x500.setAlgorithm("2.5.8.1.1");
    x500.setKey(signerKey.get());
    // The identifier says EC although the key inside is RSA. The identifier decides, so this info
    // must fail without a single token call.
    SubjectPublicKeyInfo ec;
    ec.setAlgorithm("1.2.840.10045.2.1");
    ec.setKey(signerKey.get());
    // One object that holds different keys in turn. Recognising an info by its address would find
    // the key it held before.
    SubjectPublicKeyInfo changing;
    changing.setAlgorithm(signer.info->peekAlgorithm());
    const Bytes cut(signer.withNull.begin(), signer.withNull.end() - 1);
    Bytes longer = signer.withNull;
    longer.insert(longer.begin(), 0);
    const std::string modulusText = runOk({"openssl", "rsa", "-pubin", "-inform", "DER", "-in",
                                           dir.file("signer.pub.der"), "-noout", "-modulus"});
    // 512 hex digits are the 256 bytes of the modulus; the fixed length leaves out the newline at
    // the end of openssl's output. Used as a signature, this number is the smallest one outside
    // the permitted range.
    const Bytes modulus = fromHex(modulusText.substr(modulusText.find('=') + 1, 512));

    spyOn(softhsmModule, token.file("spy.log"));
    DeviceOver d(spyModule);
    auto digest = openForSha256Checks(d, signer.data);
    ASSERT_NE(digest, nullptr);
    struct Case {
        const char* what;
        const SubjectPublicKeyInfo* info;
        const Key* holds;   // put into `changing` first, when given
        const char* judge;  // the key openssl checks with; null: no RSA key, no token call
        const Bytes* signature;
    };
    const Case cases[] = {
        {"signer", signer.info.get(), nullptr, "signer", &signer.withNull},
        {"its clone", clone.get(), nullptr, "signer", &signer.withNull},
        {"X.500 RSA identifier", &x500, nullptr, "signer", &signer.withNull},
        {"exponent 3", three.get(), nullptr, "three", &threeSignature},
        {"exponent 3, signer's signature", three.get(), nullptr, "three", &signer.withNull},
        {"signer, exponent-3 signature", signer.info.get(), nullptr, "signer", &threeSignature},
        {"signer, one byte short", signer.info.get(), nullptr, "signer", &cut},
        {"signer, one byte long", signer.info.get(), nullptr, "signer", &longer},
        {"signer, the modulus as signature", signer.info.get(), nullptr, "signer", &modulus},
        {"changed to signer", &changing, signerKey.get(), "signer", &signer.withNull},
        {"changed in place to exponent 3", &changing, threeKey.get(), "three", &threeSignature},
        {"changed back, exponent-3 signature", &changing, signerKey.get(), "signer",
         &threeSignature},
        {"EC identifier over an RSA key", &ec, nullptr, nullptr, &signer.withNull},
        {"other key", signer.other.get(), nullptr, "other", &signer.withNull},
        {"signer again", signer.info.get(), nullptr, "signer", &signer.withNull},
    };
    for (const Case& c : cases) {
        // The key is replaced before both passes, so the first pass meets an info whose contents
        // have just changed and the second meets it unchanged.
        if (c.holds)
            changing.setKey(c.holds);
        writeFile(dir.file("checked.sig"), *c.signature);
        // The expected verdict comes from openssl and not from the table. A case without a judge
        // skips the run and expects a refusal.
        const bool accepted =
            c.judge && run({"openssl", "dgst", "-sha256", "-verify",
                            dir.file(std::string(c.judge) + ".pub.der"), "-keyform", "DER",
                            "-signature", dir.file("checked.sig"), dir.file("data")})
                               .status == 0;
        const BitString signature = bitsOf(*c.signature);
        for (int pass = 0; pass < 2; ++pass) {
            SCOPED_TRACE(std::string(c.what) + (pass ? ", found again" : ""));
            const size_t before = readSpyLog(token.file("spy.log")).size();
            EXPECT_EQ(d->verifyWithPublicKeyInfo(&signature, digest.get(), c.info),
                      accepted ? 255 : 0);
            const auto all = readSpyLog(token.file("spy.log"));
            const std::vector<SpyCall> calls(all.begin() + long(before), all.end());
            if (!c.judge) {
                EXPECT_TRUE(calls.empty());
                continue;
            }
            ASSERT_FALSE(calls.empty());
            ASSERT_EQ(calls.front().name, "C_CreateObject");
            // The spy shows the modulus's first bytes.
            const std::string keyText =
                runOk({"openssl", "rsa", "-pubin", "-inform", "DER", "-in",
                       dir.file(std::string(c.judge) + ".pub.der"), "-noout", "-modulus"});
            const Bytes shown = calls.front().dump("CKA_MODULUS");
            const Bytes expected = fromHex(keyText.substr(keyText.find('=') + 1, 512));
            // At least 32 bytes are asked for so that the comparison can tell the keys apart. The
            // upper bound must hold before the expected modulus is cut to the same length, or the
            // range would run past its end.
            ASSERT_GE(shown.size(), 32u);
            ASSERT_LE(shown.size(), expected.size());
            EXPECT_EQ(toHex(shown),
                      toHex(Bytes(expected.begin(), expected.begin() + long(shown.size()))));
            EXPECT_EQ(toHex(calls.front().dump("CKA_PUBLIC_EXPONENT")),
                      toHex(fromHex(std::string(c.judge) == "three" ? "0000000000000003"
                                                                    : "0000000000010001")));
        }
    }
}

// A key whose token bytes could not be made (no memory) is made again on its next check: the bytes
// of the key checked before never stand in for it, which would accept that key's signatures.
TEST(CryptoDeviceVerification, AKeyCutShortByNoMemoryIsMadeAgain) {
    SoftHsmToken token;
    Signer signer;
    DeviceOver d(softhsmModule);
    auto digest = openForSha256Checks(d, signer.data);
    ASSERT_NE(digest, nullptr);
    const BitString signature = bitsOf(signer.withNull);
    // Checking the signer first puts its key bytes in the device, the very bytes that must not be
    // used for the other key below.
    ASSERT_EQ(d->verifyWithPublicKeyInfo(&signature, digest.get(), signer.info.get()), 255);
    // The other key's modulus, 2048 bits, padded to 256 bytes.
    failArrayOfSize = 256;
    EXPECT_THROW(d->verifyWithPublicKeyInfo(&signature, digest.get(), signer.other.get()),
                 std::bad_alloc);
    // Cleared by hand in case no array of that size was requested; a value left behind would make
    // some later allocation fail.
    failArrayOfSize = 0;
    // The signature belongs to the signer, so left-over bytes of the signer's key would turn this
    // verdict into 255. The signer's own check afterwards shows that the device still works after
    // the failure.
    EXPECT_EQ(d->verifyWithPublicKeyInfo(&signature, digest.get(), signer.other.get()), 0);
    EXPECT_EQ(d->verifyWithPublicKeyInfo(&signature, digest.get(), signer.info.get()), 255);
}

// A signer without an RSA key fails without reaching the token.
TEST(CryptoDeviceVerification, SignerWithoutRsaKeyFails) {
    SoftHsmToken token;
    spyOn(softhsmModule, token.file("spy.log"));
    DeviceOver d(spyModule);
    ASSERT_TRUE(d.open());
    // Has an algorithm but no key at all, unlike an EC identifier placed over an RSA key.
    SubjectPublicKeyInfo ec;
    ec.setAlgorithm("1.2.840.10045.2.1");
    DigestInfo digest;
    digest.setAlgorithm("2.16.840.1.101.3.4.2.1");
    digest.setDigest(Bytes(32, 1).data(), 32);
    // Filled with ones and as long as a 2048-bit signature, so that neither the refusal of
    // all-zero signatures nor the length can be the reason for the failure.
    BitString signature = bitsOf(Bytes(256, 1));
    EXPECT_EQ(d->verifyWithPublicKeyInfo(&signature, &digest, &ec), 0);
    EXPECT_EQ(d->verifyDataWithPublicKeyInfo(&signature, signature.peekBytes(), 4, &ec), 0);
    EXPECT_EQ(countCalls(readSpyLog(token.file("spy.log")), "C_CreateObject"), 0u);
}

// Many verifications of every outcome leave no object behind.
TEST(CryptoDeviceVerification, LeaveNoObjectBehind) {
    SoftHsmToken token;
    Signer signer;
    DeviceOver d(softhsmModule);
    ASSERT_TRUE(d.open());
    // An empty template matches every object the session can see. Up to 64 are counted, so the
    // starting count has to be below that for a leak to show. The search must be ended before the
    // next one can begin.
    auto countObjects = [&] {
        CK_OBJECT_HANDLE handles[64];
        CK_ULONG found = 0;
        EXPECT_EQ(d->sessionFindObjectsInit(nullptr, 0), CKR_OK);
        EXPECT_EQ(d->sessionFindObjects(handles, 64, &found), CKR_OK);
        EXPECT_EQ(d->sessionFindObjectsFinal(), CKR_OK);
        return found;
    };
    const CK_ULONG before = countObjects();
    d->selectSignatureAlgorithmByOid("1.2.840.113549.1.1.11");
    auto digest = digestOf(*d, signer.data);
    Bytes flipped = signer.withNull;
    flipped[7] ^= 1;
    const BitString signatures[] = {bitsOf(signer.withNull), bitsOf(signer.withoutNull),
                                    bitsOf(flipped), bitsOf(Bytes(256, 0))};
    int verified = 0;
    // i % 4 picks the signature, i % 2 the call and i % 7 the wrong key. Since 4 is even, the
    // signatures at positions 0 and 2 go through the data form, those at 1 and 3 through the
    // digest form.
    for (int i = 0; i < 500; ++i) {
        const BitString& signature = signatures[i % 4];
        const SubjectPublicKeyInfo* key = i % 7 == 0 ? signer.other.get() : signer.info.get();
        if (i % 2)
            verified += d->verifyWithPublicKeyInfo(&signature, digest.get(), key) == 255;
        else
            verified += d->verifyDataWithPublicKeyInfo(&signature, signer.data.data(),
                                                       signer.data.size(), key) == 255;
    }
    // Guards against a loop in which everything fails. The plain good signature comes up 125
    // times, 18 of them with the other key, which leaves 107 successes from the data form alone.
    EXPECT_GT(verified, 100);
    EXPECT_EQ(countObjects(), before);
}

struct LeadingZeroCase {
    const char* manufacturer;  // null: softhsm2's own
    unsigned char verified;
};

class CryptoDeviceLeadingZero : public testing::TestWithParam<LeadingZeroCase> {};

// A Chrysalis library takes a signature with one 00 byte too many; others pass it whole.
TEST_P(CryptoDeviceLeadingZero, IsDroppedForChrysalisOnly) {
    SoftHsmToken token;
    Signer signer;
    forwardTo(softhsmModule);
    setenv("NEXA_FORWARD_NULL_PIN", userPin, 1);
    if (GetParam().manufacturer)
        setenv("NEXA_FORWARD_MANUFACTURER", GetParam().manufacturer, 1);
    DeviceOver d(forwardModule);
    ASSERT_TRUE(d.open());
    d->selectSignatureAlgorithmByOid("1.2.840.113549.1.1.11");
    auto digest = digestOf(*d, signer.data);
    Bytes padded = signer.withNull;
    // Makes 257 bytes out of 256 without changing the number they stand for, so the length is the
    // one thing that can cause a refusal.
    padded.insert(padded.begin(), 0);
    BitString signature = bitsOf(padded);
    EXPECT_EQ(d->verifyWithPublicKeyInfo(&signature, digest.get(), signer.info.get()),
              GetParam().verified);
    EXPECT_EQ(d->verifyDataWithPublicKeyInfo(&signature, signer.data.data(), signer.data.size(),
                                             signer.info.get()),
              GetParam().verified);
}

INSTANTIATE_TEST_SUITE_P(Vendors, CryptoDeviceLeadingZero,
                         testing::Values(LeadingZeroCase{"Chrysalis-ITS", 255},
                                         LeadingZeroCase{nullptr, 0}),
                         [](const testing::TestParamInfo<LeadingZeroCase>& info) {
                             // Test names may hold only letters, digits and underscores, so the
                             // manufacturer text with its hyphen cannot serve as the name.
                             return std::string(info.param.manufacturer ? "Chrysalis" : "SoftHSM");
                         });

// Token keys: the current public key checks the DigestInfo and the data.
TEST(CryptoDeviceVerification, ChecksWithTheCurrentPublicKey) {
    SoftHsmToken token;
    token.rsaKeyPair("Signer");
    DeviceOver d(softhsmModule);
    ASSERT_TRUE(d.open());
    ASSERT_EQ(d->selectPrivateKeyById(signingId, 1), 255);
    // The private and the public key are selected separately, and both by the same id; otherwise
    // the signature would be checked against a different pair.
    ASSERT_EQ(d->selectPublicKeyById(signingId, 1), 255);
    d->selectSignatureAlgorithmByOid("1.2.840.113549.1.1.13");
    const Bytes data = bytesOf("checked with the token's key");
    std::unique_ptr<BitString> signature(d->sign(data.data(), data.size()));
    ASSERT_NE(signature, nullptr);
    std::unique_ptr<DigestInfo> digest(d->digest(data.data(), data.size()));
    EXPECT_EQ(d->verifyDigest(signature.get(), digest.get()), 255);
    EXPECT_EQ(d->verifyData(signature.get(), data.data(), data.size()), 255);
    // One byte less gives a different hash, which shows that verifyData digests what it is given
    // on this call and does not reuse the earlier result.
    EXPECT_EQ(d->verifyData(signature.get(), data.data(), data.size() - 1), 0);
}

}  // namespace
