// Running out of memory inside the module: the Lua arena's own paths, and calls whose Lua thread
// or arguments cannot be made, which end with CKR_HOST_MEMORY and leave the module working. The
// module's code is linked into this program with malloc and realloc wrapped, so that a test can
// refuse allocations from a given size up.
#include "pkcs11/module/lua_arena.h"
#include "test_environment.h"
#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>

#include <atomic>
#include <climits>
#include <cstring>

extern "C" {
void* __real_malloc(size_t size);
void* __real_realloc(void* block, size_t size);
}

namespace {

std::atomic<size_t> g_refuseFrom{SIZE_MAX};

// Allocations of at least size bytes fail while the object lives.
class RefuseFrom {
public:
    explicit RefuseFrom(size_t size) { g_refuseFrom = size; }
    ~RefuseFrom() { g_refuseFrom = SIZE_MAX; }
    RefuseFrom(const RefuseFrom&) = delete;
    RefuseFrom& operator=(const RefuseFrom&) = delete;
};

}  // namespace

extern "C" void* __wrap_malloc(size_t size) {
    return size >= g_refuseFrom ? nullptr : __real_malloc(size);
}
extern "C" void* __wrap_realloc(void* block, size_t size) {
    return size >= g_refuseFrom ? nullptr : __real_realloc(block, size);
}

namespace {

using nexa::LuaArena;

void* Resize(LuaArena& arena, void* block, size_t oldSize, size_t newSize) {
    return LuaArena::Allocate(&arena, block, oldSize, newSize);
}

void Fill(void* block, size_t size, unsigned char seed) {
    for (size_t i = 0; i < size; ++i)
        static_cast<unsigned char*>(block)[i] = static_cast<unsigned char>(seed + i);
}

bool Holds(const void* block, size_t size, unsigned char seed) {
    for (size_t i = 0; i < size; ++i)
        if (static_cast<const unsigned char*>(block)[i] != static_cast<unsigned char>(seed + i))
            return false;
    return true;
}

TEST(LuaArena, BlocksKeepTheirBytesAcrossEverySizeChange) {
    LuaArena arena;
    const std::vector<std::pair<size_t, size_t>> changes = {
        {1, 16},    {16, 17}, {17, 512},  {512, 513}, {513, 4096}, {4096, 600},
        {600, 200}, {200, 8}, {300, 100}, {5000, 40}, {48, 33},    {40000, 70000},
    };
    for (const auto& [from, to] : changes) {
        void* block = Resize(arena, nullptr, 0, from);
        ASSERT_NE(block, nullptr);
        Fill(block, from, 7);
        void* resized = Resize(arena, block, from, to);
        ASSERT_NE(resized, nullptr);
        EXPECT_TRUE(Holds(resized, std::min(from, to), 7)) << from << " -> " << to;
        Fill(resized, to, 9);
        EXPECT_EQ(Resize(arena, resized, to, 0), nullptr);
    }
}

TEST(LuaArena, FreedBlocksServeTheirSizeClassAgain) {
    LuaArena arena;
    void* first = Resize(arena, nullptr, 0, 40);
    Resize(arena, first, 40, 0);
    EXPECT_EQ(Resize(arena, nullptr, 0, 33), first);
    EXPECT_NE(Resize(arena, nullptr, 0, 40), first);
    // A shrink within the size class keeps the block.
    void* block = Resize(arena, nullptr, 0, 100);
    EXPECT_EQ(Resize(arena, block, 100, 97), block);
}

// Lua counts on shrinking never failing: without memory a small block stays where it is and a
// malloc block becomes part of the arena, freed with it.
TEST(LuaArena, ShrinkingSucceedsWithoutMemory) {
    LuaArena arena;
    void* large = Resize(arena, nullptr, 0, 2000);
    ASSERT_NE(large, nullptr);
    Fill(large, 2000, 3);
    RefuseFrom refuse(0);
    EXPECT_EQ(Resize(arena, nullptr, 0, 50), nullptr);
    void* shrunk = Resize(arena, large, 2000, 100);
    EXPECT_EQ(shrunk, large);
    EXPECT_TRUE(Holds(shrunk, 100, 3));
    // Freed, it serves its new size class.
    Resize(arena, shrunk, 100, 0);
    EXPECT_EQ(Resize(arena, nullptr, 0, 100), shrunk);
    EXPECT_EQ(Resize(arena, nullptr, 0, 3000), nullptr);
}

#if defined(__SANITIZE_ADDRESS__)
// The arena keeps the sanitizer's eyes on Lua's memory: past a block and after its release.
TEST(LuaArenaDeathTest, StrayWritesAreReported) {
    LuaArena arena;
    auto* block = static_cast<char*>(Resize(arena, nullptr, 0, 24));
    EXPECT_DEATH(block[24] = 1, "AddressSanitizer");
    Resize(arena, block, 24, 0);
    EXPECT_DEATH(block[8] = 1, "AddressSanitizer");
}
#endif

TEST(LuaArena, CarriesALuaState) {
    lua_State* L = nexa::NewArenaState();
    ASSERT_NE(L, nullptr);
    luaL_openlibs(L);
    const char* chunk =
        "local t = {} for i = 1, 20000 do t[i % 997] = string.rep('x', i % 700) .. i end "
        "collectgarbage() return #t";
    ASSERT_EQ(luaL_dostring(L, chunk), 0) << lua_tostring(L, -1);
    EXPECT_EQ(lua_tonumber(L, -1), 996);
    nexa::CloseArenaState(L);
}

// The module's own entry points, linked into this program.
class OutOfMemory : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(C_GetFunctionList(&f), CKR_OK);
        ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    }
    void TearDown() override { f->C_Finalize(nullptr); }

    peerkit::TempDir dir;
    ScopedEnv program{"P11_MAINLUA", ContractProgramPath()};
    ScopedEnv record{"P11_TEST_RECORD", (dir / "record.txt").string()};
    CK_FUNCTION_LIST_PTR f = nullptr;
};

