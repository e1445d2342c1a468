// Typed userdata of the bindings: a userdata whose metatable is the one registered under a name.
#pragma once

#include <lua.hpp>

#include <stddef.h>

namespace nexa::lua {

// The userdata at index when its metatable is the one registered as type, else null.
inline void* TestUserdata(lua_State* L, int index, const char* type) {
    void* data = lua_touserdata(L, index);
    if (!data || !lua_getmetatable(L, index))
        return nullptr;
    luaL_getmetatable(L, type);
    const bool same = lua_rawequal(L, -1, -2) != 0;
    lua_pop(L, 2);
    return same ? data : nullptr;
}

// Registers the metatable type with the methods and itself as __index; leaves the stack as it was.
inline void RegisterType(lua_State* L, const char* type, const luaL_Reg* methods) {
    luaL_newmetatable(L, type);
    lua_pushvalue(L, -1);
    lua_setfield(L, -2, "__index");
    luaL_register(L, nullptr, methods);
    lua_pop(L, 1);
}

// Pushes a new userdata of size bytes with the metatable registered as type.
inline void* NewUserdata(lua_State* L, size_t size, const char* type) {
    void* data = lua_newuserdata(L, size);
    luaL_getmetatable(L, type);
    lua_setmetatable(L, -2);
    return data;
}

// A malloc'd buffer owned by a userdata on the stack, for C results that must reach Lua while a
// Lua error may longjmp past the code that holds them: the collector wipes and frees what
// ReleaseScratch did not.
struct Scratch {
    unsigned char* data;
    size_t size;
};
// Pushes an empty scratch holder.
Scratch* NewScratch(lua_State* L);
// Gives the holder a wiped buffer of size bytes (at least one); raises a memory error when none.
unsigned char* ScratchAlloc(lua_State* L, Scratch* scratch, size_t size);
// Wipes and frees the holder's buffer now.
void ReleaseScratch(Scratch* scratch);

// A state's allocator may take over a large block that a caller filled before the state asks
// for it: `length` bytes mapped at `mapping`, whose first kLargeBlockHead bytes are the
// allocator's and whose block follows them. The allocator gives that block out, as it is, for the
// first new block of exactly `blockSize` bytes (kLargeBlockFrom or more) it is asked for, and for
// no other; `settle` then tells whether it did. The mapping is the allocator's from `adopt` on:
// one not given out goes back to the kernel when settled, or when the state closes. A later
// `adopt` settles the one before. Called only by the thread that may use the state.
struct LargeBlocks {
    void (*adopt)(lua_State* L, void* mapping, size_t length, size_t blockSize);
    bool (*settle)(lua_State* L);
};
constexpr size_t kLargeBlockHead = 16;
constexpr size_t kLargeBlockFrom = size_t(4) << 20;
// Lua 5.1 lays a string out as a header (union TString: next, type and mark bytes, hash and
// length, aligned as its largest scalar) followed by the bytes and a zero: it asks its allocator
// for a block of kLuaStringHead + length + 1 bytes and copies the bytes to kLuaStringHead. A Lua
// laying strings out otherwise asks for blocks of other sizes.
union LuaStringHeader {
    struct {
        void* next;
        unsigned char type, marked, reserved;
        unsigned hash;
        size_t length;
    } string;
    double number;
    void* pointer;
    long integer;
};
constexpr size_t kLuaStringHead = sizeof(LuaStringHeader);
// Publishes the allocator's large-block calls in the state's registry.
void OfferLargeBlocks(lua_State* L, const LargeBlocks* blocks);
// The large-block calls of the state's allocator, or null; touches no Lua value but the
// registry's field.
const LargeBlocks* FindLargeBlocks(lua_State* L);

}  // namespace nexa::lua
