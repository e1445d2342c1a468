// Lua library "modules": the path of the module file, from which the program names its
// configuration and interop files.
#pragma once

#include <lua.hpp>

extern "C" {

/* Registers the library table "modules" (modulepath); returns 1. */
int luaopen_modules(lua_State* L);
}
