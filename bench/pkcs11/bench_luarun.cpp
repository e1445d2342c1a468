// Runs a Lua benchmark script with the libraries it measures (bin, p11, p11wrap, curl) opened as
// the module opens them, in a state over the module's own allocator; the script's arguments are
// in the global table arg.
//   bench_luarun script.lua [arguments...]
#include "pkcs11/bindings/bin.h"
#include "pkcs11/bindings/curl.h"
#include "pkcs11/bindings/p11lib.h"
#include "pkcs11/bindings/p11wrap.h"
#include "pkcs11/module/lua_arena.h"

#include <cstdio>
#include <initializer_list>

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: bench_luarun script.lua [arguments...]\n");
        return 2;
    }
    lua_State* L = nexa::NewArenaState();
    luaL_openlibs(L);
    for (lua_CFunction open : {luaopen_bin, luaopen_p11, luaopen_p11wrap, luaopen_luacurl}) {
        lua_pushcfunction(L, open);
        lua_call(L, 0, 0);
    }
    lua_newtable(L);
    for (int i = 2; i < argc; ++i) {
        lua_pushstring(L, argv[i]);
        lua_rawseti(L, -2, i - 1);
    }
    lua_setglobal(L, "arg");
    const int status = luaL_dofile(L, argv[1]);
    if (status != 0)
        fprintf(stderr, "%s\n", lua_tostring(L, -1));
    nexa::CloseArenaState(L);
    return status == 0 ? 0 : 1;
}
