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

// A state's allocator may offer to keep ready, never written, the block its next allocation of
// about size bytes gets: the offer returns that block's pages and sets length (null and 0 when it
// has none), for the caller to bring them in ahead while it works; populating pages changes no
// byte. Called only by the thread that may use the state.
using ReserveLarge = void* (*)(lua_State* L, size_t size, size_t* length);
// Publishes the offer in the state's registry.
void OfferReserveLarge(lua_State* L, ReserveLarge reserve);
// The offer the state's allocator made, or null; touches no Lua value but the registry's field.
ReserveLarge FindReserveLarge(lua_State* L);

}  // namespace nexa::lua
