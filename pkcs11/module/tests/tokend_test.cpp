// The token-daemon interface as a daemon uses it: a copy of libnexapki.so loaded by path, the table
// from C_GetTInterface used in place, over the stand-in "tokend" of tokend_fake.lua (TOKEND_LUA),
// whose answers each test changes with a little Lua and whose record of calls the test reads.
#include "module_copy.h"
#include "pkcs11/module/tokend_interface.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

// The definition is C code that divides the size of TC_INTERFACE by the size of one function
// pointer. C linkage keeps the name unmangled, so that the C++ test links against it.
extern "C" size_t TokendInterfaceEntriesFromC(void);

namespace {

const std::string kFake = NEXA_SOURCE_DIR "/pkcs11/module/tests/tokend_fake.lua";
// Sixteen '0' characters, not NUL bytes: the text a failed start must leave in the serial buffer,
// as opposed to the NUL padding after a short serial.
const std::string kZeros = "0000000000000000";

// Gives each test its own module copy, record file and environment. Scripts and programs are set
// through withScript() and withProgram() before a handle is started. Handles opened by start() are
// tracked in open_, so a test that stops early still gets them finalised.
class TokenDaemonInterface : public ::testing::Test {
protected:
    // The getter is looked up in this test's module copy, so tc points into that copy and is
    // usable only while module lives. A fatal assertion here keeps the test body from running with
    // a null table.
    void SetUp() override {
        auto get = reinterpret_cast<uint32_t (*)(TC_INTERFACE**)>(module.symbol("C_GetTInterface"));
        ASSERT_EQ(get(&tc), TC_OK);
        ASSERT_NE(tc, nullptr);
    }
    // Runs before the members are destroyed, so the library is still loaded and the environment
    // still set. It sees only the handles that finalize() has not already taken out of open_.
    void TearDown() override {
        for (TC_HANDLE handle : open_)
            tc->TC_Finalize(handle);
    }

    // Affects handles started afterwards, so call it before start(). On a second call emplace
    // destroys the previous setting before it makes the new one, which lets a loop change the
    // script for each case.
    void withScript(const std::string& text) { script_.emplace("TOKEND_TEST_SCRIPT", text); }
    void withProgram(const std::string& path) { program_.emplace("TOKEND_LUA", path); }

    // A handle over the fake, finalised at the end of the test.
    TC_HANDLE start(const char* reader = "") {
        TC_HANDLE handle = nullptr;
        char serial[TC_SERIAL_SIZE];
        // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void.
        // After a failed start the caller gets whatever handle was written, normally null, and
        // only a non-null one is tracked.
        EXPECT_EQ(tc->TC_Initialize(reader, &handle, serial), TC_OK);
        if (handle)
            open_.push_back(handle);
        // Drops the records of the start itself, so that a test compares only the calls it makes
        // afterwards.
        takeRecords();
        return handle;
    }
    // The handle leaves open_ before the call, so TearDown cannot finalise it a second time. A
    // handle that a test obtained directly from TC_Initialize is accepted too: the erase then
    // removes nothing.
    void finalize(TC_HANDLE handle) {
        std::erase(open_, handle);
        EXPECT_EQ(tc->TC_Finalize(handle), TC_OK);
    }

    // Hands out each recorded line once: after a call that returned "initialize nil" and
    // "getserial", the next one returns only "finalize".
    std::vector<std::string> takeRecords() { return TakeLines(record_); }

