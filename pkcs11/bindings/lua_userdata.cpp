#include "pkcs11/bindings/lua_userdata.h"

#include <cstdlib>
#include <cstring>

namespace nexa::lua {

namespace {

constexpr char kScratchType[] = "nexa.scratch";
constexpr char kReserveLargeKey[] = "nexa.reserve_large";

int scratchCollect(lua_State* L) {
    ReleaseScratch(static_cast<Scratch*>(lua_touserdata(L, 1)));
    return 0;
}

}  // namespace

Scratch* NewScratch(lua_State* L) {
    auto* scratch = static_cast<Scratch*>(lua_newuserdata(L, sizeof(Scratch)));
    scratch->data = nullptr;
    scratch->size = 0;
    if (luaL_newmetatable(L, kScratchType)) {
        lua_pushcfunction(L, scratchCollect);
        lua_setfield(L, -2, "__gc");
    }
    lua_setmetatable(L, -2);
    return scratch;
}

unsigned char* ScratchAlloc(lua_State* L, Scratch* scratch, size_t size) {
    ReleaseScratch(scratch);
    scratch->data = static_cast<unsigned char*>(calloc(size ? size : 1, 1));
    if (!scratch->data)
        luaL_error(L, "not enough memory");
    scratch->size = size;
    return scratch->data;
}

void ReleaseScratch(Scratch* scratch) {
    if (scratch->data) {
        explicit_bzero(scratch->data, scratch->size);
        free(scratch->data);
    }
    scratch->data = nullptr;
    scratch->size = 0;
}

void OfferReserveLarge(lua_State* L, ReserveLarge reserve) {
    lua_pushlightuserdata(L, reinterpret_cast<void*>(reserve));
    lua_setfield(L, LUA_REGISTRYINDEX, kReserveLargeKey);
}

ReserveLarge FindReserveLarge(lua_State* L) {
    lua_getfield(L, LUA_REGISTRYINDEX, kReserveLargeKey);
    auto reserve = reinterpret_cast<ReserveLarge>(lua_touserdata(L, -1));
    lua_pop(L, 1);
    return reserve;
}

}  // namespace nexa::lua
