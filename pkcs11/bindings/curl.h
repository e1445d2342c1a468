// Lua library "curl": libcurl's easy interface in the shape of the luacurl binding (objects
// "curlT" with setopt, perform, getinfo and close; escape, unescape; libcurl's constants), and a
// one-call form post, url_post. Transfers run with the module's global lock released; callbacks
// into Lua take it again.
#pragma once

#include <lua.hpp>

extern "C" {

/* Initialises libcurl once per process, registers the metatable "curlT" and the library table
   "curl" with its functions, information fields and constants; returns 1. */
int luaopen_luacurl(lua_State* L);
}
