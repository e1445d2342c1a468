// Lua library "md": incremental SHA-1, SHA-224, SHA-256, SHA-384 and SHA-512 digests, each a
// userdata "USHACTX" with reset, update and final.
#pragma once

#include <lua.hpp>

extern "C" {

/* Registers the metatable "USHACTX" and the library table "md"; returns 1. */
int luaopen_md(lua_State* L);
}
