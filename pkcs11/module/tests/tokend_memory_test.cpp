// The token-daemon interface without memory at any point of starting a token and reading its
// items: an interface failure, never Lua's panic, no item array left behind (LeakSanitizer), and
// the handle working once memory is back. Runs over the stand-in program tokend_fake.lua.
#include "pkcs11/module/lua_arena.h"
#include "pkcs11/module/tokend_interface.h"
#include "refuse_after.h"
#include "test_environment.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(TokenDaemonMemory, EveryRefusedAllocationIsAFailureOfTheCall) {
    ScopedEnv program("TOKEND_LUA", NEXA_SOURCE_DIR "/pkcs11/module/tests/tokend_fake.lua");
    ScopedEnv record("TOKEND_TEST_RECORD", std::nullopt);
    // Many items, so that reading them allocates often.
    ScopedEnv script("TOKEND_TEST_SCRIPT",
                     "for i = 3, 40 do fake.items[i] = {Cert = ('c'):rep(600 + i), "
                     "Modulus = ('m'):rep(256), PubExp = '\\1\\0\\1', keyHandle = i} end");
    TC_INTERFACE* tc = nullptr;
    ASSERT_EQ(C_GetTInterface(&tc), TC_OK);

    bool started = false;
    for (long allowed = 0; !started; ++allowed) {
        TC_HANDLE handle = nullptr;
        char serial[TC_SERIAL_SIZE];
        uint32_t rv;
        {
            RefuseAfter refusing(allowed);
            rv = tc->TC_Initialize("", &handle, serial);
        }
        ASSERT_TRUE(rv == TC_OK || rv == TC_FAILURE) << allowed;
        EXPECT_EQ(handle == nullptr, rv == TC_FAILURE) << allowed;
        started = rv == TC_OK;
        if (handle)
            EXPECT_EQ(tc->TC_Finalize(handle), TC_OK);
        ASSERT_LT(allowed, 100000);
    }

    TC_HANDLE handle = nullptr;
    char serial[TC_SERIAL_SIZE];
    ASSERT_EQ(tc->TC_Initialize("", &handle, serial), TC_OK);
    TC_ITEM* items = nullptr;
    uint32_t count = 0;
    bool read = false;
    for (long allowed = 0; !read; ++allowed) {
        uint32_t rv;
        {
            RefuseAfter refusing(allowed);
            rv = tc->TC_GetItems(handle, &items, &count);
        }
        ASSERT_TRUE(rv == TC_OK || rv == TC_FAILURE) << allowed;
        if (rv == TC_FAILURE) {
            EXPECT_EQ(items, nullptr) << allowed;
            EXPECT_EQ(count, 0u) << allowed;
        }
        read = rv == TC_OK;
        ASSERT_LT(allowed, 100000);
    }
    ASSERT_EQ(count, 40u);
    EXPECT_EQ(items[39].keyHandle, 40u);
    EXPECT_EQ(items[39].certLen, 640u);
    EXPECT_EQ(tc->TC_Finalize(handle), TC_OK);
}

}  // namespace

namespace {

// A malloc block of a Lua state shrunk to another large size while malloc fails stays a malloc
// block: freeing it later must not leave the arena a page inside freed memory.
TEST(LuaArenaWithoutMemory, LargeBlocksShrinkInPlace) {
    const struct { size_t from, to; } cases[] = {{1024, 600}, {4096, 513}, {1024, 512}, {600, 16}};
    for (const auto& c : cases) {
        nexa::LuaArena arena;
        void* block = nexa::LuaArena::Allocate(&arena, nullptr, 0, c.from);
        ASSERT_NE(block, nullptr);
        memset(block, 0x5a, c.from);
        void* shrunk;
        {
            RefuseAfter refusing(0);
            shrunk = nexa::LuaArena::Allocate(&arena, block, c.from, c.to);
        }
        ASSERT_EQ(shrunk, block) << c.from << " -> " << c.to;
        EXPECT_EQ(static_cast<unsigned char*>(shrunk)[c.to - 1], 0x5a);
        EXPECT_EQ(nexa::LuaArena::Allocate(&arena, shrunk, c.to, 0), nullptr);
    }
}

}  // namespace
