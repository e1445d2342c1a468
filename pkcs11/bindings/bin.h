// Lua library "bin": the 32-bit flag word type "flags" (in which every CK_FLAGS value crosses
// between the host and the Lua program), binary record reading, little-endian integers, CRC-16,
// masked comparison, byte reversal and Base64.
#pragma once

#include <lua.hpp>

#include <stddef.h>
#include <stdint.h>

extern "C" {

/* Registers the metatable "flags" and the library table "bin"; returns 1. */
int luaopen_bin(lua_State* L);
/* Pushes a new flag word of value 0 and returns a pointer to its word. */
uint32_t* new_flags(lua_State* L);
/* The word of the flag word at index; anything else raises the argument error "bad flags". */
uint32_t* check_flags(lua_State* L, int index);
/* CRC-16/CCITT-FALSE (polynomial 0x1021, initial 0xFFFF); 0xFFFF for no data. */
uint16_t Crc16(const void* data, size_t length);
}
