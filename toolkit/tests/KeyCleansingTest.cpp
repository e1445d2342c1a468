// Key material is wiped before its memory is freed. The global allocation functions and
// OpenSSL's memory functions are replaced so that each block freed while a check is on can be
// looked at just before it goes back to the allocator: every byte array (new[]) and every OpenSSL
// block must then be zero. Objects (plain new) mostly hold pointers, not material: they are looked
// at only where nothing but secrets is allocated, or searched for a known secret. Built and run
// without sanitizers, so that nothing stands between these functions and the freed bytes.
#include "BigInteger.h"
#include "Buffer.h"
#include "DES2Key.h"
#include "DES3Key.h"
#include "DESKey.h"
#include "DESParameter.h"
#include "RC2Key.h"
#include "RSAPrivateKey.h"
#include "SystemRandomGenerator.h"
#include "pkcs11/core/gui_plugin.h"
#include "softtoken/SecretBytes.h"
#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

#include <openssl/crypto.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>

namespace {

// ---- Blocks from new and new[] ------------------------------------------------------------------

// Blocks allocated while a check is on: a fixed table, so that keeping it allocates nothing.
struct Block {
    void* p;
    size_t n;
    bool array;
};
constexpr size_t maxBlocks = 4096;
Block blocks[maxBlocks];
size_t blockCount = 0;
bool checking = false;
bool everyBlock = false;  // objects are looked at as well as arrays
size_t unwiped = 0;       // blocks freed with a nonzero byte
size_t untracked = 0;     // blocks the table had no room for
const void* secret = nullptr;
size_t secretLength = 0;
size_t holdingSecret = 0;  // blocks of any kind freed holding the secret

bool allZero(const void* p, size_t n) {
    const auto* bytes = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i)
        if (bytes[i])
            return false;
    return true;
}

void* allocate(size_t n, bool array) {
    void* p = std::malloc(n ? n : 1);
    if (!p)
        throw std::bad_alloc();
    if (checking) {
        // A fresh block starts zero, so that a nonzero byte in it was written while it lived.
        std::memset(p, 0, n);
        if (blockCount < maxBlocks)
            blocks[blockCount++] = {p, n, array};
        else
            ++untracked;
    }
    return p;
}

void release(void* p) {
    for (size_t i = 0; i < blockCount; ++i) {
        if (blocks[i].p == p) {
            if ((blocks[i].array || everyBlock) && !allZero(p, blocks[i].n))
                ++unwiped;
            if (secretLength && memmem(p, blocks[i].n, secret, secretLength))
                ++holdingSecret;
            blocks[i] = blocks[--blockCount];
            break;
        }
    }
    std::free(p);
}

// ---- Blocks from OpenSSL ------------------------------------------------------------------------

// Each OpenSSL block carries its size in front of it.
constexpr size_t header = 16;
bool checkingOpenssl = false;
size_t opensslFreed = 0;
size_t opensslUnwiped = 0;

void* opensslMalloc(size_t n, const char*, int) {
    auto* p = static_cast<unsigned char*>(std::malloc(n + header));
    if (!p)
        return nullptr;
    std::memcpy(p, &n, sizeof n);
    return p + header;
}

void opensslFree(void* p, const char*, int) {
    if (!p)
        return;
    auto* base = static_cast<unsigned char*>(p) - header;
    size_t n;
    std::memcpy(&n, base, sizeof n);
    if (checkingOpenssl) {
        ++opensslFreed;
        if (!allZero(p, n))
            ++opensslUnwiped;
    }
    std::free(base);
}

void* opensslRealloc(void* p, size_t n, const char* file, int line) {
    void* fresh = opensslMalloc(n, file, line);
    if (fresh && p) {
        size_t old;
        std::memcpy(&old, static_cast<unsigned char*>(p) - header, sizeof old);
        std::memcpy(fresh, p, std::min(old, n));
        opensslFree(p, file, line);
    }
    return fresh;
}

const int opensslHooked = CRYPTO_set_mem_functions(opensslMalloc, opensslRealloc, opensslFree);

enum class Watch { arrays, everyBlock };

