// The module's Lua host: the one Lua state of the PKCS#11 layer (from C_Initialize to
// C_Finalize), the global mutex that serialises every call into it, a fresh Lua thread per call,
// calls of the functions of the program's global table C, and the conversions between PKCS#11
// values and Lua values.
//
// The Lua interpreter raises errors with longjmp: code that runs inside p11_protected (the pushes,
// the call and the checks) keeps no object with a destructor alive.
#pragma once

#include "pkcs11/bindings/p11lib.h"
#include "pkcs11/module/p11.h"

#include <lua.hpp>

#include <stddef.h>

extern "C" {

/* The module's Lua state, or null while the host is not started. */
P11_EXPORT extern lua_State* gL;
/* Lua text (from malloc) a host application may set before C_Initialize: it runs once after the
   program and is freed when it returns 0; a failing text stays set. */
P11_EXPORT extern char* gStartCode;
/* The embedded Lua program (compiled chunk) and its length. */
P11_EXPORT extern const unsigned char p11lua[];
P11_EXPORT extern const size_t p11lua_len;
/* Kept for hosts that call it: does nothing, returns 0. */
P11_EXPORT int pthread_cleanup(void);
}

// Opens, through lua_call, the libraries every Lua state of the module has: base, table, io, os,
// string, math, debug, package (with Lua modules only, found through LUA_PATH when the process may
// trust its environment, and no package.loadlib), then pcsc, log, bin, der, p11, sm, w32, md,
// modules and bignum.
void openstdlibs(lua_State* L);

