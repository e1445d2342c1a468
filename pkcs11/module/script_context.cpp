// Script contexts: Lua states of a host application with the module's libraries, sharing nothing
// with the PKCS#11 host's state or the token states, whose print goes to a callback of the host.
// Everything that can raise (the libraries, an opener of the host, loading and running text) runs
// protected: Lua's panic would end the host process.
#include "pkcs11/module/tokend_interface.h"

#include "pkcs11/module/lua_arena.h"
#include "pkcs11/module/p11_host.h"

#include <cstring>
#include <new>

struct T_CTX {
    lua_State* L;
    T_PRINT_CALLBACK callback;
    void* user;
};

namespace {

constexpr int kOk = 0;
constexpr int kLuaFailure = 5;
constexpr int kBadArgument = 7;

// The replacement of print: each value's text and a tab, then "" with the end flag.
int l_print_f(lua_State* L) {
    const auto* ctx = static_cast<const T_CTX*>(lua_touserdata(L, lua_upvalueindex(1)));
    if (!ctx->callback)
        return 0;
    const int n = lua_gettop(L);
    lua_getglobal(L, "tostring");
    for (int i = 1; i <= n; ++i) {
        switch (lua_type(L, i)) {
        case LUA_TSTRING:
        case LUA_TNUMBER:
            lua_pushvalue(L, i);  // converted on the copy: the argument stays a number
            ctx->callback(ctx->user, lua_tostring(L, -1), 0);
            lua_pop(L, 1);
            break;
        case LUA_TBOOLEAN:
            ctx->callback(ctx->user, lua_toboolean(L, i) ? "<true>" : "<false>", 0);
            break;
        case LUA_TNIL:
            ctx->callback(ctx->user, "<nil>", 0);
            break;
        default:
            lua_pushvalue(L, -1);
            lua_pushvalue(L, i);
            lua_call(L, 1, 1);
            if (lua_type(L, -1) != LUA_TSTRING)
                return luaL_error(L,
                                  LUA_QL("tostring") " must return a string to " LUA_QL("print"));
            ctx->callback(ctx->user, lua_tostring(L, -1), 0);
            lua_pop(L, 1);
        }
        ctx->callback(ctx->user, "\t", 0);
    }
    ctx->callback(ctx->user, "", 1);
    return 0;
}

int openContext(lua_State* L) {
    auto* ctx = static_cast<T_CTX*>(lua_touserdata(L, 1));
    lua_settop(L, 0);
    openstdlibs(L);
    lua_pushlightuserdata(L, ctx);
    lua_pushcclosure(L, l_print_f, 1);
    lua_setglobal(L, "print");
    return 0;
}

// Hands the failure's prefix and message to the callback and pops the message.
int reportFailure(const T_CTX* ctx, const char* prefix) {
    if (ctx->callback) {
        ctx->callback(ctx->user, prefix, 0);
        ctx->callback(ctx->user, p11_error_text(ctx->L), 1);
    }
    lua_pop(ctx->L, 1);
    return kLuaFailure;
}

}  // namespace

int T_NCtx(T_PRINT_CALLBACK callback, void* user, T_CTX** out) {
    if (!out)
        return kBadArgument;
    *out = nullptr;
    auto* ctx = new (std::nothrow) T_CTX{nexa::NewArenaState(), callback, user};
    if (!ctx || !ctx->L) {
        delete ctx;
        return kLuaFailure;
    }
    if (lua_cpcall(ctx->L, openContext, ctx) != 0) {
        nexa::CloseArenaState(ctx->L);
        delete ctx;
        return kLuaFailure;
    }
    *out = ctx;
    return kOk;
}

int T_FCtx(T_CTX* ctx) {
    if (!ctx)
        return kOk;
    if (ctx->L)
        nexa::CloseArenaState(ctx->L);
    delete ctx;
    return kOk;
}

int T_ECtx(T_CTX* ctx, const char* text, long length, const char* chunk) {
    if (!ctx || !ctx->L || !text || length < -1)
        return kBadArgument;
    const size_t size = length == -1 ? strlen(text) : size_t(length);
    const int top = lua_gettop(ctx->L);
    int status = kOk;
    if (luaL_loadbuffer(ctx->L, text, size, chunk ? chunk : "<unnamed lua>") != 0)
        status = reportFailure(ctx, "LUA luaL_loadbuffer ERROR: ");
    else if (lua_pcall(ctx->L, 0, 0, 0) != 0)
        status = reportFailure(ctx, "LUA lua_pcall ERROR: ");
    lua_settop(ctx->L, top);
    return status;
}

int T_OLCtx(T_CTX* ctx, T_LIBRARY_OPENER opener) {
    if (!ctx || !ctx->L || !opener)
        return kBadArgument;
    const int status = lua_cpcall(ctx->L, opener, nullptr);
    lua_settop(ctx->L, 0);
    return status == 0 ? kOk : kLuaFailure;
}
