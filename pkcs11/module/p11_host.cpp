#include "pkcs11/module/p11_host.h"

#include "pkcs11/bindings/bignum.h"
#include "pkcs11/bindings/bin.h"
#include "pkcs11/bindings/curl.h"
#include "pkcs11/bindings/der.h"
#include "pkcs11/bindings/loglib.h"
#include "pkcs11/bindings/md.h"
#include "pkcs11/bindings/modules.h"
#include "pkcs11/bindings/p11wrap.h"
#include "pkcs11/bindings/pcsc.h"
#include "pkcs11/bindings/sm.h"
#include "pkcs11/bindings/w32.h"
#include "pkcs11/core/clog.h"
#include "pkcs11/core/locking.h"
#include "pkcs11/module/lua_arena.h"
#include "pkcs11/module/trusted_file.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

lua_State* gL = nullptr;
char* gStartCode = nullptr;

// The HID variant of the module adds a "window" library; the PC/SC variant has none.
extern "C" int luaopen_window(lua_State* L) __attribute__((weak));

namespace {

// One mutex for the life of the module: a C_WaitForSlotEvent that is sleeping when C_Finalize
// runs still takes it afterwards.
pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;

lua_State* currentState() {
    return __atomic_load_n(&gL, __ATOMIC_ACQUIRE);
}

// The package library with Lua modules only: no package.loadlib, no searcher of native code, an
// empty cpath, and LUA_PATH honoured only where the process may trust its environment. Native code
// loaded by the program could call back into the module while its lock is held.
int openPackage(lua_State* L) {
    lua_pushcfunction(L, luaopen_package);
    lua_pushstring(L, LUA_LOADLIBNAME);
    lua_call(L, 1, 1);

    const char* path = secure_getenv(LUA_PATH);
    if (!path) {
        lua_pushstring(L, LUA_PATH_DEFAULT);
    } else {
        // As the interpreter does: ";;" stands for the default path.
        luaL_gsub(L, path, LUA_PATHSEP LUA_PATHSEP, LUA_PATHSEP "\1" LUA_PATHSEP);
        luaL_gsub(L, lua_tostring(L, -1), "\1", LUA_PATH_DEFAULT);
        lua_remove(L, -2);
    }
    lua_setfield(L, -2, "path");
    lua_pushliteral(L, "");
    lua_setfield(L, -2, "cpath");
    lua_pushnil(L);
    lua_setfield(L, -2, "loadlib");

    // Searchers 1 and 2 (preload, Lua files) stay; 3 and 4 load native code.
    lua_getfield(L, -1, "loaders");
    for (int i = 4; i >= 3; --i) {
        lua_pushnil(L);
        lua_rawseti(L, -2, i);
    }
    lua_pop(L, 1);
    return 1;
}

const luaL_Reg kLibraries[] = {
    {"", luaopen_base},
    {LUA_TABLIBNAME, luaopen_table},
    {LUA_IOLIBNAME, luaopen_io},
    {LUA_OSLIBNAME, luaopen_os},
    {LUA_STRLIBNAME, luaopen_string},
    {LUA_MATHLIBNAME, luaopen_math},
    {LUA_DBLIBNAME, luaopen_debug},
    {LUA_LOADLIBNAME, openPackage},
    {"pcsc", luaopen_pcsc},
    {"log", luaopen_log},
    {"bin", luaopen_bin},
    {"der", luaopen_der},
    {"p11", luaopen_p11},
    {"sm", luaopen_sm},
    {"w32", luaopen_w32},
    {"md", luaopen_md},
    {"p11wrap", luaopen_p11wrap},
    {"modules", luaopen_modules},
    {"bignum", luaopen_bignum},
    {"curl", luaopen_luacurl},
    {nullptr, nullptr},
};

int report(lua_State* L, int status) {
    if (status != 0) {
        cLogTracef("LUA: %s", p11_error_text(L));
        lua_pop(L, 1);
    }
    return status;
}

// Lets the bindings release the global lock around blocking calls in multi-thread mode.
void p11_lock_routine(int flag) {
    if (flag) {
        cLogTracef("[TID: %x] p11_lock_routine: locking GL", unsigned(gettid()));
        pthread_mutex_lock(&g_mutex);
    } else {
        cLogTracef("[TID: %x] p11_lock_routine: unlocking GL", unsigned(gettid()));
        pthread_mutex_unlock(&g_mutex);
    }
}

struct StartRecord {
    int status;
    const char* fileName;
    bool multithread;
};

// Runs the start-up steps; any step that fails records its status and ends the start.
int runStartCode(lua_State* L) {
    cLogTrace(gStartCode);
    int status = luaL_loadbuffer(L, gStartCode, strlen(gStartCode), gStartCode);
    if (status != 0) {
        cLogTracef("LUA luaL_loadbuffer ERROR: %s", p11_error_text(L));
        lua_pop(L, 1);
        return status;
    }
    status = lua_pcall(L, 0, 1, 0);
    if (status != 0) {
        cLogTracef("LUA lua_pcall ERROR: %s", p11_error_text(L));
        lua_pop(L, 1);
        return status;
    }
    if (p11_pop_RV(L, -1) != CKR_OK) {
        cLogTrace("LUA gStartCode execution ERROR");
        return 1;
    }
    free(gStartCode);
    gStartCode = nullptr;
    return 0;
}

int pmain(lua_State* L) {
    auto* start = static_cast<StartRecord*>(lua_touserdata(L, 1));
    lua_settop(L, 0);
    openstdlibs(L);
    start->status = p11_run_program(L, start->fileName);
    if (start->status != 0)
        return 0;

    if (gStartCode) {
        start->status = runStartCode(L);
        if (start->status != 0)
            return 0;
    }

    lua_getglobal(L, "require");
    lua_pushliteral(L, "p11");
    const int status = lua_pcall(L, 1, 1, 0);
    if (status != 0)
        cLogTracef("ERROR: require(\"p11\") => %s.", p11_error_text(L));
    lua_pop(L, 1);
    start->status = status;

    if (status == 0 && start->multithread) {
        const int slot = locking_register(p11_lock_routine);
        if (slot >= 0) {
            lua_pushinteger(L, slot);
            lua_setglobal(L, "global_lock_id");
        }
    }
    return 0;
}

struct NewThread {
    lua_State* thread;
    int ref;
};

int makeThread(lua_State* L) {
    auto* made = static_cast<NewThread*>(lua_touserdata(L, 1));
    made->thread = lua_newthread(L);
    made->ref = luaL_ref(L, LUA_REGISTRYINDEX);
    return 0;
}

// The thread of the last finished call, kept (with its registry reference) for the next one:
// a new thread a call costs its allocation, a registry entry and the collector's work. Guarded by
// g_mutex; none while no call has finished since the state opened.
NewThread g_idle{nullptr, LUA_NOREF};

// Keeps the finished call's thread for the next call when none is kept and the call left it
// clean; releases it otherwise. Values the call left above the thread's top are not kept alive:
// the collector clears or ignores a stack above its top.
void releaseThread(lua_State* L, int ref) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
    lua_State* T = lua_tothread(L, -1);
    lua_pop(L, 1);
    if (!g_idle.thread && T && lua_status(T) == 0 && lua_gettop(T) == 0) {
        g_idle = NewThread{T, ref};
        return;
    }
    luaL_unref(L, LUA_REGISTRYINDEX, ref);
}

}  // namespace

