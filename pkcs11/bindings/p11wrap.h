// Lua library "p11wrap": loads another PKCS#11 library and drives it as a client (slots, sessions,
// login, objects, signing, decryption, key generation) through a library object "P11_LIB".
#pragma once

#include <lua.hpp>

extern "C" {

/* Registers the metatable "P11_LIB" and the library table "p11wrap" (load, osname); returns 1. */
int luaopen_p11wrap(lua_State* L);
}