// A new Lua thread needs a stack of more than 700 bytes.
TEST_F(OutOfMemory, CallWithoutItsThreadFailsWithHostMemory) {
    CK_INFO info;
    {
        RefuseFrom refuse(700);
        EXPECT_EQ(f->C_GetInfo(&info), CKR_HOST_MEMORY);
    }
    EXPECT_EQ(f->C_GetInfo(&info), CKR_OK);
}

TEST_F(OutOfMemory, CallWhoseArgumentsCannotBePushedFailsWithHostMemory) {
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    CK_MECHANISM rsa{CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(f->C_SignInit(session, &rsa, 1002), CKR_OK);
    std::vector<CK_BYTE> data(200000, 'd');
    CK_ULONG length = 0;
    {
        RefuseFrom refuse(100000);
        EXPECT_EQ(f->C_Sign(session, data.data(), data.size(), nullptr, &length), CKR_HOST_MEMORY);
    }
    const std::string records = peerkit::readFile<std::string>(dir / "record.txt");
    EXPECT_EQ(records.find("Sign "), std::string::npos) << records;
    EXPECT_EQ(f->C_Sign(session, data.data(), data.size(), nullptr, &length), CKR_OK);
    EXPECT_EQ(length, data.size() + 13);
}

// A template's entries keep the caller's lengths in memory of their own.
TEST_F(OutOfMemory, TemplateWhoseLengthsCannotBeKeptFailsWithHostMemory) {
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    std::vector<CK_ATTRIBUTE> search(20000, CK_ATTRIBUTE{CKA_LABEL, nullptr, 0});
    {
        RefuseFrom refuse(100000);
        EXPECT_EQ(f->C_FindObjectsInit(session, search.data(), search.size()), CKR_HOST_MEMORY);
    }
    const std::string records = peerkit::readFile<std::string>(dir / "record.txt");
    EXPECT_EQ(records.find("FindObjectsInit "), std::string::npos) << records;
    EXPECT_EQ(f->C_FindObjectsInit(session, search.data(), 2), CKR_OK);
}

}  // namespace