namespace nexa::p11host {

CK_RV ProtectedFailure(lua_State* T, int status, CK_RV failure) {
    cLogTracef("ERROR: Lua interpreter: %s", p11_error_text(T));
    lua_pop(T, 1);
    return status == LUA_ERRMEM && failure == CKR_GENERAL_ERROR ? CKR_HOST_MEMORY : failure;
}

}  // namespace nexa::p11host

int p11_run_program(lua_State* L, const char* fileName) {
    int status;
    if (fileName) {
        cLogTracef(">>> USING LUA CODE IN FILENAME: %s", fileName);
        status = luaL_loadfile(L, fileName);
    } else {
        cLogTrace(">>> USING EMBEDDED LUA CODE");
        status = luaL_loadbuffer(L, reinterpret_cast<const char*>(p11lua), p11lua_len, "=p11lua");
    }
    if (report(L, status) != 0)
        return status;
    // A failing program chunk is only logged: require decides.
    report(L, lua_pcall(L, 0, 0, 0));
    return 0;
}

void p11_assertion_failed(const char* file, unsigned line, const char* condition) {
    fprintf(stderr, "%s:%u: failed assertion `%s'\n", file, line, condition);
    abort();
}

const char* p11_error_text(lua_State* L) {
    return lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "(error with no message)";
}

extern "C" int pthread_cleanup(void) {
    return 0;
}

void openstdlibs(lua_State* L) {
    for (const luaL_Reg* library = kLibraries; library->func; ++library) {
        lua_pushcfunction(L, library->func);
        lua_pushstring(L, library->name);
        lua_call(L, 1, 0);
    }
    if (luaopen_window) {
        lua_pushcfunction(L, luaopen_window);
        lua_pushstring(L, "window");
        lua_call(L, 1, 0);
    }
    lua_getglobal(L, "modules");
    lua_pushcfunction(L, luaReadOwnedFile);
    lua_setfield(L, -2, "read_owned_file");
    lua_pop(L, 1);
}

CK_RV initialize_lua(const char* fileName, bool multithread) {
    P11_ASSERT(gL == NULL);
    lua_State* L = nexa::NewArenaState();
    if (!L)
        return CKR_HOST_MEMORY;
    StartRecord start{0, fileName, multithread};
    const int status = report(L, lua_cpcall(L, pmain, &start));
    if (status != 0 || start.status != 0) {
        nexa::CloseArenaState(L);
        return CKR_GENERAL_ERROR;
    }
    __atomic_store_n(&gL, L, __ATOMIC_RELEASE);
    return CKR_OK;
}

