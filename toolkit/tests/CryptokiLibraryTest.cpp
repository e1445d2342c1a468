// The PKCS#11 library binding: softhsm2 loaded by path, libraries that cannot be bound, and the
// library's lifetime as pkcs11-spy logs it.
#include "CryptoDevice.h"
#include "CryptokiLibrary.h"
#include "Pkcs11TestSupport.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

using namespace peerkit;

namespace {

// Binds CryptokiLibrary to real shared objects and compares its behaviour with outside witnesses:
// pkcs11-tool's slot listing, dlerror's text and the pkcs11-spy log. The tests cover a working
// module, paths that give no function list, and the calls made between construction and
// destruction. The token is set up before the library that uses it, and each device is declared
// after its library, so that it is destroyed first.
std::string blankPadded(const unsigned char* text, size_t n) {
    std::string s(reinterpret_cast<const char*>(text), n);
    // For an all-blank field find_last_not_of gives npos, and npos + 1 wraps to 0, so the result
    // is empty.
    return s.substr(0, s.find_last_not_of(' ') + 1);
}

TEST(CryptokiLibrary, BindsSofthsmByPath) {
    SoftHsmToken token;
    CryptokiLibrary library(softhsmModule);
    ASSERT_TRUE(library.isBound());
    ASSERT_EQ(library.initialize(), CKR_OK);
    CK_INFO info{};
    ASSERT_EQ(library.getInfo(&info), CKR_OK);
    EXPECT_EQ(blankPadded(info.manufacturerID, 32), "SoftHSM");

    // pkcs11-tool sees as many slots through the same module.
    CK_ULONG count = 0;
    ASSERT_EQ(library.getSlotList(CK_FALSE, nullptr, &count), CKR_OK);
    std::string slots = token.toolResult({"--list-slots"}).output;
    size_t listed = 0;
    // The leading newline counts only lines that begin with "Slot "; a slot on the very first line
    // of output would be missed. Stepping at by one keeps find from returning the same match
    // again.
    for (size_t at = 0; (at = slots.find("\nSlot ", at)) != std::string::npos; ++at)
        ++listed;
    EXPECT_EQ(count, listed) << slots;
}

TEST(CryptokiLibrary, UnboundLibrariesAnswerNotInitializedEverywhere) {
    TempDir dir;
    writeFile(dir.file("notes.so"), "not a library\n");
    struct Case {
        std::string path;
        bool loads;  // dlopen succeeds, but there is no list to bind
    };
    const Case cases[] = {
        {dir.file("notes.so"), false},
        {dir.file("missing.so"), false},
        {"libm.so.6", true},
    };
    for (const Case& c : cases) {
        std::string expected;
        if (!c.loads) {
            // This probe fails for the same reason the constructor will, and leaves the message
            // for dlerror, which must be read at once because reading clears it. For libm.so.6
            // expected stays empty: nothing may be printed.
            EXPECT_EQ(dlopen(c.path.c_str(), RTLD_LAZY | RTLD_LOCAL), nullptr);
            expected = "\n" + std::string(dlerror()) + "\n";
        }
        testing::internal::CaptureStdout();
        auto library = std::make_unique<CryptokiLibrary>(c.path.c_str());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), expected) << c.path;
        EXPECT_FALSE(library->isBound());

        CK_INFO info;
        CK_ULONG count = 0;
        CK_SESSION_HANDLE session = 0;
        CK_C_INITIALIZE_ARGS args{};
        CK_SLOT_ID slot;
        const CK_RV results[] = {
            library->initialize(),
            library->initialize(&args),
            library->finalize(nullptr),
            library->getInfo(&info),
            library->getSlotList(CK_FALSE, nullptr, &count),
            library->openSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &session),
            library->digestInit(session, nullptr),
            library->waitForSlotEvent(0, &slot, nullptr),
        };
        for (CK_RV rv : results)
            EXPECT_EQ(rv, CKR_CRYPTOKI_NOT_INITIALIZED) << c.path;

        // A device over it has no slots and cannot open a session.
        CryptoDevice device(library.get());
        EXPECT_EQ(device.getLastRv(), CKR_CRYPTOKI_NOT_INITIALIZED);
        EXPECT_EQ(device.getSlotCount(), 0u);
        EXPECT_EQ(device.openSession(0, nullptr, 0), 0);
    }
}

// The destructor finalizes once and leaves the library loaded.
TEST(CryptokiLibrary, FinalizesOnceAndStaysLoaded) {
    SoftHsmToken token;
    spyOn(softhsmModule, token.file("spy.log"));
    {
        CryptokiLibrary library(spyModule);
        ASSERT_EQ(library.initialize(), CKR_OK);
        CryptoDevice device(&library);
        EXPECT_EQ(device.getLastRv(), CKR_OK);
    }
    // Read only after the scope has closed, as the destructor's C_Finalize is logged there.
    const auto calls = readSpyLog(token.file("spy.log"));
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(countCalls(calls, "C_Initialize"), 1u);
    EXPECT_EQ(countCalls(calls, "C_Finalize"), 1u);
    EXPECT_EQ(calls.back().name, "C_Finalize");
    // RTLD_NOLOAD gives a handle only if the module is already in memory, so this call cannot load
    // it itself. A handle adds a reference, which dlclose gives back.
    void* stillLoaded = dlopen(spyModule, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(stillLoaded, nullptr);
    if (stillLoaded)
        dlclose(stillLoaded);
}

}  // namespace
