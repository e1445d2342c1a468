// Lua library "sm": the card-side cryptography of the national services card: 3DES MAC,
// encryption and decryption with 24-byte keys, secure-messaging wrapping of command and response
// APDUs, random bytes (0-254) and the secure-messaging keys of the signature application.
#pragma once

#include <lua.hpp>

extern "C" {

/* Registers the library table "sm"; returns 1. */
int luaopen_sm(lua_State* L);
}
