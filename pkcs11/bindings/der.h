// Lua library "der": one level of DER split into {tag, value} elements, and one element built
// from a tag byte and its content.
#pragma once

#include <lua.hpp>

extern "C" {

/* Registers the library table "der" (parse, build); returns 1. */
int luaopen_der(lua_State* L);
}