void finalize_lua() {
    P11_ASSERT(gL != NULL);
    lua_State* L = gL;
    __atomic_store_n(&gL, nullptr, __ATOMIC_RELEASE);
    g_idle = NewThread{nullptr, LUA_NOREF};
    nexa::CloseArenaState(L);
}

CK_RV p11_enter(const char* name, lua_State** thread, int* ref) {
    if (thread) {
        *thread = nullptr;
        *ref = LUA_NOREF;
    }
    pthread_mutex_lock(&g_mutex);
    if (name)
        cLogTracef("ENTER: %s", name);
    lua_State* L = currentState();
    if (!L)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    P11_ASSERT(lua_gettop(gL) == 0);
    if (thread && g_idle.thread) {
        *thread = std::exchange(g_idle.thread, nullptr);
        *ref = std::exchange(g_idle.ref, LUA_NOREF);
    } else if (thread) {
        NewThread made{nullptr, LUA_NOREF};
        const int status = lua_cpcall(L, makeThread, &made);
        if (status != 0)
            return nexa::p11host::ProtectedFailure(L, status, CKR_GENERAL_ERROR);
        *thread = made.thread;
        *ref = made.ref;
    }
    P11_ASSERT(lua_gettop(gL) == 0);
    return CKR_OK;
}

CK_RV p11_exit(CK_RV code, int ref) {
    if (lua_State* L = currentState()) {
        if (ref > 0)
            releaseThread(L, ref);
        P11_ASSERT(lua_gettop(gL) == 0);
    }
    if (code != kNoExitLine)
        cLogTracef("EXIT: %x", unsigned(code));
    pthread_mutex_unlock(&g_mutex);
    return code;
}

namespace {

const LuaTable kEngineTable{"C", "p11_call_global_fn", "CK_RV", CKR_GENERAL_ERROR};

// Trace texts name the table's status as it stands, not as a quoted value.
void traceRV(const LuaTable& table, const char* problem) {
    char line[96];
    snprintf(line, sizeof line, "ERROR: %s %s", table.rvName, problem);
    cLogTrace(line);
}

}  // namespace

CK_RV pop_table_RV(lua_State* T, int index, const LuaTable& table) {
    const int at = index < 0 ? lua_gettop(T) + index + 1 : index;
    if (lua_type(T, at) != LUA_TNUMBER) {
        traceRV(table, "not a LUA_TNUMBER");
        lua_remove(T, at);
        return table.failure;
    }
    const lua_Number rv = lua_tonumber(T, at);
    lua_remove(T, at);
    if (!(rv >= 0 && rv <= 4294967295.0)) {
        traceRV(table, "not in the [0;4294967295] range");
        return table.failure;
    }
    return CK_RV(rv);
}

namespace {

// "<kind>: <caller>(<name>, nargs, nres) -- <rest>", the caller and rest as they stand; rest may
// format one more value.
template <class... Extra>
void traceCall(const LuaTable& table, const char* kind, const char* rest, const char* name,
               int nargs, int nres, Extra... extra) {
    if (!cLogActive())
        return;
    char format[160];
    snprintf(format, sizeof format, "%s: %s(%%s, %%d, %%d) -- %s", kind, table.caller, rest);
    cLogTracef(format, name, nargs, nres, extra...);
}

}  // namespace

CK_RV call_table_fn(lua_State* T, const LuaTable& table, const char* name, int nargs, int nres) {
    lua_pushstring(T, table.name);
    lua_rawget(T, LUA_GLOBALSINDEX);
    if (!lua_istable(T, -1)) {
        lua_pop(T, nargs + 1);
        char rest[64];
        snprintf(rest, sizeof rest, "%s is not a table.", table.name);
        traceCall(table, "ERROR", rest, name, nargs, nres);
        return table.failure;
    }
    lua_pushstring(T, name);
    lua_rawget(T, -2);
    lua_remove(T, -2);
    if (!lua_isfunction(T, -1)) {
        lua_pop(T, nargs + 1);
        traceCall(table, "ERROR", "is not a function.", name, nargs, nres);
        return table.failure;
    }
    lua_insert(T, -(nargs + 1));
    if (lua_pcall(T, nargs, nres, 0) != 0) {
        traceCall(table, "ERROR", "%s", name, nargs, nres,
                  lua_isstring(T, -1) ? lua_tostring(T, -1) : "(error object is not a string)");
        lua_pop(T, 1);
        return table.failure;
    }
    const CK_RV rv = pop_table_RV(T, -nres, table);
    if (rv != CKR_OK) {
        traceCall(table, "ERROR", "failed with rv=%d", name, nargs, nres, int(rv));
        lua_pop(T, nres - 1);
        return rv;
    }
    traceCall(table, "OK", "SUCCESS!", name, nargs, nres);
    return CKR_OK;
}

CK_RV p11_pop_RV(lua_State* T, int index) {
    return pop_table_RV(T, index, kEngineTable);
}

CK_RV p11_call_global_fn(lua_State* T, const char* name, int nargs, int nres) {
    return call_table_fn(T, kEngineTable, name, nargs, nres);
}

void p11_trace(const char* format, ...) {
    char line[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    cLogTrace(line);
}
