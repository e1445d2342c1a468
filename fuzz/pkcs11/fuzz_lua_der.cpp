// Input: bytes given to der.parse of the module's Lua library der (certificates and card files
// the program splits one level at a time).
#include "pkcs11/bindings/der.h"

#include <cstddef>
#include <cstdint>

namespace {

lua_State* state() {
    static lua_State* L = [] {
        lua_State* s = luaL_newstate();
        luaL_openlibs(s);
        lua_pushcfunction(s, luaopen_der);
        lua_call(s, 0, 0);
        return s;
    }();
    return L;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lua_State* L = state();
    lua_getglobal(L, "der");
    lua_getfield(L, -1, "parse");
    lua_pushlstring(L, reinterpret_cast<const char*>(data), size);
    lua_pcall(L, 1, 1, 0);
    lua_settop(L, 0);
    return 0;
}
