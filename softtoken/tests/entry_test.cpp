// The token's entry: the function list, the one instance and when it comes into being, and the
// verification engine's cycle through the list. Each test runs in a process of its own.

#include "BigInteger.h"
#include "Buffer.h"
#include "DigestInfo.h"
#include "SHA256.h"
#include "softtoken_entry.h"
#include "token_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <thread>

using namespace nexa;
using namespace nexa::test;
using namespace peerkit;

namespace {

TEST(Entry, NullListCreatesNoInstance) {
    EXPECT_EQ(softtoken_C_GetFunctionList(nullptr), CKR_ARGUMENTS_BAD);
    // Read when the instance is made, so the setting after the refused call still counts.
    setenv("PKCS11SLOT", "/nonexistent/slot", 1);
    CK_FUNCTION_LIST_PTR list = nullptr, again = nullptr;
    ASSERT_EQ(softtoken_getFunctionList(&list), CKR_OK);
    ASSERT_EQ(softtoken_C_GetFunctionList(&again), CKR_OK);
    // The two entry names must hand out the same pointer, so a caller may use either one and still
    // reach the same token.
    EXPECT_EQ(list, again);
    CK_ULONG count = 0;
    // A null slot array asks only for the number of slots, which comes back through count.
    ASSERT_EQ(list->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 5u);
    unsetenv("PKCS11SLOT");
    // The variable is gone by now, yet the count must stay at 5, because the instance already
    // exists and is not built again.
    ASSERT_EQ(list->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 5u);
}

TEST(Entry, ListVersionOrderAndLibraryCalls) {
    CK_FUNCTION_LIST_PTR list = nullptr;
    ASSERT_EQ(softtoken_C_GetFunctionList(&list), CKR_OK);
    EXPECT_EQ(list->version.major, 2);
    EXPECT_EQ(list->version.minor, 0);
    EXPECT_EQ(list->C_GetFunctionList, &softtoken_C_GetFunctionList);
    // 68 entries after the version, none empty.
    const auto* first = &list->C_Initialize;
    const auto* last = &list->C_WaitForSlotEvent;
    // The distance runs from the start of the first entry to the start of the last, so 68 pointers
    // give 67 steps, or 536 bytes where a pointer takes 8.
    EXPECT_EQ(reinterpret_cast<const char*>(last) - reinterpret_cast<const char*>(first),
              67 * sizeof(void*));
    // The walk treats the entries as one array of pointers, which holds only while they lie side
    // by side without padding; the size check above backs this up.
    for (const auto* p = reinterpret_cast<void* const*>(first);
         p <= reinterpret_cast<void* const*>(last); ++p)
        EXPECT_NE(*p, nullptr);

    CK_C_INITIALIZE_ARGS args{nullptr, nullptr, nullptr, nullptr, CKF_OS_LOCKING_OK, nullptr};
    EXPECT_EQ(list->C_Initialize(&args), CKR_OK);
    // A second C_Initialize without a C_Finalize between them is accepted here, not answered with
    // an already-initialized error.
    EXPECT_EQ(list->C_Initialize(nullptr), CKR_OK);
    // pReserved has to be null, so any other address will do to provoke the refusal.
    args.pReserved = &args;
    EXPECT_EQ(list->C_Initialize(&args), CKR_ARGUMENTS_BAD);
    CK_SESSION_HANDLE h = 0;
    // Opened before C_Finalize so that the same handle can be tried again after it.
    ASSERT_EQ(list->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
    EXPECT_EQ(list->C_Finalize(&h), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(list->C_Finalize(nullptr), CKR_OK);
    // Nothing is torn down by C_Finalize.
    CK_SESSION_INFO info;
    EXPECT_EQ(list->C_GetSessionInfo(h, &info), CKR_OK);
    EXPECT_EQ(list->C_CloseSession(h), CKR_OK);
}

// Callers on several threads are served one at a time.
TEST(Entry, ThreadsShareTheTokenSafely) {
    CK_FUNCTION_LIST_PTR list = nullptr;
    ASSERT_EQ(softtoken_C_GetFunctionList(&list), CKR_OK);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([list] {
            // Each thread opens its own session, since a digest in progress belongs to its session
            // and a shared one would mix up the C_DigestInit and C_Digest pairs.
            CK_SESSION_HANDLE h = 0;
            ASSERT_EQ(list->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
            CK_MECHANISM sha256{CKM_SHA256, nullptr, 0};
            unsigned char data[1000] = {}, out[32];
            for (int i = 0; i < 200; ++i) {
                // The length is both input and output: it goes in as the room in out and comes
                // back as the bytes written, so it is set again on each pass.
                CK_ULONG n = 32;
                ASSERT_EQ(list->C_DigestInit(h, &sha256), CKR_OK);
                ASSERT_EQ(list->C_Digest(h, data, sizeof data, out, &n), CKR_OK);
            }
            EXPECT_EQ(list->C_CloseSession(h), CKR_OK);
        });
    // Every thread must be joined before the vector goes, as destroying a joinable std::thread
    // ends the process.
    for (auto& t : threads)
        t.join();
}

// What the verification engine does for every signature: a temporary public key of nine
// attributes in slot 0, a PKCS#1 DigestInfo checked with NULL parameters and then without, and
// the key destroyed.
TEST(Entry, EngineVerificationCycleLeavesNothingBehind) {
    CK_FUNCTION_LIST_PTR p11 = nullptr;
    ASSERT_EQ(softtoken_C_GetFunctionList(&p11), CKR_OK);
    CK_SESSION_HANDLE h = 0;
    ASSERT_EQ(p11->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);

    RSAPrivateKey& key = sharedKey(256);
    Bytes modulus = paddedBytes(key.getModulus()), exponent = paddedBytes(key.getPublicExponent());
    unsigned char message[] = "signed attributes";
    SHA256 sha;
    // The clone is taken while the parameters are still present, so the change below affects only
    // withoutNull and the digest stays the same in both.
    std::unique_ptr<DigestInfo> withNull(sha.digest(message, sizeof message)),
        withoutNull(withNull->clone());
    withoutNull->setParametersPresent(0);
    auto der = [](const DigestInfo& d) {
        Buffer b(4096);
        d.encode(&b);
        return Bytes(b.getData(), b.getData() + b.getLength());
    };
    // Two signers: one wrote the NULL parameters, the other left them out.
    taRSA engine;
    Bytes signatures[2];
    for (int i = 0; i < 2; ++i) {
        Bytes info = der(i == 0 ? *withNull : *withoutNull);
        // n enters as the length of the DigestInfo and is then read as the length of the
        // signature.
        unsigned long n = info.size();
        std::unique_ptr<unsigned char[]> s(engine.encrypt(info.data(), &n, &key));
        signatures[i].assign(s.get(), s.get() + n);
    }
    Bytes encodedWith = der(*withNull), encodedWithout = der(*withoutNull);

    CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
    CK_KEY_TYPE rsa = CKK_RSA;
    // The attributes point at the variables above rather than holding copies, so cls, rsa, modulus
    // and exponent must live as long as the loop uses t.
    CK_ATTRIBUTE t[9] = {attr(CKA_CLASS, cls),
                         attr(CKA_KEY_TYPE, rsa),
                         attr(CKA_TOKEN, no),
                         bytesAttr(CKA_PUBLIC_EXPONENT, exponent),
                         bytesAttr(CKA_MODULUS, modulus),
                         attr(CKA_PRIVATE, yes),
                         attr(CKA_ENCRYPT, no),
                         attr(CKA_VERIFY, yes),
                         attr(CKA_MODIFIABLE, yes)};
    // CKM_RSA_PKCS does no hashing, so C_Verify is handed the whole encoded DigestInfo and not the
    // message.
    CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0};
    for (int round = 0; round < 10000; ++round) {
        // Even rounds take the signature with NULL parameters and pass at the first try; odd
        // rounds take the other and need both tries, which makes 15000 verifications over 10000
        // rounds.
        Bytes& signature = signatures[round % 2];
        CK_OBJECT_HANDLE k = 0;
        ASSERT_EQ(p11->C_CreateObject(h, t, 9, &k), CKR_OK);
        ASSERT_EQ(p11->C_VerifyInit(h, &pkcs, k), CKR_OK);
        CK_RV first = p11->C_Verify(h, encodedWith.data(), encodedWith.size(), signature.data(),
                                    signature.size());
        if (round % 2 == 0) {
            ASSERT_EQ(first, CKR_OK);
        } else {
            ASSERT_EQ(first, CKR_SIGNATURE_INVALID);
            // C_Verify ends the operation even when the signature does not match, so the second
            // try needs its own C_VerifyInit.
            ASSERT_EQ(p11->C_VerifyInit(h, &pkcs, k), CKR_OK);
            ASSERT_EQ(p11->C_Verify(h, encodedWithout.data(), encodedWithout.size(),
                                    signature.data(), signature.size()),
                      CKR_OK);
        }
        ASSERT_EQ(p11->C_DestroyObject(h, k), CKR_OK);
    }
    CK_OBJECT_HANDLE found[40];
    // Starts at 1 so that a search which never writes the count cannot pass for an empty result.
    CK_ULONG count = 1;
    // An empty template filters on nothing, so a leftover key is not missed for want of a matching
    // attribute.
    ASSERT_EQ(p11->C_FindObjectsInit(h, nullptr, 0), CKR_OK);
    ASSERT_EQ(p11->C_FindObjects(h, found, 40, &count), CKR_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(p11->C_CloseSession(h), CKR_OK);
}

}  // namespace
