// The constant tables of the library p11.
#pragma once

#include <lua.hpp>

namespace nexa::p11 {

// Sets the globals CKF, CK, CKA, CKC, CKK, CKM, CKO, CKR, CKS, CKU in this order; CKF's values
// are flag words of the library bin, all others Lua numbers.
void RegisterConstantTables(lua_State* L);

}  // namespace nexa::p11