// Runs work with the check on; returns the number of blocks freed unwiped: arrays, or every block
// where work allocates nothing but secrets.
size_t unwipedDuring(const std::function<void()>& work, Watch watch = Watch::arrays) {
    blockCount = 0;
    unwiped = untracked = holdingSecret = 0;
    everyBlock = watch == Watch::everyBlock;
    checking = true;
    work();
    checking = false;
    EXPECT_EQ(untracked, 0u);
    return unwiped;
}

// Runs work with the check on; returns the number of blocks of any kind freed holding the text.
size_t freedHoldingDuring(const std::string& text, const std::function<void()>& work) {
    secret = text.data();
    secretLength = text.size();
    unwipedDuring(work);
    secretLength = 0;
    return holdingSecret;
}

const unsigned char keyBytes[24] = {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1,
                                    0x0E, 0x1F, 0x2C, 0x3D, 0x4A, 0x5B, 0x68, 0x79,
                                    0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01};
const unsigned char ivBytes[8] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};

}  // namespace

void* operator new(size_t n) {
    return allocate(n, false);
}
void* operator new[](size_t n) {
    return allocate(n, true);
}
void operator delete(void* p) noexcept {
    release(p);
}
void operator delete[](void* p) noexcept {
    release(p);
}
void operator delete(void* p, size_t) noexcept {
    release(p);
}
void operator delete[](void* p, size_t) noexcept {
    release(p);
}

// The check itself notices a block freed with its content.
TEST(KeyCleansing, CheckSeesUnwipedBlocks) {
    EXPECT_EQ(unwipedDuring([] {
                  auto* secret = new unsigned char[8];
                  std::memcpy(secret, keyBytes, 8);
                  delete[] secret;
              }),
              1u);
    EXPECT_EQ(unwipedDuring([] { delete[] new unsigned char[8](); }), 0u);
    EXPECT_EQ(freedHoldingDuring("needle", [] { std::string(100, 'x').append("needle"); }), 1u);
}

TEST(KeyCleansing, DesKeysAreWipedWhenFreedOrReplaced) {
    SystemRandomGenerator random;
    std::vector<std::pair<std::string, std::function<void()>>> cases = {
        {"DESKey", [] { DESKey key(keyBytes, ivBytes); }},
        {"DES2Key", [] { DES2Key key(keyBytes, ivBytes); }},
        {"DES3Key without IV", [] { DES3Key key(keyBytes); }},
        {"generated",
         [&random] {
             DES3Key key;
             key.generate(&random);
             key.generate(&random);
         }},
        {"clone",
         [] {
             DES3Key key(keyBytes, ivBytes);
             delete key.clone();
         }},
    };
    for (const auto& c : cases)
        EXPECT_EQ(unwipedDuring(c.second), 0u) << c.first;

    // Decoding into a key replaces its parts; the buffers holding the DER are not the key's.
    DES3Key source(keyBytes, ivBytes);
    Buffer der;
    source.encode(&der);
    EXPECT_EQ(unwipedDuring([&der] {
                  DES3Key key(keyBytes, ivBytes);
                  der.setPosition(0);
                  EXPECT_EQ(key.decode(&der), 1);
              }),
              0u);
}

TEST(KeyCleansing, Rc2KeysAndParametersAreWiped) {
    SystemRandomGenerator random;
    EXPECT_EQ(unwipedDuring([&random] {
                  RC2Key key;
                  key.setKey(keyBytes, 16);
                  key.setIv(ivBytes);
                  key.setKey(keyBytes, 5);
                  key.setIv(ivBytes);
                  delete key.clone();
                  key.generate(&random, 16);
                  key.setKey(nullptr, 0);
                  key.generate(&random, 16);
              }),
              0u);
    EXPECT_EQ(unwipedDuring([] {
                  DESParameter iv;
                  iv.setIv8(ivBytes);
                  iv.setIv8(ivBytes);
              }),
              0u);
}

// The BIGNUMs of an RSA key are wiped by OpenSSL before they are freed.
TEST(KeyCleansing, RsaKeyIntegersAreWiped) {
    ASSERT_EQ(opensslHooked, 1) << "OpenSSL allocated memory before the test could watch it";
    SystemRandomGenerator random;
    auto key = std::make_unique<RSAPrivateKey>();
    ASSERT_EQ(key->generate(64, &random), 255);
    opensslFreed = opensslUnwiped = 0;
    checkingOpenssl = true;
    key.reset();
    checkingOpenssl = false;
    EXPECT_GE(opensslFreed, 16u);
    EXPECT_EQ(opensslUnwiped, 0u);
}

