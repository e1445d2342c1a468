// The default binding takes the built-in software token's entry, softtoken_getFunctionList, and
// nothing else. This program provides that entry itself, standing in for the token with softhsm2
// initialised beforehand, as the built-in token needs no C_Initialize from its users.
#include "CryptoDevice.h"
#include "CryptokiLibrary.h"
#include "DigestInfo.h"
#include "Pkcs11TestSupport.h"

#include <gtest/gtest.h>

#include <memory>

using namespace peerkit;

namespace {

int entryCalls = 0;
CK_FUNCTION_LIST_PTR softhsm = nullptr;
// softhsm2's list, with C_Initialize recording what it is given.
CK_FUNCTION_LIST recorded;
bool initializeArgsSeen = false;
CK_C_INITIALIZE_ARGS initializeArgs;

int finalizeCalls = 0;
CK_VOID_PTR finalizeArgument = &finalizeCalls;

CK_RV recordFinalize(CK_VOID_PTR reserved) {
    ++finalizeCalls;
    finalizeArgument = reserved;
    return softhsm->C_Finalize(reserved);
}

CK_RV recordInitialize(CK_VOID_PTR args) {
    initializeArgsSeen = args != nullptr;
    if (args)
        initializeArgs = *static_cast<CK_C_INITIALIZE_ARGS*>(args);
    return softhsm->C_Initialize(args);
}

}  // namespace

extern "C" CK_RV softtoken_getFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    ++entryCalls;
    return bindStandIn(list, &softhsm, recorded, [](CK_FUNCTION_LIST& standIn) {
        standIn.C_Initialize = recordInitialize;
        standIn.C_Finalize = recordFinalize;
    });
}

namespace {

// Sessions and digests work without initialize() from the owner; the destructor finalizes once
// with a null argument.
TEST(CryptokiLibrary, DefaultBindingIsTheSoftwareTokenEntry) {
    SoftHsmToken token;
    {
        CryptokiLibrary library;
        EXPECT_EQ(entryCalls, 1);
        ASSERT_TRUE(library.isBound());

        CryptoDevice device(&library);
        ASSERT_EQ(device.getLastRv(), CKR_OK);
        ASSERT_EQ(device.openSession(0, reinterpret_cast<const CK_UTF8CHAR*>(userPin), 4), 255);
        ASSERT_EQ(device.selectDigestByOid("1.3.14.3.2.26"), 0);
        std::unique_ptr<DigestInfo> digest(
            device.digest(reinterpret_cast<const unsigned char*>("abc"), 3));
        ASSERT_NE(digest, nullptr);
        EXPECT_EQ(toHex(digest->peekDigest(), digest->getDigestLength()),
                  toHex(fromHex("a9993e364706816aba3e25717850c26c9cd0d89d")));
        EXPECT_EQ(finalizeCalls, 0);
    }
    EXPECT_EQ(finalizeCalls, 1);
    EXPECT_EQ(finalizeArgument, nullptr);
}

// initialize() gives no mutex callbacks, CKF_OS_LOCKING_OK and no reserved pointer.
TEST(CryptokiLibrary, InitializesWithOsLocking) {
    SoftHsmToken token;
    CryptokiLibrary library;
    EXPECT_EQ(library.initialize(), CKR_CRYPTOKI_ALREADY_INITIALIZED);
    ASSERT_TRUE(initializeArgsSeen);
    EXPECT_EQ(initializeArgs.CreateMutex, nullptr);
    EXPECT_EQ(initializeArgs.DestroyMutex, nullptr);
    EXPECT_EQ(initializeArgs.LockMutex, nullptr);
    EXPECT_EQ(initializeArgs.UnlockMutex, nullptr);
    EXPECT_EQ(initializeArgs.flags, CKF_OS_LOCKING_OK);
    EXPECT_EQ(initializeArgs.pReserved, nullptr);
}

}  // namespace
