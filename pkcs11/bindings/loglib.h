// Lua library "log": the Lua program's trace output into the module's trace log.
#pragma once

#include <lua.hpp>

extern "C" {

/* Registers the library table "log" (error, warning, info, output); returns 1. */
int luaopen_log(lua_State* L);
}
