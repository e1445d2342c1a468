// The secure buffer: digests and signatures of its content through softhsm2, cut into the pieces
// the spy logs, judged by sha256sum and openssl; encryption and decryption of its content; sealed
// files; and the wiping of decrypted content, watched through AddressSanitizer's allocator.
#include "AlgorithmIdentifier.h"
#include "BitString.h"
#include "Buffer.h"
#include "CryptoDevice.h"
#include "CryptokiLibrary.h"
#include "DigestInfo.h"
#include "Pkcs11TestSupport.h"
#include "SecureBuffer.h"
#include "SubjectPublicKeyInfo.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>

using namespace peerkit;

// AddressSanitizer's allocator hooks; absent from builds without it.
extern "C" __attribute__((weak)) int __sanitizer_install_malloc_and_free_hooks(
    void (*allocated)(const volatile void*, size_t), void (*freed)(const volatile void*));
extern "C" __attribute__((weak)) size_t __sanitizer_get_allocated_size(const volatile void* p);

namespace {

Bytes contentOf(const Buffer& b) {
    return Bytes(b.getData(), b.getData() + b.getLength());
}

std::string sha256sum(const TempDir& dir, const Bytes& bytes) {
    writeFile(dir.file("content"), bytes);
    const std::string out = runOk({"sha256sum", dir.file("content")});
    return toHex(fromHex(out.substr(0, 64)));
}

std::string digestHex(DigestInfo* digest) {
    std::unique_ptr<DigestInfo> owned(digest);
    return owned ? toHex(owned->peekDigest(), owned->getDigestLength()) : "(none)";
}

// The data lengths of the digest and sign calls of a spy log, by call: "C_DigestUpdate 524288".
std::vector<std::string> dataCalls(const std::vector<SpyCall>& calls) {
    std::vector<std::string> out;
    for (const SpyCall& call : calls) {
        std::string entry = call.name;
        for (const std::string& line : call.lines) {
            if (line.rfind("[in] pData[ulDataLen]", 0) == 0 ||
                line.rfind("[in] pPart[ulPartLen]", 0) == 0)
                entry += " " + line.substr(line.rfind("/ ") + 2);
        }
        if (call.name.rfind("C_Digest", 0) == 0 || call.name.rfind("C_Sign", 0) == 0)
            out.push_back(entry);
    }
    return out;
}

// A device on softhsm2 behind the spy, and the log's calls since the last look.
struct SpiedDevice {
    SpiedDevice() {
        spyOn(softhsmModule, token.file("spy.log"));
        device = std::make_unique<DeviceOver>(spyModule);
        EXPECT_TRUE(device->open());
        EXPECT_EQ((*device)->selectDigestByOid("2.16.840.1.101.3.4.2.1"), 0);
    }
    std::vector<SpyCall> newCalls() {
        auto all = readSpyLog(token.file("spy.log"));
        std::vector<SpyCall> fresh(all.begin() + long(std::min(seen, all.size())), all.end());
        seen = all.size();
        return fresh;
    }
    SoftHsmToken token;
    std::unique_ptr<DeviceOver> device;
    size_t seen = 0;
};

// The calls of a multi-part digest in pieces of these lengths.
std::vector<std::string> digestPieces(std::initializer_list<size_t> lengths) {
    std::vector<std::string> out = {"C_DigestInit"};
    for (size_t n : lengths)
        out.push_back("C_DigestUpdate " + std::to_string(n));
    out.push_back("C_DigestFinal");
    return out;
}

// Up to 0x7FFFF bytes in one call, above that in pieces of 0x80000 bytes; the digests are
// sha256sum's.
TEST(SecureBufferDigests, GoInOneCallOrInPieces) {
    SpiedDevice s;
    CryptoDevice& device = **s.device;
    struct Case {
        size_t length;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {0, {"C_DigestInit", "C_Digest 0"}},
        {0x7FFFF, {"C_DigestInit", "C_Digest 524287"}},
        {0x80000, digestPieces({524288})},
        {0x80001, digestPieces({524288, 1})},
        {3000000, digestPieces({524288, 524288, 524288, 524288, 524288, 378560})},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const Bytes content = randomBytes(c.length);
        SecureBuffer b(&device, 10);
        b.append(content.data(), uint32_t(content.size()));
        s.newCalls();
        EXPECT_EQ(digestHex(b.digest()), sha256sum(dir, content)) << c.length;
        EXPECT_EQ(dataCalls(s.newCalls()), c.calls) << c.length;
    }
}

TEST(SecureBufferDigests, RangesAndPositions) {
    SpiedDevice s;
    CryptoDevice& device = **s.device;
    TempDir dir;
    const Bytes content = randomBytes(1000000);
    SecureBuffer b(&device, 16384);
    b.append(content.data(), uint32_t(content.size()));
    b.setPosition(100);
    s.newCalls();

    // The one-call rule looks at the whole length: 100 bytes of a large content go in pieces.
    EXPECT_EQ(digestHex(b.digestToPosition()),
              sha256sum(dir, Bytes(content.begin(), content.begin() + 100)));
    EXPECT_EQ(dataCalls(s.newCalls()), digestPieces({100}));
    EXPECT_EQ(digestHex(b.digestFromToPosition(10)),
              sha256sum(dir, Bytes(content.begin() + 10, content.begin() + 100)));
    EXPECT_EQ(digestHex(b.digestFrom(400000)),
              sha256sum(dir, Bytes(content.begin() + 400000, content.end())));
    EXPECT_EQ(dataCalls(s.newCalls()),
              (std::vector<std::string>{"C_DigestInit", "C_DigestUpdate 90", "C_DigestFinal",
                                        "C_DigestInit", "C_DigestUpdate 524288",
                                        "C_DigestUpdate 75712", "C_DigestFinal"}));

    // A range always in one call; pieces of a chosen size, the last one possibly empty.
    EXPECT_EQ(digestHex(b.digestRange(5, 600000)),
              sha256sum(dir, Bytes(content.begin() + 5, content.begin() + 600000)));
    EXPECT_EQ(dataCalls(s.newCalls()),
              (std::vector<std::string>{"C_DigestInit", "C_Digest 599995"}));
    EXPECT_EQ(digestHex(b.digestRangeInPieces(0, 10, 4)),
              sha256sum(dir, Bytes(content.begin(), content.begin() + 10)));
    EXPECT_EQ(dataCalls(s.newCalls()), digestPieces({4, 4, 2}));
    EXPECT_EQ(digestHex(b.digestRangeInPieces(0, 8, 4)),
              sha256sum(dir, Bytes(content.begin(), content.begin() + 8)));
    EXPECT_EQ(dataCalls(s.newCalls()), digestPieces({4, 4}));

    // Ranges outside the content, reversed ranges and empty pieces: nothing reaches the device.
    const uint32_t length = b.getLength();
    EXPECT_EQ(b.digestRange(5, 3), nullptr);
    EXPECT_EQ(b.digestRange(0, length + 1), nullptr);
    EXPECT_EQ(b.digestFrom(length + 1), nullptr);
    EXPECT_EQ(b.digestFromToPosition(101), nullptr);
    EXPECT_EQ(b.digestRangeInPieces(0, 8, 0), nullptr);
    EXPECT_EQ(b.digestRangeInPieces(9, 8, 4), nullptr);
    EXPECT_EQ(b.signFrom(length + 1), nullptr);
    b.setLength(50);
    EXPECT_EQ(b.digestToPosition(), nullptr);
    EXPECT_TRUE(s.newCalls().empty());
}

// Signatures: the one-call rule looks at the range; openssl verifies both forms.
TEST(SecureBufferSignatures, GoInOneCallOrInPieces) {
    SpiedDevice s;
    CryptoDevice& device = **s.device;
    const std::string publicKey = s.token.rsaKeyPair("Signer");
    ASSERT_EQ(device.refreshObjects(), 255);
    const unsigned char id[] = {0x01};
    ASSERT_EQ(device.selectPrivateKeyById(id, 1), 255);
    const Bytes content = randomBytes(0x80000 + 5);
    SecureBuffer b(&device, 4096);
    b.append(content.data(), uint32_t(content.size()));
    EXPECT_EQ(b.signatureEncodedLength(), 132u);

    AlgorithmIdentifier sha256WithRsa("1.2.840.113549.1.1.11");
    ASSERT_EQ(b.selectSignatureAlgorithm(&sha256WithRsa), 255);
    s.newCalls();
    std::unique_ptr<BitString> tail(b.signFrom(6));
    EXPECT_EQ(dataCalls(s.newCalls()),
              (std::vector<std::string>{"C_SignInit", "C_Sign 524287", "C_Sign 524287"}));
    std::unique_ptr<BitString> whole(b.sign());
    EXPECT_EQ(dataCalls(s.newCalls()),
              (std::vector<std::string>{"C_SignInit", "C_SignUpdate 524288", "C_SignUpdate 5",
                                        "C_SignFinal", "C_SignFinal"}));

    struct Signed {
        const BitString* signature;
        size_t from;
    };
    for (const Signed& signedPart : {Signed{tail.get(), 6}, Signed{whole.get(), 0}}) {
        ASSERT_NE(signedPart.signature, nullptr);
        writeFile(s.token.file("part"),
                  Bytes(content.begin() + long(signedPart.from), content.end()));
        writeFile(s.token.file("sig"),
                  Bytes(signedPart.signature->peekBytes(),
                        signedPart.signature->peekBytes() + signedPart.signature->getLength()));
        runOk({"openssl", "dgst", "-sha256", "-verify", publicKey, "-keyform", "DER", "-signature",
               s.token.file("sig"), s.token.file("part")});
    }
}

// ---- Encryption ---------------------------------------------------------------------------------

TEST(SecureBufferEncryption, ContentForOpensslAndFromOpenssl) {
    SoftHsmToken token;
    TempDir dir;
    auto recipient = opensslRsaPublicKey(dir, "recipient", 2048);
    const std::string tokenKey = token.rsaKeyPair("Decrypter");
    DeviceOver d(softhsmModule);
    ASSERT_TRUE(d.open());
    AlgorithmIdentifier rsa("1.2.840.113549.1.1.1");
    const Bytes secret = randomBytes(100);
    SecureBuffer b(d.device.get(), 10);
    ASSERT_EQ(b.selectKeyAlgorithm(&rsa), 255);
    b.append(secret.data(), uint32_t(secret.size()));

    CK_ULONG length = 0;
    unsigned char* encrypted = b.encryptFor(recipient.get(), &length);
    writeFile(dir.file("for-openssl"), taken(encrypted, length));
    runOk({"openssl", "pkeyutl", "-decrypt", "-inkey", dir.file("recipient.pem"), "-in",
           dir.file("for-openssl"), "-out", dir.file("opened")});
    EXPECT_EQ(readFile(dir.file("opened")), secret);

    const Bytes other = randomBytes(77);
    writeFile(dir.file("other"), other);
    runOk({"openssl", "pkeyutl", "-encrypt", "-pubin", "-keyform", "DER", "-inkey", tokenKey, "-in",
           dir.file("other"), "-out", dir.file("for-token")});
    const unsigned char id[] = {0x01};
    ASSERT_EQ(d->selectPrivateKeyById(id, 1), 255);
    const Bytes fromOpenssl = readFile(dir.file("for-token"));
    b.setPosition(20);
    ASSERT_EQ(b.decryptInto(fromOpenssl.data(), fromOpenssl.size()), 255);
    EXPECT_EQ(contentOf(b), other);
    EXPECT_EQ(b.getPosition(), 0u);

    // A ciphertext the key cannot open leaves the content as it was.
    Bytes damaged = fromOpenssl;
    damaged[10] ^= 1;
    EXPECT_EQ(b.decryptInto(damaged.data(), damaged.size()), 0);
    EXPECT_EQ(contentOf(b), other);
    EXPECT_EQ(b.decryptWithPublicKeyInfo(fromOpenssl.data(), fromOpenssl.size(), recipient.get()),
              0);
}

// With a password: the wrong one leaves the content, the right one replaces it (the forwarding
// module derives the password keys, as softhsm2 cannot).
TEST(SecureBufferEncryption, DecryptionWithPassword) {
    SoftHsmToken token;
    TempDir dir;
    runOk({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out",
           dir.file("key.pem")});
    runOk({"openssl", "pkcs8", "-topk8", "-nocrypt", "-in", dir.file("key.pem"), "-outform", "DER",
           "-out", dir.file("plain.der")});
    forwardTo(softhsmModule);
    setenv("NEXA_FORWARD_PBE", "1", 1);
    DeviceOver d(forwardModule);
    ASSERT_TRUE(d.open());
    const Bytes before = bytesOf("kept");
    const Bytes wrong = {0, 'P', 0, 'w', 0, 0};
    // A wrong password shows only in the padding it leaves, which is valid about once in 256
    // salts: such a salt yields other bytes than the key, and a new one is drawn.
    std::unique_ptr<AlgorithmIdentifier> algorithm;
    Bytes encrypted;
    for (int attempt = 0;; ++attempt) {
        ASSERT_LT(attempt, 8) << "a wrong password was never refused";
        runOk({"openssl", "pkcs8", "-topk8", "-v1", "PBE-SHA1-3DES", "-passout", "pass:pw", "-in",
               dir.file("key.pem"), "-outform", "DER", "-out", dir.file("encrypted.der")});
        const Bytes der = readFile(dir.file("encrypted.der"));
        Buffer epki;
        epki.assign(der.data(), uint32_t(der.size()));
        uint32_t n;
        ASSERT_EQ(epki.readSequenceHeader(&n), 1);
        algorithm = std::make_unique<AlgorithmIdentifier>();
        ASSERT_EQ(algorithm->decode(&epki), 1);
        unsigned char* bytes;
        ASSERT_EQ(epki.readOctetString(&bytes, &n), 1);
        encrypted = taken(bytes, n);

        SecureBuffer probe(d.device.get(), 10);
        probe.selectCipher(algorithm.get());
        probe.append(before.data(), 4);
        if (probe.decryptWithPassword(wrong.data(), unsigned(wrong.size()), encrypted.data(),
                                      encrypted.size()) == 0) {
            EXPECT_EQ(contentOf(probe), before);
            break;
        }
        EXPECT_NE(contentOf(probe), readFile(dir.file("plain.der")));
    }

    SecureBuffer b(d.device.get(), 10);
    b.selectCipher(algorithm.get());
    b.append(before.data(), 4);
    const Bytes right = {0, 'p', 0, 'w', 0, 0};
    EXPECT_EQ(b.decryptWithPassword(right.data(), unsigned(right.size()), encrypted.data(),
                                    encrypted.size()),
              255);
    EXPECT_EQ(contentOf(b), readFile(dir.file("plain.der")));

    CK_ULONG length = 0;
    unsigned char* again = b.encryptWithPassword(right.data(), unsigned(right.size()), &length);
    EXPECT_EQ(taken(again, length).size(), (contentOf(b).size() / 8 + 1) * 8);
}

// ---- Sealed files -------------------------------------------------------------------------------

// Seals by flipping every byte, standing in for a device with sealed storage.
class SealingDevice : public CryptoDevice {
public:
    SealingDevice() : CryptoDevice(nullptr) {}
    unsigned char* sealData(const unsigned char* data, CK_ULONG length,
                            CK_ULONG* outLength) override {
        return flipped(data, length, outLength);
    }
    unsigned char* unsealData(const unsigned char* data, CK_ULONG length,
                              CK_ULONG* outLength) override {
        return flipped(data, length, outLength);
    }

private:
    static unsigned char* flipped(const unsigned char* data, CK_ULONG length, CK_ULONG* outLength) {
        auto* out = new unsigned char[length];
        for (CK_ULONG i = 0; i < length; ++i)
            out[i] = data[i] ^ 0xFF;
        *outLength = length;
        return out;
    }
};

mode_t modeOf(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(SecureBufferSealing, FilesAreOwnerOnlyAndNeverFollowLinks) {
    TempDir dir;
    SealingDevice sealing;
    const Bytes content = bytesOf("sealed content");
    SecureBuffer b(&sealing, 10);
    b.append(content.data(), uint32_t(content.size()));

    // A new file and an existing readable one both end as 0600 with the sealed bytes.
    writeFile(dir.file("existing"), "a longer older content of the file");
    ::chmod(dir.file("existing").c_str(), 0644);
    for (const char* name : {"new", "existing"}) {
        ASSERT_EQ(b.saveSealed(dir.file(name).c_str()), 255) << name;
        EXPECT_EQ(modeOf(dir.file(name)), 0600u) << name;
        Bytes onDisk = readFile(dir.file(name));
        for (auto& byte : onDisk)
            byte ^= 0xFF;
        EXPECT_EQ(onDisk, content) << name;
    }

    // A symbolic link is not followed: its target stays as it was.
    writeFile(dir.file("target"), "target");
    ASSERT_EQ(::symlink(dir.file("target").c_str(), dir.file("link").c_str()), 0);
    EXPECT_EQ(b.saveSealed(dir.file("link").c_str()), 0);
    EXPECT_EQ(readFile(dir.file("target")), bytesOf("target"));

    // Loading unseals; a missing file leaves the content.
    SecureBuffer loaded(&sealing, 10);
    ASSERT_EQ(loaded.loadSealed(dir.file("new").c_str()), 255);
    EXPECT_EQ(contentOf(loaded), content);
    EXPECT_EQ(loaded.loadSealed(dir.file("missing").c_str()), 0);
    EXPECT_EQ(contentOf(loaded), content);
    Bytes sealedAgain = bytesOf("x");
    ASSERT_EQ(loaded.unsealFrom(sealedAgain.data(), 1), 255);
    EXPECT_EQ(contentOf(loaded), Bytes({'x' ^ 0xFF}));

    // A device without sealed storage: nothing is written, and a load keeps the file's bytes.
    CryptoDevice plain(nullptr);
    SecureBuffer unsealed(&plain, 10);
    unsealed.append(content.data(), uint32_t(content.size()));
    EXPECT_EQ(unsealed.saveSealed(dir.file("never").c_str()), 0);
    EXPECT_EQ(modeOf(dir.file("never")), 0u);
    CK_ULONG length = 0;
    EXPECT_EQ(unsealed.sealedCopy(&length), nullptr);
    EXPECT_EQ(length, content.size());
    EXPECT_EQ(unsealed.loadSealed(dir.file("new").c_str()), 0);
    EXPECT_EQ(contentOf(unsealed), readFile(dir.file("new")));
}

// ---- Wiping -------------------------------------------------------------------------------------

// Sixteen bytes that nothing else in the process holds.
const unsigned char marker[16] = {0x5E, 0xC2, 0xE7, 0x4B, 0x11, 0xA0, 0x9D, 0x3C,
                                  0x77, 0x08, 0xF1, 0x62, 0xB4, 0x2D, 0x8E, 0xC9};

bool watching = false;
size_t freedWithMarker = 0;

void onAllocation(const volatile void*, size_t) {}

void onFree(const volatile void* p) {
    if (!watching || !p)
        return;
    const size_t n = __sanitizer_get_allocated_size(p);
    if (memmem(const_cast<const void*>(p), n, marker, sizeof marker))
        ++freedWithMarker;
}

// Blocks freed while work runs that still hold the marker.
size_t markersFreedDuring(const std::function<void()>& work) {
    static const bool installed =
        __sanitizer_install_malloc_and_free_hooks(onAllocation, onFree) != 0;
    EXPECT_TRUE(installed);
    freedWithMarker = 0;
    watching = true;
    work();
    watching = false;
    return freedWithMarker;
}

// Hands out new arrays holding the marker, as a token hands out decrypted keys.
class PlaintextDevice : public CryptoDevice {
public:
    PlaintextDevice() : CryptoDevice(nullptr) {}
    unsigned char* decrypt(const unsigned char*, CK_ULONG* length) override {
        return plaintext(length);
    }
    unsigned char* decryptWithPassword(const unsigned char*, CK_ULONG* length, const unsigned char*,
                                       unsigned) override {
        return plaintext(length);
    }

private:
    static unsigned char* plaintext(CK_ULONG* length) {
        *length = 3 * sizeof marker;
        auto* out = new unsigned char[*length];
        for (int i = 0; i < 3; ++i)
            std::memcpy(out + i * sizeof marker, marker, sizeof marker);
        return out;
    }
};

// Decrypted content does not outlive its use in freed memory: not when it is replaced, nor when
// the buffer grows (by appends, reserve or assign) or goes, nor in the device's arrays.
TEST(SecureBufferWiping, DecryptedContentIsWipedBeforeItIsFreed) {
    if (!__sanitizer_install_malloc_and_free_hooks || !__sanitizer_get_allocated_size)
        GTEST_SKIP() << "needs AddressSanitizer's allocator hooks";

    // The check sees a plain Buffer drop the same content unwiped.
    const size_t leftByBuffer = markersFreedDuring([] {
        Buffer plain(10);
        plain.append(marker, sizeof marker);
    });
    EXPECT_GE(leftByBuffer, 1u);

    PlaintextDevice device;
    const Bytes filler = randomBytes(10000);
    const size_t left = markersFreedDuring([&] {
        SecureBuffer b(&device, 10);
        b.append(filler.data(), 100);
        const unsigned char ciphertext[8] = {1};
        EXPECT_EQ(b.decryptInto(ciphertext, 8), 255);
        EXPECT_EQ(b.getLength(), 48u);
        // Growth by blocks and by single bytes moves the content.
        b.append(filler.data(), uint32_t(filler.size()));
        for (int i = 0; i < 5000; ++i)
            b.appendByte(static_cast<unsigned char>(i));
        EXPECT_EQ(std::memcmp(b.getData(), marker, sizeof marker), 0);
        EXPECT_EQ(b.decryptWithPassword(ciphertext, 1, ciphertext, 8), 255);
        b.writeOctetString(filler.data(), 9000);
        SecureBuffer copy(b);
        copy.append(b.getData(), b.getLength());
        SecureBuffer reserved(&device, 10), assigned(&device, 10);
        EXPECT_EQ(reserved.decryptInto(ciphertext, 8), 255);
        reserved.reserve(1000);
        EXPECT_EQ(assigned.decryptInto(ciphertext, 8), 255);
        assigned.assign(filler.data(), 2000);
    });
    EXPECT_EQ(left, 0u);
}

// A decryption or sealed load over a longer content leaves none of the old content in the storage
// it reuses.
TEST(SecureBufferWiping, ReplacedContentIsWiped) {
    PlaintextDevice device;
    TempDir dir;
    writeFile(dir.file("sealed"), randomBytes(20));
    const Bytes filler = randomBytes(1000);
    const unsigned char ciphertext[8] = {1};
    const std::vector<std::pair<std::string, std::function<void(SecureBuffer&)>>> cases = {
        {"decryption", [&](SecureBuffer& b) { EXPECT_EQ(b.decryptInto(ciphertext, 8), 255); }},
        {"decryption with a password",
         [&](SecureBuffer& b) {
             EXPECT_EQ(b.decryptWithPassword(ciphertext, 1, ciphertext, 8), 255);
         }},
        // The device unseals nothing: the file's bytes stay in place of the old content.
        {"sealed load", [&](SecureBuffer& b) { b.loadSealed(dir.file("sealed").c_str()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        SecureBuffer b(&device, 10);
        b.append(filler.data(), uint32_t(filler.size()));
        const unsigned char* storage = b.getData();
        c.second(b);
        ASSERT_EQ(b.getData(), storage);
        ASSERT_LT(b.getLength(), filler.size());
        EXPECT_EQ(std::count(storage + b.getLength(), storage + filler.size(), 0),
                  long(filler.size() - b.getLength()));
    }
}

}  // namespace
