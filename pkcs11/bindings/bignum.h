// Lua library "bignum": arbitrary-precision signed integers over mbed TLS's multi-precision
// module, as userdata "MPI_NUMBER": read from text or raw bytes, arithmetic, modular
// exponentiation, comparison, shifts, text forms and RSA key generation.
#pragma once

#include <mbedtls/bignum.h>
#include <lua.hpp>

extern "C" {

/* Pushes a new big number of value 0 and returns its integer. */
mbedtls_mpi* new_mpi(lua_State* L);
/* The integer of the big number at index; anything else raises the argument error
   "bad BIGNUMBER". */
mbedtls_mpi* check_mpi(lua_State* L, int index);
/* Registers the metatable "MPI_NUMBER" and the library table "bignum"; returns 1. */
int luaopen_bignum(lua_State* L);
}
