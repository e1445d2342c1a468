/*
 * Ties C buffers to Lua's collector, so that an error leaving by longjmp does not leak them, and
 * passes an allocator's large-block calls through the registry. A holder is created empty before
 * its buffer is allocated; releasing it early and collecting it later share one function.
 */
#include "pkcs11/bindings/lua_userdata.h"

#include <cstdlib>
#include <cstring>

namespace nexa::lua {

namespace {

constexpr char kScratchType[] = "nexa.scratch";
constexpr char kLargeBlocksKey[] = "nexa.large_blocks";

int scratchCollect(lua_State* L) {
    ReleaseScratch(static_cast<Scratch*>(lua_touserdata(L, 1)));
    return 0;
}

}  // namespace

Scratch* NewScratch(lua_State* L) {
    auto* scratch = static_cast<Scratch*>(lua_newuserdata(L, sizeof(Scratch)));
    scratch->data = nullptr;
    scratch->size = 0;
    if (luaL_newmetatable(L, kScratchType)) {
        lua_pushcfunction(L, scratchCollect);
        lua_setfield(L, -2, "__gc");
    }
    lua_setmetatable(L, -2);
    return scratch;
}

unsigned char* ScratchAlloc(lua_State* L, Scratch* scratch, size_t size) {
    ReleaseScratch(scratch);
    // A request for 0 bytes still allocates one, so null means failure alone.
    scratch->data = static_cast<unsigned char*>(calloc(size ? size : 1, 1));
    if (!scratch->data)
        luaL_error(L, "not enough memory");
    scratch->size = size;
    return scratch->data;
}

void ReleaseScratch(Scratch* scratch) {
    if (scratch->data) {
        explicit_bzero(scratch->data, scratch->size);
        free(scratch->data);
    }
    // Clearing the fields makes the later release by __gc harmless.
    scratch->data = nullptr;
    scratch->size = 0;
}

void OfferLargeBlocks(lua_State* L, const LargeBlocks* blocks) {
    // Only the address is stored, so the structure must outlive its use through this state.
    lua_pushlightuserdata(L, const_cast<LargeBlocks*>(blocks));
    lua_setfield(L, LUA_REGISTRYINDEX, kLargeBlocksKey);
}

const LargeBlocks* FindLargeBlocks(lua_State* L) {
    lua_getfield(L, LUA_REGISTRYINDEX, kLargeBlocksKey);
    const auto* blocks = static_cast<const LargeBlocks*>(lua_touserdata(L, -1));
    lua_pop(L, 1);
    return blocks;
}

}  // namespace nexa::lua