// ---- Buffers holding keys -----------------------------------------------------------------------

namespace {

// Compared without allocating, so that a check sees only the buffer's blocks.
bool holds(const Buffer& b, const std::vector<unsigned char>& bytes) {
    return b.getLength() == bytes.size() &&
           std::memcmp(b.getData(), bytes.data(), bytes.size()) == 0;
}

std::vector<unsigned char> written(const std::function<void(Buffer&)>& write) {
    Buffer b;
    write(b);
    return std::vector<unsigned char>(b.getData(), b.getData() + b.getLength());
}

}  // namespace

// A buffer a key is written to or read from wipes the storage it lets go of as it grows and when
// it goes.
TEST(KeyCleansing, BuffersOfKeysAreWipedWhenTheyGrowOrGo) {
    SystemRandomGenerator random;
    RSAPrivateKey rsa;
    ASSERT_EQ(rsa.generate(64, &random), 255);
    const DES3Key des(keyBytes, ivBytes);
    const std::vector<unsigned char> filler(10000, 0x5A);
    struct Form {
        const char* what;
        std::function<void(Buffer&)> write;
        std::function<int(Buffer&)> read;
    };
    const std::vector<Form> forms = {
        {"RSA private key", [&](Buffer& b) { rsa.encode(&b); },
         [](Buffer& b) { return int(RSAPrivateKey().decode(&b)); }},
        {"RSA key contents", [&](Buffer& b) { rsa.encodeContents(&b); },
         [](Buffer& b) { return int(RSAPrivateKey().decodeContents(&b)); }},
        {"DES3 key", [&](Buffer& b) { des.encode(&b); },
         [](Buffer& b) { return int(DES3Key().decode(&b)); }},
    };
    for (const auto& f : forms) {
        SCOPED_TRACE(f.what);
        // Written into a small buffer, which grows as the key goes in.
        EXPECT_EQ(unwipedDuring([&] {
                      Buffer b(4);
                      f.write(b);
                  }),
                  0u);
        // Read from a buffer that then grows.
        const std::vector<unsigned char> der = written(f.write);
        EXPECT_EQ(unwipedDuring([&] {
                      Buffer b;
                      b.assign(der.data(), uint32_t(der.size()));
                      EXPECT_EQ(f.read(b), 1);
                      b.append(filler.data(), uint32_t(filler.size()));
                  }),
                  0u);
    }
}

// Every way a secret buffer lets storage go: growth, scratch copies, file and PEM staging. The
// buffer itself is the only thing that allocates, so every block it frees is looked at.
TEST(KeyCleansing, SecretBuffersWipeEveryStorageTheyLetGo) {
    SystemRandomGenerator random;
    RSAPrivateKey rsa;
    ASSERT_EQ(rsa.generate(64, &random), 255);
    const std::vector<unsigned char> der = written([&](Buffer& b) { rsa.encode(&b); });
    std::vector<unsigned char> repeated;
    for (int i = 0; i < 40; ++i)
        repeated.insert(repeated.end(), der.begin(), der.end());
    peerkit::TempDir dir;
    const std::string pemPath = dir / "key.pem";
    {
        Buffer b;
        b.assign(der.data(), uint32_t(der.size()));
        ASSERT_EQ(b.savePemFile(pemPath.c_str(), "RSA PRIVATE KEY"), 255);
    }

    const std::vector<std::pair<std::string, std::function<void(Buffer&)>>> cases = {
        {"destroyed", [](Buffer&) {}},
        {"appended to", [&](Buffer& b) { b.append(repeated.data(), uint32_t(repeated.size())); }},
        {"appended to byte by byte",
         [](Buffer& b) {
             for (int i = 0; i < 5000; ++i)
                 b.appendByte(static_cast<unsigned char>(i));
         }},
        {"reserved", [](Buffer& b) { b.reserve(4 * b.getCapacity()); }},
        {"assigned", [&](Buffer& b) { b.assign(repeated.data(), uint32_t(repeated.size())); }},
        {"appended to from itself", [](Buffer& b) { b.append(b.getData(), b.getLength()); }},
        {"assigned from itself", [](Buffer& b) { b.assign(b.getData() + 1, b.getLength() - 1); }},
        {"copied",
         [](Buffer& b) {
             Buffer copy(b);
             copy.append(b.getData(), b.getLength());
         }},
        {"refilled from a pipe",
         [&](Buffer& b) {
             int fds[2];
             ASSERT_EQ(pipe(fds), 0);
             ASSERT_EQ(write(fds[1], repeated.data(), repeated.size()), ssize_t(repeated.size()));
             close(fds[1]);
             EXPECT_EQ(b.readFd(fds[0]), 255);
             close(fds[0]);
             EXPECT_TRUE(holds(b, repeated));
         }},
        {"written as PEM",
         [](Buffer& b) {
             const int fd = open("/dev/null", O_WRONLY);
             EXPECT_EQ(b.writePemFd(fd, "RSA PRIVATE KEY"), 255);
             close(fd);
         }},
        {"read from PEM",
         [&](Buffer& b) {
             EXPECT_EQ(b.loadPemFile(pemPath.c_str(), nullptr), 255);
             EXPECT_TRUE(holds(b, der));
         }},
        {"read from PEM byte by byte",
         [&](Buffer& b) {
             EXPECT_EQ(b.loadPemFileBytewise(pemPath.c_str(), nullptr), 255);
             EXPECT_TRUE(holds(b, der));
         }},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(unwipedDuring(
                      [&] {
                          Buffer b(16);
                          b.markSecret();
                          b.append(der.data(), uint32_t(der.size()));
                          c.second(b);
                      },
                      Watch::everyBlock),
                  0u)
            << c.first;
    }

    // The same buffer unmarked leaves its storage as it stands: the check can fail.
    EXPECT_GE(unwipedDuring(
                  [&] {
                      Buffer b(16);
                      b.append(der.data(), uint32_t(der.size()));
                  },
                  Watch::everyBlock),
              1u);
}

