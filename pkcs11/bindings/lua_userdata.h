// Typed userdata of the bindings: a userdata whose metatable is the one registered under a name.
#pragma once

#include <lua.hpp>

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

}  // namespace nexa::lua