    // Declared first because record_ is built from module.folder(). Members are destroyed in
    // reverse order, so the environment settings go before the module does.
    ModuleCopy module;
    TC_INTERFACE* tc = nullptr;

private:
    // Must stay after module and before recordEnv_, since initialisation follows the order of
    // declaration and each of the three uses the one before it.
    std::filesystem::path record_ = module.folder() / "tokend-record.txt";
    ScopedEnv recordEnv_{"TOKEND_TEST_RECORD", record_.string()};
    // An optional built in place, so that the fake is the default and withProgram() can still
    // replace the setting during a test.
    std::optional<ScopedEnv> program_{std::in_place, "TOKEND_LUA", kFake};
    std::optional<ScopedEnv> script_;
    // Handles opened by start() and not yet passed to finalize(), in the order they were opened.
    std::vector<TC_HANDLE> open_;
};

// A null pointer becomes the empty string. The explicit length keeps zero bytes inside the data:
// the exponent 1, 0, 1 stays three bytes instead of ending after the first.
std::string bytes(const unsigned char* data, uint32_t length) {
    return data ? std::string(reinterpret_cast<const char*>(data), length) : std::string();
}

TEST_F(TokenDaemonInterface, TableIsHandedOutInPlaceAndOnlyThroughTheGetter) {
    auto get = reinterpret_cast<uint32_t (*)(TC_INTERFACE**)>(module.symbol("C_GetTInterface"));
    TC_INTERFACE* again = nullptr;
    EXPECT_EQ(get(&again), TC_OK);
    // The same address on each call shows that the table is shared and not built anew for a
    // caller.
    EXPECT_EQ(again, tc);
    EXPECT_EQ(get(nullptr), TC_FAILURE);
    // Eight pointers, as many as the different calls these tests make through tc. A ninth entry or
    // added padding would change the quotient.
    EXPECT_EQ(TokendInterfaceEntriesFromC(), 8u);
    // The calls are reachable through the table alone. A lookup of one of these names has to fail,
    // and symbol() reports that by throwing.
    for (const char* hidden :
         {"TC_Initialize", "TC_Sign", "tokend_call_global_fn", "tokend_lua_new"})
        EXPECT_THROW(module.symbol(hidden), std::runtime_error) << hidden;
    for (const char* exported : {"T_NCtx", "T_FCtx", "T_ECtx", "T_OLCtx", "g_tokend_mutex",
                                 "init_tokend_mutex", "close_tokend_mutex"})
        EXPECT_NO_THROW(module.symbol(exported)) << exported;

    auto init = reinterpret_cast<int (*)()>(module.symbol("init_tokend_mutex"));
    auto close = reinterpret_cast<int (*)()>(module.symbol("close_tokend_mutex"));
    // A reference to the library's own variable, so the checks below see the value change: set by
    // init(), null after close(). The second close() finds nothing to close and answers -1.
    auto& mutex = module.variable<void*>("g_tokend_mutex");
    EXPECT_EQ(init(), 0);
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(close(), 0);
    EXPECT_EQ(mutex, nullptr);
    EXPECT_EQ(close(), -1);
}

// The whole buffer of 17 bytes is compared, terminator included. A serial of 20 letters keeps the
// first 16 and one NUL, one of 8 digits is followed by 9 NULs, and an empty one gives 17 NULs.
TEST_F(TokenDaemonInterface, SerialKeepsAtMostSixteenCharactersAndZerosTheRest) {
    const struct {
        std::string serial;
        std::string expected;
    } cases[] = {
        {"ABCDEFGHIJKLMNOPQRST", std::string("ABCDEFGHIJKLMNOP") + '\0'},
        {"12345678", "12345678" + std::string(9, '\0')},
        {"", std::string(17, '\0')},
    };
    for (const auto& c : cases) {
        withScript("fake.serial = '" + c.serial + "'");
        TC_HANDLE handle = nullptr;
        char serial[TC_SERIAL_SIZE];
        // Filled with 'x' so that a byte the call does not write shows up in the comparison.
        memset(serial, 'x', sizeof serial);
        ASSERT_EQ(tc->TC_Initialize(nullptr, &handle, serial), TC_OK) << c.serial;
        EXPECT_EQ(std::string(serial, sizeof serial), c.expected);
        // A null reader reaches the program as nil, and the serial is asked for only after
        // initialize.
        EXPECT_EQ(takeRecords(), (std::vector<std::string>{"initialize nil", "getserial"}));
        finalize(handle);
        EXPECT_EQ(takeRecords(), std::vector<std::string>{"finalize"});
    }
    // A reader name instead of null or the empty string must start as well; the check is inside
    // start().
    start("Virtual PCD 00 01");
}

TEST_F(TokenDaemonInterface, FailedStartLeavesNoHandleAndTheZeroSerial) {
    const std::string syntaxError = (module.folder() / "broken.lua").string();
    peerkit::writeFile(syntaxError, "tokend = (");
    const std::string noTokend = (module.folder() / "plain.lua").string();
    peerkit::writeFile(noTokend, "x = 1");
    // The expected status depends on the step that fails. A 0xE0 from initialize is reported as
    // TC_FAILURE, while the same 0xE0 from getserial is passed on unchanged. A program that cannot
    // be loaded, raises an error or answers the wrong type gives TC_FAILURE.
    const struct {
        const char* name;
        std::string program;
        std::string script;
        uint32_t rv;
    } cases[] = {
        {"initialize fails", kFake, "fake.initialize = 0xE0", TC_FAILURE},
        {"initialize raises", kFake, "tokend.initialize = function() error('no reader') end",
         TC_FAILURE},
        {"getserial fails", kFake, "fake.serial_rv = 0xE0", 0xE0},
        {"serial not a string", kFake, "fake.serial = {}", TC_FAILURE},
        {"getserial missing", kFake, "tokend.getserial = nil", TC_FAILURE},
        {"tokend not a table", kFake, "tokend = 7", TC_FAILURE},
        {"missing file", "/nonexistent/tokend.lua", "", TC_FAILURE},
        {"syntax error", syntaxError, "", TC_FAILURE},
        {"no module tokend", noTokend, "", TC_FAILURE},
    };
    for (const auto& c : cases) {
        withProgram(c.program);
        withScript(c.script);
        int sentinel = 0;
        // A non-null start value, so that the null check below proves that the call cleared the
        // handle. The address is never used as a handle.
        auto handle = reinterpret_cast<TC_HANDLE>(&sentinel);
        char serial[TC_SERIAL_SIZE] = "ABCDEFGHIJKLMNOP";
        EXPECT_EQ(tc->TC_Initialize("", &handle, serial), c.rv) << c.name;
        EXPECT_EQ(handle, nullptr) << c.name;
        // Compared as a C string, so the call must also leave a terminator after the sixteen zeros
        // that replace the letters.
        EXPECT_EQ(std::string(serial), kZeros) << c.name;
        const auto records = takeRecords();
        // Only the failing getserial has this status. There initialize had already succeeded, so
        // the program must be told to finalize before the start is given up.
        if (c.rv == 0xE0)
            EXPECT_EQ(records.back(), "finalize") << c.name;
    }
}

TEST_F(TokenDaemonInterface, ItemsComeFromTheProgramsList) {
    TC_HANDLE handle = start();
    TC_ITEM* items = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(tc->TC_GetItems(handle, &items, &count), TC_OK);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(items[0].keyHandle, 1u);
    EXPECT_EQ(items[0].AlwaysAuthenticate, 0u);
    // The expected text is split into two literals because a hex escape takes all hex digits that
    // follow: joined, the 'c' of "cert-one" would become part of \x0a.
    EXPECT_EQ(bytes(items[0].cert, items[0].certLen),
              "\x30\x82\x01\x0a"
              "cert-one");
    EXPECT_EQ(bytes(items[0].modulus, items[0].modulusLen), std::string(256, '\xb1'));
    // The length 3 is given because the text holds a zero byte, at which a plain conversion from a
    // literal would stop.
    EXPECT_EQ(bytes(items[0].exponent, items[0].exponentLen), std::string("\1\0\1", 3));
    EXPECT_EQ(items[1].keyHandle, 2u);
    EXPECT_EQ(items[1].AlwaysAuthenticate, 1u);
    EXPECT_EQ(bytes(items[1].modulus, items[1].modulusLen), std::string(128, '\xc8'));
    EXPECT_EQ(takeRecords(), std::vector<std::string>{"getitems"});
}

// Numbers are cut to a whole value within 0 to 4294967295: -5 gives 0, 2.7 gives 2, and 5e9 and
// infinity give 4294967295. Not-a-number gives 0, as does a field that is absent.
TEST_F(TokenDaemonInterface, ItemFieldsAreClampedAndMissingOnesAreEmpty) {
    const struct {
        std::string item;
        uint32_t keyHandle, alwaysAuthenticate, certLen;
    } cases[] = {
        {"{}", 0, 0, 0},
        {"{keyHandle = -5, AlwaysAuthenticate = 2.7, Cert = ''}", 0, 2, 0},
        {"{keyHandle = 5e9, AlwaysAuthenticate = 4294967295, Cert = 'abc'}", 4294967295u,
         4294967295u, 3},
        {"{keyHandle = 0/0, AlwaysAuthenticate = 1/0}", 0, 4294967295u, 0},
    };
    for (const auto& c : cases) {
        withScript("fake.items = {" + c.item + "}");
        TC_HANDLE handle = start();
        TC_ITEM* items = nullptr;
        uint32_t count = 0;
        ASSERT_EQ(tc->TC_GetItems(handle, &items, &count), TC_OK) << c.item;
        ASSERT_EQ(count, 1u);
        EXPECT_EQ(items[0].keyHandle, c.keyHandle) << c.item;
        EXPECT_EQ(items[0].AlwaysAuthenticate, c.alwaysAuthenticate) << c.item;
        EXPECT_EQ(items[0].certLen, c.certLen) << c.item;
        // An empty certificate is treated like an absent one: the pointer is null exactly when the
        // length is 0.
        EXPECT_EQ(items[0].cert == nullptr, c.certLen == 0) << c.item;
        EXPECT_EQ(items[0].modulus, nullptr);
        EXPECT_EQ(items[0].modulusLen, 0u);
        EXPECT_EQ(items[0].exponent, nullptr);
        finalize(handle);
    }
}

// Every answer that hands out no new array clears the caller's pointer and count, also after an
// earlier call handed out an array, which is freed by then.
TEST_F(TokenDaemonInterface, AnAnswerWithoutItemsLeavesNoPointerIntoTheOldArray) {
    const struct {
        const char* name;
        std::string second;
        uint32_t rv;
    } cases[] = {
        {"empty list", "fake.items = {}", TC_OK},
        {"not a table", "fake.items = 5", TC_FAILURE},
        {"element not a table", "fake.items = {{}, 1}", TC_FAILURE},
        {"certificate not a string", "fake.items = {{Cert = {}}}", TC_FAILURE},
        {"key handle not a number", "fake.items = {{keyHandle = 'one'}}", TC_FAILURE},
        {"card status", "fake.items_rv = 0xB3", 0xB3},
        {"status not a number", "fake.items_rv = 'ok'", TC_FAILURE},
        {"status out of range", "fake.items_rv = -1", TC_FAILURE},
        {"Lua error", "tokend.getitems = function() error('card gone') end", TC_FAILURE},
        {"missing function", "tokend.getitems = nil", TC_FAILURE},
    };
    // The wrapper puts the real getitems back and takes its answer before the case's text runs.
    // That order keeps the first answer intact and lets a case such as "tokend.getitems = nil"
    // last into the second call.
    for (const auto& c : cases) {
        // The first call answers the default list, then makes the case's changes.
        withScript(
            "local real = tokend.getitems; tokend.getitems = function() "
            "tokend.getitems = real; local rv, items = real(); " +
            c.second + "; return rv, items end");
        TC_HANDLE handle = start();
        TC_ITEM* items = nullptr;
        uint32_t count = 0;
        ASSERT_EQ(tc->TC_GetItems(handle, &items, &count), TC_OK) << c.name;
        ASSERT_EQ(count, 2u) << c.name;
        // A value that neither answer produces, so the 0 expected below must have been written by
        // the second call. Meanwhile items still holds the address of the first array.
        count = 7;
        EXPECT_EQ(tc->TC_GetItems(handle, &items, &count), c.rv) << c.name;
        EXPECT_EQ(items, nullptr) << c.name;
        EXPECT_EQ(count, 0u) << c.name;
        finalize(handle);
    }
}

// The script raises an error on the first getitems only. The second call on the same handle must
// deliver both items, so an error may not leave the handle's Lua state unusable.
TEST_F(TokenDaemonInterface, AFailedCallLeavesTheHandleWorking) {
    withScript(
        "local real = tokend.getitems; local n = 0; tokend.getitems = function() "
        "n = n + 1; if n == 1 then error('once') end; return real() end");
    TC_HANDLE handle = start();
    TC_ITEM* items = nullptr;
    uint32_t count = 0;
    EXPECT_EQ(tc->TC_GetItems(handle, &items, &count), TC_FAILURE);
    EXPECT_EQ(tc->TC_GetItems(handle, &items, &count), TC_OK);
    EXPECT_EQ(count, 2u);
}

TEST_F(TokenDaemonInterface, SignAsksTheSizeFirstAndPassesTheDataWhole) {
    TC_HANDLE handle = start();
    uint32_t size = 0;
    // A null output pointer asks only for the size. Key 9 is not in the fake's list of two items
    // and is still answered, with 128.
    const struct { uint32_t key, size; } sizes[] = {{1, 256}, {2, 128}, {9, 128}};
    for (const auto& s : sizes) {
        EXPECT_EQ(tc->TC_Sign(handle, nullptr, s.key, nullptr, 0, nullptr, &size), TC_OK);
        EXPECT_EQ(size, s.size) << s.key;
    }
    takeRecords();

    // 19 header bytes and 32 zeros make the 51 bytes passed below. The header's length is given
    // because it contains a zero byte, and the zeros test that the data is not cut at one.
    const std::string digestInfo = std::string(
                                       "\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03"
                                       "\x04\x02\x01\x05\x00\x04\x20",
                                       19) +
                                   std::string(32, '\0');
    const auto* data = reinterpret_cast<const unsigned char*>(digestInfo.data());
    unsigned char out[300];
    uint32_t outLen = sizeof out;
    ASSERT_EQ(tc->TC_Sign(handle, "1234", 1, data, 51, out, &outLen), TC_OK);
    EXPECT_EQ(outLen, 256u);
    // The fake pads the data on the left with 'S' up to the key size: 205 + 51 = 256.
    EXPECT_EQ(bytes(out, outLen), std::string(205, 'S') + digestInfo);
    // One call with an output buffer asks the program twice: first for the size, without PIN or
    // data, then for the signature with both. The PIN is recorded by its length only.
    EXPECT_EQ(takeRecords(), (std::vector<std::string>{
                                 "sign nopin 1 nil true",
                                 "sign pin4 1 s51:" + peerkit::hex(digestInfo) + " false",
                             }));

    // One byte short: answered before the program is asked to sign.
    outLen = 255;
    EXPECT_EQ(tc->TC_Sign(handle, nullptr, 1, data, 51, out, &outLen), TC_BUFFER_TOO_SMALL);
    // The length stays as the caller passed it and is not raised to the needed 256. A caller
    // learns the size by asking with a null output.
    EXPECT_EQ(outLen, 255u);
    EXPECT_EQ(takeRecords(), std::vector<std::string>{"sign nopin 1 nil true"});
}

// In each case the length after the call equals the one passed in, so a failure leaves it alone.
// For the successful decrypt, 5 is both the room given and the length of the result, "hello"
// reversed.
TEST_F(TokenDaemonInterface, SignAndDecryptAnswers) {
    const struct {
        const char* name;
        std::string script;
        bool decrypt;
        uint32_t outLen;
        uint32_t rv;
        uint32_t outLenAfter;
        std::string out;
    } cases[] = {
        {"decrypt", "", true, 5, TC_OK, 5, "olleh"},
        {"decrypt one short", "", true, 4, TC_BUFFER_TOO_SMALL, 4, ""},
        {"longer than the size said", "fake.sign = function() return 0, ('x'):rep(300) end", false,
         256, TC_BUFFER_TOO_SMALL, 256, ""},
        {"card status", "fake.sign = function() return 0xA0 end", false, 256, 0xA0, 256, ""},
        {"status out of range", "fake.sign = function() return 2^32 end", false, 256, TC_FAILURE,
         256, ""},
        {"result not a string", "fake.decrypt = function() return 0, 5 end", true, 256, TC_FAILURE,
         256, ""},
        {"Lua error", "fake.decrypt = function() error({}) end", true, 256, TC_FAILURE, 256, ""},
        {"missing function", "tokend.decrypt = nil", true, 256, TC_FAILURE, 256, ""},
        {"size not a number", "tokend.sign = function() return 0, 'big' end", false, 256,
         TC_FAILURE, 256, ""},
    };
    for (const auto& c : cases) {
        withScript(c.script);
        TC_HANDLE handle = start();
        unsigned char out[512] = {};
        uint32_t outLen = c.outLen;
        const auto* data = reinterpret_cast<const unsigned char*>("hello");
        const uint32_t rv = c.decrypt ? tc->TC_Decrypt(handle, nullptr, 1, data, 5, out, &outLen)
                                      : tc->TC_Sign(handle, nullptr, 1, data, 5, out, &outLen);
        EXPECT_EQ(rv, c.rv) << c.name;
        EXPECT_EQ(outLen, c.outLenAfter) << c.name;
        if (rv == TC_OK)
            EXPECT_EQ(bytes(out, outLen), c.out) << c.name;
        // The next call on the handle works.
        uint32_t size = 0;
        // Asks only for a size, which does not go through fake.decrypt, so it succeeds even where
        // a case made that function raise an error. It fails only where tokend.decrypt itself is
        // gone, since the script's change lasts as long as the handle.
        EXPECT_EQ(tc->TC_Decrypt(handle, nullptr, 2, nullptr, 0, nullptr, &size),
                  c.script == "tokend.decrypt = nil" ? TC_FAILURE : TC_OK)
            << c.name;
        finalize(handle);
    }
}

// 0xA0 comes back from verifying and changing a PIN but not from unverifying. The records show
// that a null PIN arrives as none, and that the old PIN goes before the new one.
TEST_F(TokenDaemonInterface, PinCallsReachTheProgramAndAnswerItsStatus) {
    withScript("fake.pin_rv = 0xA0");
    TC_HANDLE handle = start();
    EXPECT_EQ(tc->TC_VerifyPin(handle, 2, "12345678"), 0xA0u);
    EXPECT_EQ(tc->TC_VerifyPin(handle, 1, nullptr), 0xA0u);
    EXPECT_EQ(tc->TC_UnVerifyPin(handle), TC_OK);
    EXPECT_EQ(tc->TC_ChangePin(handle, 1, "1234", "87654321"), 0xA0u);
    EXPECT_EQ(takeRecords(), (std::vector<std::string>{"verifypin pin8 2", "verifypin nopin 1",
                                                       "unverifypin", "changepin 1 pin4 pin8"}));
}

TEST_F(TokenDaemonInterface, NullHandleOrOutPointerFailsBeforeTheProgramRuns) {
    TC_HANDLE handle = start();
    TC_ITEM* items = nullptr;
    uint32_t count = 0, outLen = 256;
    unsigned char out[256];
    const unsigned char data[1] = {1};
    char serial[TC_SERIAL_SIZE];
    const std::vector<std::pair<const char*, std::function<uint32_t()>>> calls = {
        {"initialize without handle", [&] { return tc->TC_Initialize("", nullptr, serial); }},
        {"initialize without serial",
         [&] {
             // Starts as a copy of a live handle, so that clearing it is visible and the real
             // handle is untouched. If it is not cleared, the lambda answers 0 instead of the
             // status, and the comparison with TC_FAILURE fails.
             TC_HANDLE other = handle;
             const uint32_t rv = tc->TC_Initialize("", &other, nullptr);
             return other == nullptr ? rv : 0;
         }},
        {"finalize", [&] { return tc->TC_Finalize(nullptr); }},
        {"items, null handle", [&] { return tc->TC_GetItems(nullptr, &items, &count); }},
        {"items without array", [&] { return tc->TC_GetItems(handle, nullptr, &count); }},
        {"items without count", [&] { return tc->TC_GetItems(handle, &items, nullptr); }},
        {"sign, null handle",
         [&] { return tc->TC_Sign(nullptr, nullptr, 1, data, 1, out, &outLen); }},
        {"sign without length",
         [&] { return tc->TC_Sign(handle, nullptr, 1, data, 1, out, nullptr); }},
        {"sign without output",
         [&] { return tc->TC_Sign(handle, nullptr, 1, data, 1, nullptr, &outLen); }},
        {"decrypt, null handle",
         [&] { return tc->TC_Decrypt(nullptr, nullptr, 1, data, 1, out, &outLen); }},
        {"decrypt without length",
         [&] { return tc->TC_Decrypt(handle, nullptr, 1, nullptr, 0, nullptr, nullptr); }},
        {"decrypt without output",
         [&] { return tc->TC_Decrypt(handle, nullptr, 1, data, 1, nullptr, &outLen); }},
        {"verify", [&] { return tc->TC_VerifyPin(nullptr, 1, "1234"); }},
        {"unverify", [&] { return tc->TC_UnVerifyPin(nullptr); }},
        {"change", [&] { return tc->TC_ChangePin(nullptr, 1, "1234", "5678"); }},
    };
    for (const auto& [name, call] : calls) {
        EXPECT_EQ(call(), TC_FAILURE) << name;
        // No record means that the arguments were refused before any function of the program was
        // called.
        EXPECT_EQ(takeRecords(), std::vector<std::string>{}) << name;
    }
    EXPECT_EQ(outLen, 256u);
}

// Two handles on two threads, a third thread sharing the first handle, and a fourth thread using
// the module's PKCS#11 face meanwhile.
TEST_F(TokenDaemonInterface, HandlesWorkFromSeveralThreads) {
    // PKCS#11 requires this before C_GetInfo, which the fourth thread calls in a loop.
    ASSERT_EQ(module.f->C_Initialize(nullptr), CKR_OK);
    TC_HANDLE first = start("Virtual PCD 00 00");
    TC_HANDLE second = start("Virtual PCD 00 01");
    std::atomic<int> failures{0};
    // Each round signs 20 bytes of the value seed + i and expects them back at the end of its own
    // output, at offset 236 for key 1 and 108 for key 2. An answer mixed up with another thread's
    // call would show as a wrong tail or length.
    auto signer = [&](TC_HANDLE handle, uint32_t key, unsigned char seed) {
        for (int i = 0; i < 100; ++i) {
            unsigned char data[20];
            memset(data, seed + i, sizeof data);
            unsigned char out[256];
            uint32_t outLen = sizeof out;
            const size_t size = key == 1 ? 256 : 128;
            if (tc->TC_Sign(handle, nullptr, key, data, sizeof data, out, &outLen) != TC_OK ||
                outLen != size || memcmp(out + size - sizeof data, data, sizeof data) != 0)
                ++failures;
        }
    };
    // Set only after the three signers are joined, so the PKCS#11 calls overlap all the signing.
    // It must be set before p11.join(), which would otherwise wait forever.
    std::atomic<bool> done{false};
    std::thread p11([&] {
        while (!done) {
            CK_INFO info;
            if (module.f->C_GetInfo(&info) != CKR_OK)
                ++failures;
        }
    });
    std::thread a(signer, first, 1, 1), b(signer, second, 2, 2), c(signer, first, 2, 3);
    a.join();
    b.join();
    c.join();
    done = true;
    p11.join();
    EXPECT_EQ(failures, 0);
}

// Each round finalises the handle while its item array is still handed out, and the test frees
// nothing itself, so ending the handle has to release the array. The checks here see only failing
// calls; memory left behind shows up under a leak checker.
TEST_F(TokenDaemonInterface, ManyStartsAndEndsLeaveNothingBehind) {
    for (int i = 0; i < 200; ++i) {
        TC_HANDLE handle = start();
        ASSERT_NE(handle, nullptr);
        TC_ITEM* items = nullptr;
        uint32_t count = 0;
        ASSERT_EQ(tc->TC_GetItems(handle, &items, &count), TC_OK);
        finalize(handle);
    }
    takeRecords();
}

TEST_F(TokenDaemonInterface, TraceHoldsNoPinAndNoPlainText) {
    withScript("fake.decrypt = function(index, data) return 0, 'plain:' .. data end");
    TC_HANDLE handle = start();
    const char* pin = "918273";
    EXPECT_EQ(tc->TC_VerifyPin(handle, 1, pin), TC_OK);
    EXPECT_EQ(tc->TC_ChangePin(handle, 2, pin, "564738"), TC_OK);
    unsigned char out[256];
    uint32_t outLen = sizeof out;
    const auto* data = reinterpret_cast<const unsigned char*>("zqxjkv");
    EXPECT_EQ(tc->TC_Sign(handle, pin, 1, data, 6, out, &outLen), TC_OK);
    // TC_Sign replaced the buffer size with the length of its result, so the full size is set
    // again before the next call.
    outLen = sizeof out;
    EXPECT_EQ(tc->TC_Decrypt(handle, pin, 1, data, 6, out, &outLen), TC_OK);
    EXPECT_EQ(bytes(out, outLen), "plain:zqxjkv");
    finalize(handle);

    const std::string trace = module.trace();
    // Shows that tracing was on and covered these calls; on an empty trace the searches below
    // would pass without proving anything. The 12 bytes are "plain:" and the six bytes of data.
    EXPECT_TRUE(
        ContainsInOrder(trace, {"ENTER: \"verifypin\"", "*TOKEND EXIT: 0x0", "ENTER: \"decrypt\"",
                                "TC_Decrypt: returning decrypted data (12 bytes)"}))
        << trace;
    // Each secret is looked for as text and as the hex of its characters, since a trace may dump
    // buffers: "918273" would appear as 393138323733.
    for (const std::string secret :
         {"918273", "564738", "plain:", "393138323733", "353634373338", "706c61696e3a"})
        EXPECT_EQ(trace.find(secret), std::string::npos) << secret;
}

}  // namespace