// Storage kept aside while caller memory is read in place holds no secret either.
TEST(KeyCleansing, SecretBufferWipesTheStorageItSetsAside) {
    const std::vector<unsigned char> callers(100, 0x33);
    Buffer b;
    b.markSecret();
    b.append(keyBytes, sizeof keyBytes);
    const unsigned char* own = b.getData();
    b.attach(callers.data(), uint32_t(callers.size()));
    EXPECT_TRUE(allZero(own, sizeof keyBytes));
}

TEST(KeyCleansing, SecretBytesAreWipedWhenTheyGrowOrGo) {
    EXPECT_EQ(unwipedDuring(
                  [] {
                      nexa::SecretBytes bytes;
                      for (unsigned char b : keyBytes)
                          bytes.push_back(b);
                      bytes.insert(bytes.end(), keyBytes, keyBytes + sizeof keyBytes);
                      bytes.resize(8);
                      bytes.shrink_to_fit();
                  },
                  Watch::everyBlock),
              0u);
}

// The PIN dialog helper's answer passes through its read buffer and the words it is cut into;
// none of them is freed holding a PIN, also when a word does not fit.
TEST(KeyCleansing, PinDialogAnswersAreWiped) {
    peerkit::TempDir dir;
    ASSERT_EQ(setenv("PIN_STUB_DIR", dir.path().c_str(), 1), 0);
    ASSERT_LT(std::strlen(NEXA_PIN_STUB), sizeof szModulePath);
    std::strcpy(szModulePath, NEXA_PIN_STUB);
    // Both words carry the text that is looked for.
    const std::string shared = "7302958164", oldPin = "old" + shared, newPin = "new" + shared;
    struct Case {
        const char* what;
        int kind;
        std::string answer;
        int result;
    };
    const std::vector<Case> cases = {
        {"getpin", 1, "1\n" + newPin + "\n", 1},
        {"changepin", 4, "1 " + oldPin + " " + newPin, 1},
        {"second word too long", 4, "1 " + oldPin + " " + newPin + std::string(200, '9'), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        peerkit::writeFile(dir / "answer", c.answer);
        char answer1[128] = {}, answer2[128] = {};
        int flag = 7;
        int result = -1;
        EXPECT_EQ(freedHoldingDuring(shared,
                                     [&] {
                                         result = gui_Request(c.kind, answer1, sizeof answer1,
                                                              answer2, sizeof answer2, &flag);
                                     }),
                  0u);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(answer1, result == 1 ? newPin : "");
    }
    unsetenv("PIN_STUB_DIR");
}