// The Lua states' own checks, kept in every build: a broken one ends the process.
[[noreturn]] void p11_assertion_failed(const char* file, unsigned line, const char* condition);
#define P11_ASSERT(condition) \
    ((condition) ? (void)0 : p11_assertion_failed(__FILE__, __LINE__, #condition))

// The text of the error object on top, without converting anything (which could raise again).
const char* p11_error_text(lua_State* L);

// Loads the program (fileName, else the embedded one) and runs it; the load's status (traced),
// a failing run being only traced. Raises only for lack of memory.
int p11_run_program(lua_State* L, const char* fileName);

// Starts gL: opens the libraries, loads the program (fileName, else the embedded one), runs it,
// runs gStartCode, requires "p11"; in multi-thread mode publishes the global lock to the program
// as global_lock_id. 0, CKR_HOST_MEMORY, or CKR_GENERAL_ERROR with gL closed again.
CK_RV initialize_lua(const char* fileName, bool multithread);
// Closes gL.
void finalize_lua();

// p11_exit with this code writes no EXIT line.
constexpr CK_RV kNoExitLine = ~CK_RV(0);

// Takes the global mutex and, with a name, traces "ENTER: <name>". Without a Lua state returns
// CKR_CRYPTOKI_NOT_INITIALIZED; with thread (and ref) given, hands out a Lua thread anchored by
// *ref: the one the last finished call left, else a new one (CKR_HOST_MEMORY when making it
// fails). Every entry, failed or not, ends with p11_exit.
CK_RV p11_enter(const char* name, lua_State** thread, int* ref);
// Keeps the thread for the next call or releases it, traces "EXIT: <code>" unless kNoExitLine,
// releases the global mutex and returns code.
CK_RV p11_exit(CK_RV code, int ref);

// Calls C[name] (read raw) with the nargs values on top of T and exactly nres results. Its first
// result is the CK_RV: on 0 the other nres-1 results stay on T, the last on top; otherwise they
// are dropped and the code (CKR_GENERAL_ERROR for errors and malformed codes) is returned.
CK_RV p11_call_global_fn(lua_State* T, const char* name, int nargs, int nres);
// The number at index as a CK_RV, removing it: CKR_GENERAL_ERROR unless it is in [0, 4294967295].
CK_RV p11_pop_RV(lua_State* T, int index);

// A global table of functions that answer a status first: the engine's C, the token bridge's
// tokend. caller names the calling function in trace lines, rvName the status.
struct LuaTable {
    const char* name;
    const char* caller;
    const char* rvName;
    CK_RV failure;  // the answer to every failure of the call itself
};
// p11_call_global_fn and p11_pop_RV over any such table.
CK_RV call_table_fn(lua_State* T, const LuaTable& table, const char* name, int nargs, int nres);
CK_RV pop_table_RV(lua_State* T, int index, const LuaTable& table);

// Runs body(T) as one protected call on T, so that running out of memory while pushing raises
// no unprotected Lua error. Its result; when the interpreter raised outside the called Lua
// function, failure, which when left CKR_GENERAL_ERROR becomes CKR_HOST_MEMORY for a lack of
// memory. T's stack is empty again afterwards.
template <class Body>
CK_RV p11_protected(lua_State* T, Body& body, CK_RV failure = CKR_GENERAL_ERROR);

// Pushes (C value -> Lua value on top of T).
void p11_push_CK_BBOOL(lua_State* T, CK_BBOOL value);
void p11_push_CK_ULONG(lua_State* T, CK_ULONG value);
void p11_push_CK_FLAGS(lua_State* T, CK_FLAGS value);
void p11_push_CK_UTF8CHAR_PTR(lua_State* T, const void* data, CK_ULONG length);
// The template stays valid until p11_release_template; a null array pushes an empty template.
// Null when there is no memory to keep the caller's lengths (the call then ends with
// CKR_HOST_MEMORY).
CK_TEMPLATE_UDATA* p11_push_CK_ATTRIBUTE_PTR(lua_State* T, CK_ATTRIBUTE_PTR pTemplate,
                                             CK_ULONG ulCount);
// Ends the template of a call whose result is rv, and gives the call's result: when the call
// failed after a value did not fit in the caller's buffer, CKR_BUFFER_TOO_SMALL, the entry
// holding the length the value needed.
CK_RV p11_release_template(CK_TEMPLATE_UDATA* templ, CK_RV rv);
void p11_push_CK_MECHANISM_PTR(lua_State* T, const CK_MECHANISM* pMechanism);
// The caller's output space: *pulLen as a number when output is given, else nil.
void p11_push_space(lua_State* T, const void* output, const CK_ULONG* pulLen);

// Checks: take the value on top of T (popping it, whether it passes or not) and write the C value;
// CKR_OK or CKR_GENERAL_ERROR with a trace line. A number in [0, 4294967295] is a CK_ULONG, its
// fraction dropped, 4294967295 standing for the native CK_UNAVAILABLE_INFORMATION.
CK_RV p11_check_CK_BYTE(lua_State* T, CK_BYTE* out);
CK_RV p11_check_CK_ULONG(lua_State* T, CK_ULONG* out);
CK_RV p11_check_CK_FLAGS(lua_State* T, CK_FLAGS* out);
CK_RV p11_check_CK_CHAR(lua_State* T, CK_CHAR* out, size_t width);
CK_RV p11_check_CK_UTF8CHAR(lua_State* T, CK_UTF8CHAR* out, size_t width);
CK_RV p11_check_CK_VERSION(lua_State* T, CK_VERSION* out);
CK_RV p11_check_CK_INFO(lua_State* T, CK_INFO* out);
CK_RV p11_check_CK_SLOT_INFO(lua_State* T, CK_SLOT_INFO* out);
CK_RV p11_check_CK_TOKEN_INFO(lua_State* T, CK_TOKEN_INFO* out);
CK_RV p11_check_CK_MECHANISM_INFO(lua_State* T, CK_MECHANISM_INFO* out);
CK_RV p11_check_CK_SESSION_INFO(lua_State* T, CK_SESSION_INFO* out);
// The value on top as a CK_ULONG clamped to [0, 4294967295] (NaN and non-numbers as 0, the top
// value as CK_UNAVAILABLE_INFORMATION), popped.
CK_ULONG p11_pop_clamped_CK_ULONG(lua_State* T);

// A trace line formatted by printf rules (names stand in the text as they are).
void p11_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

namespace nexa::p11host {

template <class Body>
struct ProtectedCall {
    Body* body;
    CK_RV rv;
};

template <class Body>
int runProtected(lua_State* T) {
    auto* call = static_cast<ProtectedCall<Body>*>(lua_touserdata(T, 1));
    lua_settop(T, 0);
    call->rv = (*call->body)(T);
    return 0;
}

// Traces the error left on T by a failed protected call, pops it and gives its CK_RV.
CK_RV ProtectedFailure(lua_State* T, int status, CK_RV failure);

}  // namespace nexa::p11host

template <class Body>
CK_RV p11_protected(lua_State* T, Body& body, CK_RV failure) {
    nexa::p11host::ProtectedCall<Body> call{&body, failure};
    const int status = lua_cpcall(T, nexa::p11host::runProtected<Body>, &call);
    return status == 0 ? call.rv : nexa::p11host::ProtectedFailure(T, status, failure);
}