namespace {

TEST_F(TokenDaemonInterface, FailuresAreTracedByTheCallsOwnNames) {
    // Each script makes the start fail at a different check, and the line must name the function
    // that was being called. The status is written in decimal, so 0xE0 appears as 224, and 2^32 is
    // the first value above the allowed range.
    const struct {
        std::string script;
        std::string line;
    } cases[] = {
        {"tokend = 7",
         "ERROR: tokend_call_global_fn(\"initialize\", 1, 1) -- tokend is not a table."},
        {"tokend.getserial = nil",
         "ERROR: tokend_call_global_fn(\"getserial\", 0, 2) -- is not a function."},
        {"fake.serial_rv = 2^32", "ERROR: RV not in the [0;4294967295] range"},
        {"fake.serial_rv = 'zero'", "ERROR: RV not a LUA_TNUMBER"},
        {"fake.serial_rv = 0xE0",
         "ERROR: tokend_call_global_fn(\"getserial\", 0, 2) -- failed with rv=224"},
        {"tokend.getserial = function() error('no card') end",
         "ERROR: tokend_call_global_fn(\"getserial\", 0, 2) -- \"test script:1: no card\""},
    };
    for (const auto& c : cases) {
        withScript(c.script);
        TC_HANDLE handle = nullptr;
        char serial[TC_SERIAL_SIZE];
        EXPECT_NE(tc->TC_Initialize("", &handle, serial), TC_OK) << c.script;
        // The whole trace is searched after each case. The expected lines all differ, so text left
        // by an earlier case cannot satisfy a later one.
        EXPECT_NE(module.trace().find(c.line), std::string::npos) << c.script << "\n"
                                                                  << module.trace();
    }
}

}  // namespace
