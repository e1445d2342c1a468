// Running out of memory inside the module: the Lua arena's own paths, and calls whose Lua thread
// or arguments cannot be made, which end with CKR_HOST_MEMORY and leave the module working. The
// module's code is linked into this program with malloc and realloc wrapped, so that a test can
// refuse allocations from a given size up.
#include "pkcs11/module/lua_arena.h"

#include "pkcs11/bindings/lua_userdata.h"
#include "test_environment.h"
#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <string>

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

constexpr size_t kMapped = LuaArena::kMappedFrom;

// Small blocks, malloc blocks and, from the mapped size up, mappings (grown and shrunk with
// mremap) keep their bytes whichever way they move.
TEST(LuaArena, BlocksKeepTheirBytesAcrossEverySizeChange) {
    LuaArena arena;
    const std::vector<std::pair<size_t, size_t>> changes = {
        {1, 16},
        {16, 17},
        {17, 512},
        {512, 513},
        {513, 4096},
        {4096, 600},
        {600, 200},
        {200, 8},
        {300, 100},
        {5000, 40},
        {48, 33},
        {40000, 70000},
        {100, kMapped},
        {5000, kMapped + 1},
        {kMapped, 3 * kMapped + 7},
        {3 * kMapped, kMapped},
        {kMapped + 9, kMapped + 1},
        {kMapped, kMapped - 1},
        {2 * kMapped, 4000},
        {kMapped, 300},
        {kMapped, 16},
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

// A freed mapping comes back, wiped, for the next block of about its size; one of another size
// gets a mapping of its own.
TEST(LuaArena, AFreedMappingServesTheNextBlockOfItsSizeWiped) {
    LuaArena arena;
    void* first = Resize(arena, nullptr, 0, 6 << 20);
    ASSERT_NE(first, nullptr);
    Fill(first, 6 << 20, 1);
    Resize(arena, first, 6 << 20, 0);
    auto* again = static_cast<unsigned char*>(Resize(arena, nullptr, 0, (6 << 20) - 100));
    ASSERT_EQ(again, first);
    EXPECT_EQ(std::count(again, again + (6 << 20) - 100, 0), (6 << 20) - 100);
    void* other = Resize(arena, nullptr, 0, 12 << 20);
    EXPECT_NE(other, nullptr);
    Resize(arena, again, (6 << 20) - 100, 0);
    Resize(arena, other, 12 << 20, 0);
    EXPECT_NE(Resize(arena, nullptr, 0, 6 << 20), other);
}

// Whether a page at this address is mapped in the process.
bool Mapped(const void* address) {
    const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    unsigned char resident;
    return mincore(reinterpret_cast<void*>(uintptr_t(address) & ~(page - 1)), page, &resident) == 0;
}

// A fresh anonymous mapping of length bytes.
unsigned char* NewMapping(size_t length) {
    void* area = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return area == MAP_FAILED ? nullptr : static_cast<unsigned char*>(area);
}

size_t PagesFor(size_t size) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    return (size + page - 1) & ~(page - 1);
}

// A mapping taken over serves, as it is, the first new block of exactly its size and nothing else
// (neither another size nor a block growing into that size); given out once, it is a mapped block
// like any other (wiped and kept when freed). One never given out goes back to the kernel when
// settled, when another is taken over, or with the arena.
TEST(LuaArena, AnAdoptedMappingServesOnlyTheNextNewBlockOfItsSize) {
    auto* arena = new LuaArena;
    const size_t head = nexa::lua::kLargeBlockHead;
    const size_t size = (9 << 20) + 5;
    const size_t length = PagesFor(head + size);
    unsigned char* area = NewMapping(length);
    ASSERT_NE(area, nullptr);
    Fill(area + head, size, 7);
    arena->takeOver(area, length, size);
    void* other = Resize(*arena, nullptr, 0, size + 1);
    void* small = Resize(*arena, nullptr, 0, 100);
    void* grown = Resize(*arena, Resize(*arena, nullptr, 0, size - 1), size - 1, size);
    for (void* block : {other, small, grown}) {
        ASSERT_NE(block, nullptr);
        EXPECT_NE(block, area + head);
    }
    void* block = Resize(*arena, nullptr, 0, size);
    ASSERT_EQ(block, area + head);
    EXPECT_TRUE(Holds(block, size, 7));
    void* again = Resize(*arena, nullptr, 0, size);
    EXPECT_NE(again, block);
    EXPECT_TRUE(arena->settle());
    EXPECT_FALSE(arena->settle());
    Resize(*arena, block, size, 0);
    EXPECT_EQ(size_t(std::count(static_cast<unsigned char*>(block),
                                static_cast<unsigned char*>(block) + size, 0)),
              size);
    for (auto [freed, freedSize] :
         {std::pair{other, size + 1}, {small, size_t(100)}, {grown, size}, {again, size}})
        Resize(*arena, freed, freedSize, 0);

    unsigned char* unused = NewMapping(length);
    ASSERT_NE(unused, nullptr);
    arena->takeOver(unused, length, size);
    EXPECT_FALSE(arena->settle());
    EXPECT_FALSE(Mapped(unused));
    unsigned char* first = NewMapping(length);
    unsigned char* second = NewMapping(length);
    ASSERT_TRUE(first && second);
    arena->takeOver(first, length, size);
    arena->takeOver(second, length, size);
    EXPECT_FALSE(Mapped(first));
    delete arena;
    EXPECT_FALSE(Mapped(second));
}

// A state over the arena takes over a filled block as the string of its bytes, in place; bytes a
// string holds already give that string, and the block goes back unused. A closing state's large
// blocks go back to the kernel.
TEST(LuaArena, StatesMakeAFilledBlockTheirStringInPlace) {
    lua_State* plain = luaL_newstate();
    EXPECT_EQ(nexa::lua::FindLargeBlocks(plain), nullptr);
    lua_close(plain);
    lua_State* L = nexa::NewArenaState();
    ASSERT_NE(L, nullptr);
    const nexa::lua::LargeBlocks* blocks = nexa::lua::FindLargeBlocks(L);
    ASSERT_NE(blocks, nullptr);
    const size_t bytes = (6 << 20) + 3;
    const size_t offset = nexa::lua::kLargeBlockHead + nexa::lua::kLuaStringHead;
    const size_t length = PagesFor(offset + bytes + 1);
    unsigned char* areas[2] = {NewMapping(length), NewMapping(length)};
    ASSERT_TRUE(areas[0] && areas[1]);
    auto rng = peerkit::seededGenerator();
    const std::string text = peerkit::randomBytes<std::string>(rng, bytes);
    const char* made[2] = {};
    for (int i = 0; i < 2; ++i) {
        memcpy(areas[i] + offset, text.data(), bytes);
        blocks->adopt(L, areas[i], length, nexa::lua::kLuaStringHead + bytes + 1);
        lua_pushlstring(L, reinterpret_cast<const char*>(areas[i] + offset), bytes);
        EXPECT_EQ(blocks->settle(L), i == 0);
        size_t got = 0;
        made[i] = lua_tolstring(L, -1, &got);
        ASSERT_EQ(got, bytes);
        EXPECT_EQ(memcmp(made[i], text.data(), bytes), 0);
        EXPECT_EQ(made[i][bytes], '\0');
    }
    EXPECT_EQ(made[0], reinterpret_cast<const char*>(areas[0] + offset));
    EXPECT_EQ(made[1], made[0]);
    EXPECT_FALSE(Mapped(areas[1]));
    nexa::CloseArenaState(L);
    EXPECT_FALSE(Mapped(areas[0]));
    EXPECT_FALSE(Mapped(areas[0] + length - 1));
}

// No memory: Lua gets a null for a new or grown block, the old one intact; shrinking still
// succeeds, a mapping that cannot move to a smaller block staying where it is.
TEST(LuaArena, MappedBlocksWithoutMemory) {
    LuaArena arena;
    const size_t impossible = size_t(1) << 47;
    EXPECT_EQ(Resize(arena, nullptr, 0, impossible), nullptr);
    EXPECT_EQ(Resize(arena, nullptr, 0, SIZE_MAX - 8), nullptr);
    void* small = Resize(arena, nullptr, 0, 3000);
    ASSERT_NE(small, nullptr);
    Fill(small, 3000, 4);
    EXPECT_EQ(Resize(arena, small, 3000, impossible), nullptr);
    EXPECT_TRUE(Holds(small, 3000, 4));
    void* block = Resize(arena, nullptr, 0, kMapped);
    ASSERT_NE(block, nullptr);
    Fill(block, kMapped, 6);
    EXPECT_EQ(Resize(arena, block, kMapped, impossible), nullptr);
    EXPECT_TRUE(Holds(block, kMapped, 6));
    void* shrunk;
    {
        RefuseFrom refuse(0);
        shrunk = Resize(arena, block, kMapped, 700);
    }
    EXPECT_EQ(shrunk, block);
    EXPECT_TRUE(Holds(shrunk, 700, 6));
    // Still a mapping: without memory it grows within its pages; with memory it moves out.
    {
        RefuseFrom refuse(0);
        EXPECT_EQ(Resize(arena, shrunk, 700, 900), shrunk);
    }
    EXPECT_TRUE(Holds(shrunk, 700, 6));
    void* moved = Resize(arena, shrunk, 900, 1000);
    ASSERT_NE(moved, nullptr);
    EXPECT_NE(moved, shrunk);
    EXPECT_TRUE(Holds(moved, 700, 6));
    EXPECT_EQ(Resize(arena, moved, 1000, 0), nullptr);
    Resize(arena, small, 3000, 0);
}

// A chunk's results in a new state over an arena, through tostring and joined by ",".
std::string RunInArenaState(const char* chunk) {
    lua_State* L = nexa::NewArenaState();
    if (!L)
        return "no state";
    luaL_openlibs(L);
    std::string results;
    if (luaL_dostring(L, chunk) != 0)
        results = std::string("error: ") + lua_tostring(L, -1);
    else
        for (int i = 1; i <= lua_gettop(L); ++i)
            results += std::string(i > 1 ? "," : "") + lua_tostring(L, i);
    nexa::CloseArenaState(L);
    return results;
}

// Large strings and tables of a Lua state over the arena, built, grown, cut and collected.
TEST(LuaArena, CarriesLargeStringsAndTables) {
    EXPECT_EQ(RunInArenaState("local s = string.rep('ab', 3 * 1024 * 1024) .. 'c' "
                              "local t = {} for i = 1, 1200000 do t[i] = i end "
                              "local u = s:sub(2, -2) .. s "
                              "local n = #u t = nil s = nil u = nil collectgarbage() "
                              "local again = string.rep('z', 6 * 1024 * 1024) "
                              "return n, again:sub(-3), #again"),
              "12582912,zzz,6291456");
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
    EXPECT_EQ(RunInArenaState("local t = {} for i = 1, 20000 do "
                              "t[i % 997] = string.rep('x', i % 700) .. i end "
                              "collectgarbage() return #t"),
              "996");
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

// A finished call leaves its thread for the next: that one needs no new stack (nor does the
// program here open its record file).
TEST(EngineThreads, CallTakesTheThreadTheLastCallLeft) {
    ScopedEnv program{"P11_MAINLUA", ContractProgramPath()};
    ScopedEnv record{"P11_TEST_RECORD", std::nullopt};
    CK_FUNCTION_LIST_PTR f = nullptr;
    ASSERT_EQ(C_GetFunctionList(&f), CKR_OK);
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    CK_INFO info;
    EXPECT_EQ(f->C_GetInfo(&info), CKR_OK);
    {
        RefuseFrom refuse(700);
        EXPECT_EQ(f->C_GetInfo(&info), CKR_OK);
        EXPECT_EQ(f->C_GetInfo(&info), CKR_OK);
    }
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
}

}  // namespace
