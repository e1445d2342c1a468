// Key material is wiped before its memory is freed. The global allocation functions and
// OpenSSL's memory functions are replaced so that each block freed while a check is on can be
// looked at just before it goes back to the allocator: every byte array (new[]) and every OpenSSL
// block must then be zero. Objects (plain new) hold pointers, not material, and are not looked
// at. Built and run without sanitizers, so that nothing stands between these functions and the
// freed bytes.
#include "BigInteger.h"
#include "Buffer.h"
#include "DES2Key.h"
#include "DES3Key.h"
#include "DESKey.h"
#include "DESParameter.h"
#include "RC2Key.h"
#include "RSAPrivateKey.h"
#include "SystemRandomGenerator.h"

#include <gtest/gtest.h>

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>

namespace {

// ---- Arrays from new[] --------------------------------------------------------------------------

// Arrays allocated while a check is on: a fixed table, so that keeping it allocates nothing.
struct Block {
    void* p;
    size_t n;
};
constexpr size_t maxBlocks = 4096;
Block blocks[maxBlocks];
size_t blockCount = 0;
bool checking = false;
size_t unwiped = 0;    // blocks freed with a nonzero byte
size_t untracked = 0;  // blocks the table had no room for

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
    if (checking && array) {
        if (blockCount < maxBlocks)
            blocks[blockCount++] = {p, n};
        else
            ++untracked;
    }
    return p;
}

void release(void* p) {
    for (size_t i = 0; i < blockCount; ++i) {
        if (blocks[i].p == p) {
            if (!allZero(p, blocks[i].n))
                ++unwiped;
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

// Runs work with the check on; returns the number of blocks freed unwiped.
size_t unwipedDuring(const std::function<void()>& work) {
    blockCount = 0;
    unwiped = untracked = 0;
    checking = true;
    work();
    checking = false;
    EXPECT_EQ(untracked, 0u);
    return unwiped;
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
