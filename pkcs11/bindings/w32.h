// Lua library "w32": what the Lua program asks of the desktop: the PIN dialogs of the signature
// application and message boxes through the PIN dialog helper, a millisecond clock, random numbers,
// and the inert attribute cache and notifications.
#pragma once

#include <lua.hpp>

extern "C" {

/* Registers the library table "w32"; returns 1. */
int luaopen_w32(lua_State* L);
}
