// The module's PKCS#11 front end: the exported C_ functions, which go to the hook plug-in where
// its list fills the entry and to the module's own IC_ layer otherwise, and the IC_ layer, which
// runs most calls on the Lua program through the host.
#include "pkcs11/module/p11.h"

#include "pkcs11/core/clog.h"
#include "pkcs11/core/module_conf.h"
#include "pkcs11/core/module_path.h"
#include "pkcs11/module/p11_host.h"
#include "pkcs11/module/p11_kinds.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

// Handle of the loaded plug-in, null when there is none. In the code here it is read and changed
// only while C_Initialize or C_Finalize holds the front lock, so plain accesses are enough.
DYN_LIBRARY* g_hHookPlugin = nullptr;
// The plug-in's function list, null while calls go to the IC_ layer. Forwarded calls read it
// without the front lock, so every access to it here is atomic.
CK_FUNCTION_LIST_PTR g_pHookPluginFnList = nullptr;

namespace {

// Set by C_Initialize whichever side did the work, the plug-in or the IC_ layer. It is therefore
// not the same as having a Lua state: p11_notmipl looks at gL for that.
std::atomic<int> s_initialized{0};
// This switch and the next are cleared at the start of every effective C_Initialize and then set
// from the configuration, so a setting taken out of the file is gone after the next finalise and
// initialise.
std::atomic<int> s_wait_for_slot_event_enabled{0};
std::atomic<int> s_multithread_enabled{0};
// Every finalisation counts, so that a waiting C_WaitForSlotEvent ends even when C_Initialize
// has run again while it slept.
std::atomic<unsigned> s_finalizations{0};
// Serialises C_Initialize and C_Finalize; taken before the global mutex.
pthread_mutex_t s_frontMutex = PTHREAD_MUTEX_INITIALIZER;

// Holds the front mutex for a scope, so that each early return of C_Initialize and C_Finalize
// releases it. The mutex is a default one and not recursive: code running under it must not call
// either function again on the same thread. The IC_ versions do not take it, so a plug-in can call
// them from its own C_Initialize.
class FrontLock {
public:
    FrontLock() { pthread_mutex_lock(&s_frontMutex); }
    ~FrontLock() { pthread_mutex_unlock(&s_frontMutex); }
    FrontLock(const FrontLock&) = delete;
    FrontLock& operator=(const FrontLock&) = delete;
};

// P11_FUNCTIONS expands to one entry per function, and the lists below are filled by position. The
// order in that macro must therefore be the order of the fields in CK_FUNCTION_LIST.
#define P11_PUBLIC_ENTRY(Name, method, params, args) C_##Name,
#define P11_INTERNAL_ENTRY(Name, method, params, args) IC_##Name,
const CK_FUNCTION_LIST kPublicList = {{2, 20}, P11_FUNCTIONS(P11_PUBLIC_ENTRY)};
// The list given to the plug-in. Its entries lead straight to the IC_ layer and skip the
// forwarders: a plug-in whose C_Sign calls C_Sign of this list reaches IC_Sign, where the public
// entry would lead back into the plug-in without end.
const CK_FUNCTION_LIST kInternalList = {{2, 20}, P11_FUNCTIONS(P11_INTERNAL_ENTRY)};
#undef P11_PUBLIC_ENTRY
#undef P11_INTERNAL_ENTRY

// The acquire load pairs with the release stores in C_Initialize and unloadPlugin: a thread that
// sees a new list also sees everything written before it was published.
const CK_FUNCTION_LIST* hookList() {
    return __atomic_load_n(&g_pHookPluginFnList, __ATOMIC_ACQUIRE);
}

void unloadPlugin() {
    // The list goes before the library does, so that a call starting from here on finds no plug-in
    // entry and takes the IC_ layer instead of jumping into code about to be unloaded.
    // C_Initialize comes through here without a plug-in too, so the handle passed on may be null.
    __atomic_store_n(&g_pHookPluginFnList, nullptr, __ATOMIC_RELEASE);
    dyn_FreeLibrary(g_hHookPlugin);
    g_hHookPlugin = nullptr;
}

// Only a bare file name names a plug-in: it is looked for in the module's own folder, so the
// configuration cannot reach a library anywhere else. The module itself (under any name that
// leads to its file) is no plug-in: its C_Initialize would wait for the lock held here.
void loadPlugin(const std::string& name, const std::string& modulePath) {
    // The names "." and ".." hold no separator but lead to folders, so they need a test of their
    // own. An empty name is already sorted out by readConfiguration.
    if (name.find_first_of("/\\") != std::string::npos || name == "." || name == "..") {
        cLogTracef("C_Initialize: plug-in ignored, not a file name in the module's folder: '%s'",
                   name.c_str());
        return;
    }
    // Keeps the module's path up to and including its last slash: "/usr/lib/module.so" and
    // "hook.so" give "/usr/lib/hook.so".
    const std::string pluginPath = modulePath.substr(0, modulePath.rfind('/') + 1) + name;
    cLogTracef("C_Initialize: szPluginPath: '%s'", pluginPath.c_str());
    struct stat plugin {};
    struct stat module {};
    // Device and inode together identify a file, so a symbolic or hard link to the module is
    // recognised where comparing the paths would miss it. When the plug-in file does not exist the
    // test does not apply, and the outcome is left to dyn_LoadLibrary.
    if (stat(pluginPath.c_str(), &plugin) == 0 && stat(modulePath.c_str(), &module) == 0 &&
        plugin.st_dev == module.st_dev && plugin.st_ino == module.st_ino) {
        cLogTracef("C_Initialize: plug-in ignored, it is the module itself: '%s'",
                   pluginPath.c_str());
        return;
    }
    unloadPlugin();
    g_hHookPlugin = dyn_LoadLibrary(pluginPath.c_str());
}

// The module's path followed by ".conf"; a missing file or key leaves the defaults.
void readConfiguration() {
    // Building the paths can throw when memory runs out, and no exception may leave through the C
    // interface to the host. The plug-in is read last, so a failure while its path is made leaves
    // the two switches as they were read.
    try {
        const std::string confPath = nexa::ModuleConfPath();
        if (confPath.empty())
            return;
        cLogTracef("C_Initialize: reading configuration file: '%s'", confPath.c_str());
        const auto setting = [&confPath](std::string_view key) {
            return nexa::ReadConfSetting(confPath.c_str(), key);
        };
        // The values are compared exactly, including case: "True" or "1" leaves the function
        // disabled, and so does a missing key. The other switch follows the same rule with its own
        // word, "Enabled".
        if (setting("waitslotevent") == "true") {
            s_wait_for_slot_event_enabled = 1;
            cLogTrace("C_Initialize: enabling C_WaitForSlotEvent");
        }
        if (setting("mt") == "Enabled") {
            s_multithread_enabled = 1;
            cLogTrace("C_Initialize: experimental mt");
        }
        // Cutting five characters, the length of ".conf", turns the configuration path back into
        // the module's path: "/usr/lib/module.so.conf" gives "/usr/lib/module.so". loadPlugin
        // needs it both for the folder and for the check against the module itself.
        if (const auto plugin = setting("plugin"); plugin && !plugin->empty())
            loadPlugin(*plugin, confPath.substr(0, confPath.size() - 5));
    } catch (...) {
        // Without memory for the paths, the settings not read yet keep their defaults.
    }
}

// Calls a program function without arguments on the main state gL, not on a thread made for the
// call. IC_Initialize and IC_Finalize use it, as they enter without asking for a thread; gL must
// exist by then.
CK_RV callOnMainState(const char* name) {
    auto call = [name](lua_State* L) { return p11_call_global_fn(L, name, 0, 1); };
    return p11_protected(gL, call);
}

// Answers without p11_enter, so it holds no lock while it looks at gL; hence the atomic load. The
// state decides only which error the caller gets.
CK_RV p11_notmipl(const char* name) {
    cLogTracef("NOT IMPLEMENTED: %s", name);
    return __atomic_load_n(&gL, __ATOMIC_ACQUIRE) ? CKR_FUNCTION_NOT_SUPPORTED
                                                  : CKR_CRYPTOKI_NOT_INITIALIZED;
}

CK_RV handOutList(const char* name, const CK_FUNCTION_LIST* list,
                  CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
    // The result of p11_enter is ignored on purpose, because a host asks for the list before it
    // can initialise anything. Each path still ends in p11_exit, with LUA_NOREF since no thread
    // was asked for.
    p11_enter(name, nullptr, nullptr);  // answers also before C_Initialize
    if (!ppFunctionList)
        return p11_exit(CKR_ARGUMENTS_BAD, LUA_NOREF);
    *ppFunctionList = const_cast<CK_FUNCTION_LIST_PTR>(list);
    return p11_exit(CKR_OK, LUA_NOREF);
}

// One Lua-backed call: entry with a thread, then, when the caller's pointers can be used, the
// body (pushes, call, write-back) as one protected call.
template <class Body>
CK_RV luaCall(const char* name, bool argumentsUsable, Body body) {
    // Both start out empty because p11_exit runs on every path, also when p11_enter has failed and
    // given no thread. A body must only return its result and never call p11_exit itself. The
    // state is checked before the arguments: C_GetInfo with a null pointer before C_Initialize
    // gets the error of p11_enter, not CKR_ARGUMENTS_BAD.
    lua_State* T = nullptr;
    int ref = LUA_NOREF;
    CK_RV rv = p11_enter(name, &T, &ref);
    if (rv == CKR_OK)
        rv = argumentsUsable ? p11_protected(T, body) : CKR_ARGUMENTS_BAD;
    return p11_exit(rv, ref);
}

// A call that hands a PIN to the program: afterwards a full collection frees (and so wipes, see
// lua_arena.cpp) the strings that held it, whatever the call's result.
template <class Body>
CK_RV pinCall(const char* name, bool argumentsUsable, Body body) {
    lua_State* T = nullptr;
    int ref = LUA_NOREF;
    CK_RV rv = p11_enter(name, &T, &ref);
    if (rv == CKR_OK) {
        rv = argumentsUsable ? p11_protected(T, body) : CKR_ARGUMENTS_BAD;
        // The arguments may still lie on the thread's stack, above all after an error. While they
        // do, the PIN string can be reached and the collection would keep it, so the stack is
        // emptied first. A copy that the program itself still refers to survives.
        lua_settop(T, 0);
        auto collect = [](lua_State* L) {
            lua_gc(L, LUA_GCCOLLECT, 0);
            return CKR_OK;
        };
        // A collection can run finalisers, and an error in one must not reach the host, so it too
        // runs protected. Its result is dropped: the caller gets what the program said about the
        // PIN.
        p11_protected(T, collect);
    }
    return p11_exit(rv, ref);
}

// A buffer of length bytes can be read: given, or empty.
bool readable(const void* data, CK_ULONG length) {
    // Only a null pointer with a length above zero is refused; null with 0 is a valid empty input.
    // For templates the length is the number of attributes. Whether a pointer that is given really
    // has that many elements behind it cannot be seen here.
    return data != nullptr || length == 0;
}

// A null mechanism is refused, while one without a parameter (null, length 0), as CKM_RSA_PKCS is
// normally given, passes.
bool mechanismReadable(const CK_MECHANISM* mechanism) {
    return mechanism && readable(mechanism->pParameter, mechanism->ulParameterLen);
}

// The n entries of the sequence on top, copied as CK_ULONGs until one fails its check; pops it.
CK_RV copyNumbers(lua_State* T, CK_ULONG* out, size_t n) {
    // Lua sequences start at 1, so entry 1 goes to out[0]. The check takes the entry off the stack
    // whether it passes or not, which leaves the table on top for the next round and for the pop.
    // After a failure the entries already copied stay in the caller's array, and only the error
    // tells that they are not to be used.
    for (size_t i = 0; i < n; ++i) {
        lua_rawgeti(T, -1, int(i + 1));
        if (p11_check_CK_ULONG(T, &out[i]) != CKR_OK) {
            lua_pop(T, 1);
            return CKR_GENERAL_ERROR;
        }
    }
    lua_pop(T, 1);
    return CKR_OK;
}

// The result on top of C_Sign, C_SignFinal, C_Decrypt, C_Digest and C_DigestFinal: a size for a
// size query, else the bytes. Bytes longer than the caller's buffer are not copied: the caller
// gets CKR_BUFFER_TOO_SMALL and the length it needs, and may ask again.
CK_RV copyOutput(lua_State* T, const char* call, CK_BYTE_PTR output, CK_ULONG_PTR pulLen) {
    // The type must match the question: a number for a size query, a string when there is a
    // buffer. Any other pair ends in CKR_GENERAL_ERROR. lua_type is used because lua_isstring
    // would also accept a number and pass its digits off as output bytes.
    const int type = lua_type(T, -1);
    if (!output && type == LUA_TNUMBER)
        return p11_check_CK_ULONG(T, pulLen);
    if (output && type == LUA_TSTRING) {
        size_t length;
        const char* bytes = lua_tolstring(T, -1, &length);
        CK_RV rv = CKR_OK;
        // With a 256-byte signature, a buffer of 128 is left untouched and the caller gets
        // CKR_BUFFER_TOO_SMALL with *pulLen set to 256; a buffer of 512 receives the 256 bytes,
        // and *pulLen drops to 256. The old *pulLen is the buffer's size, so it must be compared
        // before it is overwritten.
        if (length > *pulLen) {
            p11_trace("Bad LUA:%s return values too long: got %d, expected %d", call, int(*pulLen),
                      int(length));
            rv = CKR_BUFFER_TOO_SMALL;
        } else {
            memcpy(output, bytes, length);
        }
        *pulLen = length;
        // The string is popped only after the copy: once it is off the stack nothing here keeps
        // Lua from collecting it, and bytes would point to freed memory.
        lua_pop(T, 1);
        return rv;
    }
    lua_pop(T, 1);
    p11_trace("Bad LUA:%s return values", call);
    return CKR_GENERAL_ERROR;
}

// C_Sign, C_Decrypt and C_Digest: session, input bytes, output space.
CK_RV singlePartCall(const char* call, const char* luaName, CK_SESSION_HANDLE hSession,
                     CK_BYTE_PTR pInput, CK_ULONG ulInputLen, CK_BYTE_PTR pOutput,
                     CK_ULONG_PTR pulOutputLen) {
    return luaCall(call, readable(pInput, ulInputLen) && pulOutputLen, [=](lua_State* T) {
        p11_push_CK_ULONG(T, hSession);
        p11_push_CK_UTF8CHAR_PTR(T, pInput, ulInputLen);
        p11_push_space(T, pOutput, pulOutputLen);
        // The result count includes the CK_RV, so 2 means the CK_RV and one value, which
        // copyOutput finds on top of the stack. Calls that answer with the CK_RV alone pass 1.
        const CK_RV rv = p11_call_global_fn(T, luaName, 3, 2);
        return rv != CKR_OK ? rv : copyOutput(T, call, pOutput, pulOutputLen);
    });
}

// C_SignFinal and C_DigestFinal: session, output space.
CK_RV finalCall(const char* call, const char* luaName, CK_SESSION_HANDLE hSession,
                CK_BYTE_PTR pOutput, CK_ULONG_PTR pulOutputLen) {
    return luaCall(call, pulOutputLen != nullptr, [=](lua_State* T) {
        p11_push_CK_ULONG(T, hSession);
        p11_push_space(T, pOutput, pulOutputLen);
        const CK_RV rv = p11_call_global_fn(T, luaName, 2, 2);
        return rv != CKR_OK ? rv : copyOutput(T, call, pOutput, pulOutputLen);
    });
}

// C_SignUpdate and C_DigestUpdate: session, part.
CK_RV updateCall(const char* call, const char* luaName, CK_SESSION_HANDLE hSession,
                 CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    return luaCall(call, readable(pPart, ulPartLen), [=](lua_State* T) {
        p11_push_CK_ULONG(T, hSession);
        p11_push_CK_UTF8CHAR_PTR(T, pPart, ulPartLen);
        return p11_call_global_fn(T, luaName, 2, 1);
    });
}

// C_SignInit, C_DecryptInit: session, mechanism, key.
CK_RV initCall(const char* call, const char* luaName, CK_SESSION_HANDLE hSession,
               CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    return luaCall(call, mechanismReadable(pMechanism), [=](lua_State* T) {
        p11_push_CK_ULONG(T, hSession);
        p11_push_CK_MECHANISM_PTR(T, pMechanism);
        p11_push_CK_ULONG(T, hKey);
        return p11_call_global_fn(T, luaName, 3, 1);
    });
}

// Calls whose arguments are numbers only and whose answer is the CK_RV alone.
template <class... Numbers>
CK_RV numbersCall(const char* call, const char* luaName, Numbers... numbers) {
    // The fold over the comma operator pushes from left to right, so the program gets the numbers
    // in the order of the C call: C_DestroyObject pushes the session, then the object, and calls
    // with 2 arguments.
    return luaCall(call, true, [=](lua_State* T) {
        (p11_push_CK_ULONG(T, numbers), ...);
        return p11_call_global_fn(T, luaName, int(sizeof...(numbers)), 1);
    });
}

// Calls on a session and a template whose answer is the CK_RV alone (the program writes through
// the template).
CK_RV templateCall(const char* call, const char* luaName, CK_SESSION_HANDLE hSession,
                   const CK_OBJECT_HANDLE* hObject, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
    // hObject is a pointer only so that it can be absent: C_FindObjectsInit has no object and
    // passes null, which gives the program two arguments instead of three. The body runs before
    // this function returns, so the pointer to the caller's parameter is still good.
    return luaCall(call, readable(pTemplate, ulCount), [=](lua_State* T) {
        p11_push_CK_ULONG(T, hSession);
        if (hObject)
            p11_push_CK_ULONG(T, *hObject);
        CK_TEMPLATE_UDATA* templ = p11_push_CK_ATTRIBUTE_PTR(T, pTemplate, ulCount);
        if (!templ)
            return CKR_HOST_MEMORY;
        const CK_RV rv = p11_call_global_fn(T, luaName, hObject ? 3 : 2, 1);
        // The template is released after the call, whether it succeeded or not, because the
        // program works on the caller's attributes through it. The release takes the call's result
        // and has the last word on the code returned.
        return p11_release_template(templ, rv);
    });
}

}  // namespace

extern "C" {

// Forwarding: the plug-in's entry where its list fills it, else the module's own.
#define P11_FORWARD(Name, params, args)            \
    P11_EXPORT CK_RV C_##Name params {             \
        const CK_FUNCTION_LIST* hook = hookList(); \
        if (hook && hook->C_##Name)                \
            return hook->C_##Name args;            \
        return IC_##Name args;                     \
    }
// The special functions get no generated forwarder: C_Initialize, C_Finalize and C_GetFunctionList
// are written out below, since they manage the plug-in or hand out the list themselves.
#define P11_FORWARD_special(Name, params, args)
#define P11_FORWARD_lua(Name, params, args) P11_FORWARD(Name, params, args)
#define P11_FORWARD_own(Name, params, args) P11_FORWARD(Name, params, args)
// Functions the module does not implement are forwarded as well, so a plug-in can supply them;
// without one the call ends in p11_notmipl.
#define P11_FORWARD_notimpl(Name, params, args) P11_FORWARD(Name, params, args)
#define P11_DEFINE_FORWARDER(Name, method, params, args) \
    P11_BY_KIND(P11_FORWARD_, Name)(Name, params, args)
// Each forwarder reads the list once and keeps it in a local, so the entry it tests and the entry
// it calls come from the same list, even when the global pointer changes in between.
P11_FUNCTIONS(P11_DEFINE_FORWARDER)

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#define P11_NOT_IMPLEMENTED_special(Name, params)
#define P11_NOT_IMPLEMENTED_lua(Name, params)
#define P11_NOT_IMPLEMENTED_own(Name, params)
#define P11_NOT_IMPLEMENTED_notimpl(Name, params) \
    CK_RV IC_##Name params {                      \
        return p11_notmipl("C_" #Name);           \
    }
#define P11_DEFINE_NOT_IMPLEMENTED(Name, method, params, args) \
    P11_BY_KIND(P11_NOT_IMPLEMENTED_, Name)(Name, params)
P11_FUNCTIONS(P11_DEFINE_NOT_IMPLEMENTED)
#pragma GCC diagnostic pop

P11_EXPORT CK_RV C_Initialize(CK_VOID_PTR pInitArgs) {
    FrontLock lock;
    cLogTrace("ENTER: C_Initialize stub");
    // A repeated call succeeds without reading the configuration again or looking at pInitArgs.
    // IC_Initialize is stricter and does answer CKR_CRYPTOKI_ALREADY_INITIALIZED, which a plug-in
    // calling it directly gets to see.
    if (s_initialized) {
        cLogTrace("EXIT: 0x0 (suppressed CKR_CRYPTOKI_ALREADY_INITIALIZED)");
        return CKR_OK;
    }
    s_wait_for_slot_event_enabled = 0;
    s_multithread_enabled = 0;
    readConfiguration();

    if (g_hHookPlugin) {
        auto pInit = reinterpret_cast<P_Init_fn>(dyn_GetProcAddress(g_hHookPlugin, "P_Init"));
        auto getFunctionList = reinterpret_cast<CK_C_GetFunctionList>(
            dyn_GetProcAddress(g_hHookPlugin, "C_GetFunctionList"));
        // P_Init is optional and comes first: the plug-in holds the module's internal list before
        // it is asked for its own list or initialised, and so can already use the IC_ functions in
        // either step.
        if (pInit) {
            CK_FUNCTION_LIST_PTR internal = nullptr;
            IC_GetFunctionList(&internal);
            pInit(internal);
        }
        CK_FUNCTION_LIST_PTR list = nullptr;
        if (getFunctionList && getFunctionList(&list) != CKR_OK)
            list = nullptr;
        // Published before the plug-in's C_Initialize runs; if that fails, unloadPlugin withdraws
        // the list again. A library without C_GetFunctionList, or one whose call fails, publishes
        // null.
        __atomic_store_n(&g_pHookPluginFnList, list, __ATOMIC_RELEASE);
        // A plug-in with its own C_Initialize takes over the whole job, and IC_Initialize is not
        // called from here. If the module's Lua state is wanted, the plug-in has to start it
        // through the internal list.
        if (list && list->C_Initialize) {
            const CK_RV rv = list->C_Initialize(pInitArgs);
            if (rv != CKR_OK) {
                unloadPlugin();
                return rv;
            }
            s_initialized = 1;
            return CKR_OK;
        }
    }
    // Reached without a plug-in, or with one that offers no C_Initialize. The latter is dropped
    // entirely, so none of its other entries is used and the forwarders all go to the IC_ layer.
    // The host's pInitArgs are not passed to that layer.
    unloadPlugin();
    const CK_RV rv = IC_Initialize(nullptr);
    if (rv == CKR_OK)
        s_initialized = 1;
    return rv;
}

P11_EXPORT CK_RV C_Finalize(CK_VOID_PTR pReserved) {
    FrontLock lock;
    cLogTrace("ENTER: C_Finalize stub");
    if (!s_initialized) {
        cLogTracef("EXIT: %x (CKR_CRYPTOKI_NOT_INITIALIZED)",
                   unsigned(CKR_CRYPTOKI_NOT_INITIALIZED));
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    // Counted before the finalisation begins, so a waiting call that wakes up during it already
    // sees the change. IC_Finalize counts once more, which does no harm: waiters only compare for
    // a difference.
    ++s_finalizations;
    CK_RV rv;
    if (g_hHookPlugin) {
        const CK_FUNCTION_LIST* list = hookList();
        // A plug-in without C_Finalize counts as finalised. It is unloaded only after its own
        // function has returned, since until then its code is running.
        rv = list && list->C_Finalize ? list->C_Finalize(pReserved) : CKR_OK;
        unloadPlugin();
    } else {
        rv = IC_Finalize(nullptr);
    }
    // Cleared even when the finalisation reported an error, so that the next C_Initialize does a
    // full start instead of answering CKR_OK at once.
    s_initialized = 0;
    return rv;
}

P11_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
    // The public list does not depend on the plug-in: its entries choose the target at each call.
    // A host can therefore fetch it once, before C_Initialize, and still reach a plug-in loaded
    // later.
    return handOutList("C_GetFunctionList", &kPublicList, ppFunctionList);
}

CK_RV IC_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
    return handOutList("IC_GetFunctionList", &kInternalList, ppFunctionList);
}

CK_RV IC_Initialize(CK_VOID_PTR) {
    // The test is the reverse of the usual one: success of p11_enter means that a state already
    // runs, and its failure is the expected way in. p11_exit closes the call in both cases.
    if (p11_enter("C_Initialize", nullptr, nullptr) == CKR_OK)
        return p11_exit(CKR_CRYPTOKI_ALREADY_INITIALIZED, LUA_NOREF);
    // secure_getenv returns null in a process with raised privileges, such as a set-user-ID
    // program, so the variable has no effect there.
    CK_RV rv = initialize_lua(secure_getenv("P11_MAINLUA"), s_multithread_enabled != 0);
    if (rv == CKR_OK) {
        // The program's own Initialize has to succeed too. When it fails the new state is closed
        // again, so that a later attempt starts from nothing instead of finding a half-started
        // state.
        rv = callOnMainState("Initialize");
        if (rv != CKR_OK)
            finalize_lua();
    }
    return p11_exit(rv, LUA_NOREF);
}

CK_RV IC_Finalize(CK_VOID_PTR) {
    if (p11_enter("C_Finalize", nullptr, nullptr) != CKR_OK)
        return p11_exit(CKR_CRYPTOKI_NOT_INITIALIZED, LUA_NOREF);
    const CK_RV rv = callOnMainState("Finalize");
    // The state closes even when the program's finalisation fails: kept, it would stop every
    // later C_Initialize with CKR_CRYPTOKI_ALREADY_INITIALIZED.
    finalize_lua();
    // Also counted here because a plug-in may call IC_Finalize through the internal list, at a
    // time when no C_Finalize has counted for it.
    ++s_finalizations;
    return p11_exit(rv, LUA_NOREF);
}

CK_RV IC_GetInfo(CK_INFO_PTR pInfo) {
    return luaCall("C_GetInfo", pInfo != nullptr, [=](lua_State* T) {
        const CK_RV rv = p11_call_global_fn(T, "GetInfo", 0, 2);
        return rv != CKR_OK ? rv : p11_check_CK_INFO(T, pInfo);
    });
}

CK_RV IC_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
    return luaCall("C_GetSlotList", pulCount != nullptr, [=](lua_State* T) {
        p11_push_CK_BBOOL(T, tokenPresent);
        // The second argument tells the program that only the number of slots is wanted. It may
        // then answer with a plain number instead of a table; when the caller gave a list, only a
        // table is accepted.
        lua_pushboolean(T, pSlotList == nullptr);
        const CK_RV rv = p11_call_global_fn(T, "GetSlotList", 2, 2);
        if (rv != CKR_OK)
            return rv;
        if (lua_istable(T, -1)) {
            // With three slots and room for two, nothing is copied, *pulCount becomes 3 and the
            // answer is CKR_BUFFER_TOO_SMALL. A size query sets the same count but returns CKR_OK.
            const size_t n = lua_objlen(T, -1);
            if (!pSlotList || *pulCount < n) {
                *pulCount = n;
                lua_pop(T, 1);
                return pSlotList ? CKR_BUFFER_TOO_SMALL : CKR_OK;
            }
            *pulCount = n;
            return copyNumbers(T, pSlotList, n);
        }
        if (!pSlotList && lua_type(T, -1) == LUA_TNUMBER) {
            *pulCount = p11_pop_clamped_CK_ULONG(T);
            return CKR_OK;
        }
        lua_pop(T, 1);
        p11_trace("Bad LUA:C_GetSlotList return values");
        return CKR_GENERAL_ERROR;
    });
}

CK_RV IC_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
    return luaCall("C_GetSlotInfo", pInfo != nullptr, [=](lua_State* T) {
        p11_push_CK_ULONG(T, slotID);
        const CK_RV rv = p11_call_global_fn(T, "GetSlotInfo", 1, 2);
        return rv != CKR_OK ? rv : p11_check_CK_SLOT_INFO(T, pInfo);
    });
}

CK_RV IC_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
    return luaCall("C_GetTokenInfo", pInfo != nullptr, [=](lua_State* T) {
        p11_push_CK_ULONG(T, slotID);
        const CK_RV rv = p11_call_global_fn(T, "GetTokenInfo", 1, 2);
        return rv != CKR_OK ? rv : p11_check_CK_TOKEN_INFO(T, pInfo);
    });
}

// Answered here for every slot: the program is not asked.
CK_RV IC_GetMechanismList(CK_SLOT_ID, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount) {
    static const CK_MECHANISM_TYPE kMechanisms[] = {CKM_RSA_PKCS, CKM_SHA1_RSA_PKCS, CKM_SHA_1,
                                                    CKM_RSA_X_509};
    constexpr CK_ULONG kCount = sizeof kMechanisms / sizeof kMechanisms[0];
    lua_State* T = nullptr;
    int ref = LUA_NOREF;
    CK_RV rv = p11_enter("C_GetMechanismList", &T, &ref);
    if (rv == CKR_OK) {
        if (!pulCount) {
            rv = CKR_ARGUMENTS_BAD;
        } else if (pMechanismList && *pulCount < kCount) {
            rv = CKR_BUFFER_TOO_SMALL;
        } else if (pMechanismList) {
            memcpy(pMechanismList, kMechanisms, sizeof kMechanisms);
        }
        // The count is written in every case that has a pointer for it: size query, full list, and
        // list too short. With room for 2 the caller gets CKR_BUFFER_TOO_SMALL, an untouched list
        // and the count 4.
        if (pulCount)
            *pulCount = kCount;
    }
    return p11_exit(rv, ref);
}

CK_RV IC_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo) {
    return luaCall("C_GetMechanismInfo", pInfo != nullptr, [=](lua_State* T) {
        p11_push_CK_ULONG(T, slotID);
        p11_push_CK_ULONG(T, type);
        const CK_RV rv = p11_call_global_fn(T, "GetMechanismInfo", 2, 2);
        return rv != CKR_OK ? rv : p11_check_CK_MECHANISM_INFO(T, pInfo);
    });
}

CK_RV IC_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
    return pinCall("C_InitPIN", readable(pPin, ulPinLen), [=](lua_State* T) {
        p11_push_CK_ULONG(T, hSession);
        p11_push_CK_UTF8CHAR_PTR(T, pPin, ulPinLen);
        return p11_call_global_fn(T, "InitPIN", 2, 1);
    });
}

CK_RV IC_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
                CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen) {
    // Both PINs are checked before either is pushed, so the program never sees a call with only
    // one usable PIN.
    return pinCall("C_SetPIN", readable(pOldPin, ulOldLen) && readable(pNewPin, ulNewLen),
                   [=](lua_State* T) {
                       p11_push_CK_ULONG(T, hSession);
                       p11_push_CK_UTF8CHAR_PTR(T, pOldPin, ulOldLen);
                       p11_push_CK_UTF8CHAR_PTR(T, pNewPin, ulNewLen);
                       return p11_call_global_fn(T, "SetPIN", 3, 1);
                   });
}

// pApplication and Notify are not passed on: the module makes no callbacks.
CK_RV IC_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY,
                     CK_SESSION_HANDLE_PTR phSession) {
    return luaCall("C_OpenSession", phSession != nullptr, [=](lua_State* T) {
        p11_push_CK_ULONG(T, slotID);
        p11_push_CK_FLAGS(T, flags);
        const CK_RV rv = p11_call_global_fn(T, "OpenSession", 2, 2);
        return rv != CKR_OK ? rv : p11_check_CK_ULONG(T, phSession);
    });
}

CK_RV IC_CloseSession(CK_SESSION_HANDLE hSession) {
    lua_State* T = nullptr;
    int ref = LUA_NOREF;
    CK_RV rv = p11_enter("C_CloseSession", &T, &ref);
    if (rv == CKR_OK) {
        auto close = [=](lua_State* L) {
            p11_push_CK_ULONG(L, hSession);
            return p11_call_global_fn(L, "CloseSession", 1, 1);
        };
        // Written out instead of using luaCall because a second protected step follows. The
        // collection runs only after a successful close, and its own result is dropped: the
        // session is closed whatever a finaliser does.
        rv = p11_protected(T, close);
        // What the session held is released now rather than at some later call.
        auto collect = [](lua_State* L) {
            lua_gc(L, LUA_GCCOLLECT, 0);
            return CKR_OK;
        };
        if (rv == CKR_OK)
            p11_protected(T, collect);
    }
    return p11_exit(rv, ref);
}

CK_RV IC_CloseAllSessions(CK_SLOT_ID slotID) {
    return numbersCall("C_CloseAllSessions", "CloseAllSessions", slotID);
}

CK_RV IC_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
    return luaCall("C_GetSessionInfo", pInfo != nullptr, [=](lua_State* T) {
        p11_push_CK_ULONG(T, hSession);
        const CK_RV rv = p11_call_global_fn(T, "GetSessionInfo", 1, 2);
        return rv != CKR_OK ? rv : p11_check_CK_SESSION_INFO(T, pInfo);
    });
}

CK_RV IC_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
               CK_ULONG ulPinLen) {
    // A null PIN with length 0, which PKCS#11 uses for a PIN entered on the token's own keypad or
    // reader, passes this check and reaches the program.
    return pinCall("C_Login", readable(pPin, ulPinLen), [=](lua_State* T) {
        p11_push_CK_ULONG(T, hSession);
        p11_push_CK_ULONG(T, userType);
        p11_push_CK_UTF8CHAR_PTR(T, pPin, ulPinLen);
        return p11_call_global_fn(T, "Login", 3, 1);
    });
}

CK_RV IC_Logout(CK_SESSION_HANDLE hSession) {
    return numbersCall("C_Logout", "Logout", hSession);
}

CK_RV IC_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                      CK_OBJECT_HANDLE_PTR phObject) {
    return luaCall("C_CreateObject", readable(pTemplate, ulCount) && phObject, [=](lua_State* T) {
        p11_push_CK_ULONG(T, hSession);
        CK_TEMPLATE_UDATA* templ = p11_push_CK_ATTRIBUTE_PTR(T, pTemplate, ulCount);
        if (!templ)
            return CKR_HOST_MEMORY;
        // The release leaves the new handle on top of the stack, where the check then picks it up.
        // On any error before that, *phObject is not written.
        const CK_RV rv = p11_release_template(templ, p11_call_global_fn(T, "CreateObject", 2, 2));
        return rv != CKR_OK ? rv : p11_check_CK_ULONG(T, phObject);
    });
}

CK_RV IC_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
    return numbersCall("C_DestroyObject", "DestroyObject", hSession, hObject);
}

CK_RV IC_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize) {
    return luaCall("C_GetObjectSize", pulSize != nullptr, [=](lua_State* T) {
        p11_push_CK_ULONG(T, hSession);
        p11_push_CK_ULONG(T, hObject);
        const CK_RV rv = p11_call_global_fn(T, "GetObjectSize", 2, 2);
        if (rv != CKR_OK)
            return rv;
        // -1: the token does not know the size.
        if (lua_type(T, -1) == LUA_TNUMBER && lua_tonumber(T, -1) == -1) {
            // The number was only looked at so far and has to be popped here; in the other branch
            // p11_pop_clamped_CK_ULONG takes it off. The comparison comes first because the result
            // is unsigned and has no -1 of its own.
            lua_pop(T, 1);
            *pulSize = CK_UNAVAILABLE_INFORMATION;
        } else {
            *pulSize = p11_pop_clamped_CK_ULONG(T);
        }
        return CKR_OK;
    });
}

CK_RV IC_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                           CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
    return templateCall("C_GetAttributeValue", "GetAttributeValue", hSession, &hObject, pTemplate,
                        ulCount);
}

CK_RV IC_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                           CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
    return templateCall("C_SetAttributeValue", "SetAttributeValue", hSession, &hObject, pTemplate,
                        ulCount);
}

CK_RV IC_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
    return templateCall("C_FindObjectsInit", "FindObjectsInit", hSession, nullptr, pTemplate,
                        ulCount);
}

CK_RV IC_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                     CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount) {
    return luaCall("C_FindObjects", phObject && pulObjectCount, [=](lua_State* T) {
        p11_push_CK_ULONG(T, hSession);
        p11_push_CK_ULONG(T, ulMaxObjectCount);
        const CK_RV rv = p11_call_global_fn(T, "FindObjects", 2, 2);
        if (rv != CKR_OK)
            return rv;
        if (!lua_istable(T, -1)) {
            lua_pop(T, 1);
            p11_trace("Bad LUA:C_FindObjects return values");
            return CKR_GENERAL_ERROR;
        }
        // An empty table is a normal answer: the count becomes 0 with CKR_OK, which is how PKCS#11
        // tells the caller that the search has no more objects.
        const size_t n = lua_objlen(T, -1);
        // phObject has room for ulMaxObjectCount handles only, so the length is checked before
        // anything is copied. Eleven handles for a limit of 10 fail the call as a whole, and
        // *pulObjectCount keeps its old value.
        if (n > ulMaxObjectCount) {
            lua_pop(T, 1);
            p11_trace("Bad LUA:C_FindObjects return value. Too many items in the list.");
            return CKR_GENERAL_ERROR;
        }
        *pulObjectCount = n;
        return copyNumbers(T, phObject, n);
    });
}

CK_RV IC_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
    return numbersCall("C_FindObjectsFinal", "FindObjectsFinal", hSession);
}

CK_RV IC_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    return initCall("C_SignInit", "SignInit", hSession, pMechanism, hKey);
}

CK_RV IC_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
              CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
    return singlePartCall("C_Sign", "Sign", hSession, pData, ulDataLen, pSignature,
                          pulSignatureLen);
}

CK_RV IC_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    return updateCall("C_SignUpdate", "SignUpdate", hSession, pPart, ulPartLen);
}

CK_RV IC_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                   CK_ULONG_PTR pulSignatureLen) {
    return finalCall("C_SignFinal", "SignFinal", hSession, pSignature, pulSignatureLen);
}

CK_RV IC_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                     CK_OBJECT_HANDLE hKey) {
    return initCall("C_DecryptInit", "DecryptInit", hSession, pMechanism, hKey);
}

CK_RV IC_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData,
                 CK_ULONG ulEncryptedDataLen, CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
    return singlePartCall("C_Decrypt", "Decrypt", hSession, pEncryptedData, ulEncryptedDataLen,
                          pData, pulDataLen);
}

CK_RV IC_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) {
    return luaCall("C_DigestInit", mechanismReadable(pMechanism), [=](lua_State* T) {
        p11_push_CK_ULONG(T, hSession);
        p11_push_CK_MECHANISM_PTR(T, pMechanism);
        return p11_call_global_fn(T, "DigestInit", 2, 1);
    });
}

CK_RV IC_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
    return singlePartCall("C_Digest", "Digest", hSession, pData, ulDataLen, pDigest, pulDigestLen);
}

CK_RV IC_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    return updateCall("C_DigestUpdate", "DigestUpdate", hSession, pPart, ulPartLen);
}

CK_RV IC_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
    return finalCall("C_DigestFinal", "DigestFinal", hSession, pDigest, pulDigestLen);
}

CK_RV IC_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                         CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                         CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,
                         CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey) {
    // Everything the body will read or write is checked up front, including both places for the
    // handles, so the program does not create a key pair whose handles could not be returned.
    const bool usable =
        mechanismReadable(pMechanism) && readable(pPublicKeyTemplate, ulPublicKeyAttributeCount) &&
        readable(pPrivateKeyTemplate, ulPrivateKeyAttributeCount) && phPublicKey && phPrivateKey;
    return luaCall("C_GenerateKeyPair", usable, [=](lua_State* T) {
        p11_push_CK_ULONG(T, hSession);
        p11_push_CK_MECHANISM_PTR(T, pMechanism);
        CK_TEMPLATE_UDATA* publicTemplate =
            p11_push_CK_ATTRIBUTE_PTR(T, pPublicKeyTemplate, ulPublicKeyAttributeCount);
        CK_TEMPLATE_UDATA* privateTemplate =
            p11_push_CK_ATTRIBUTE_PTR(T, pPrivateKeyTemplate, ulPrivateKeyAttributeCount);
        // Without memory for a template's bounds the program is not called; the other template
        // is freed with its userdata.
        if (!publicTemplate || !privateTemplate)
            return CKR_HOST_MEMORY;
        // Four arguments (session, mechanism, both templates) and three results: the CK_RV, then
        // the public handle, then the private one, which therefore ends up on top.
        CK_RV rv = p11_call_global_fn(T, "GenerateKeyPair", 4, 3);
        // Each release passes the result on to the next, so both templates are released whether
        // the call succeeded or not, and one code comes out.
        rv = p11_release_template(privateTemplate, p11_release_template(publicTemplate, rv));
        // The private handle is on top: without it neither handle is written.
        if (rv == CKR_OK)
            rv = p11_check_CK_ULONG(T, phPrivateKey);
        return rv != CKR_OK ? rv : p11_check_CK_ULONG(T, phPublicKey);
    });
}

// Polls the program every 0.4 s, holding the global mutex only while it polls. A finalisation
// while it waits, even one followed by a new C_Initialize, ends the wait with CKR_CANCEL.
CK_RV IC_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR) {
    cLogTracef("C_WaitForSlotEvent(): flags=%x", unsigned(flags));
    if (!s_initialized)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!s_wait_for_slot_event_enabled) {
        cLogTrace("C_WaitForSlotEvent(): not enabled!");
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    if (!pSlot) {
        cLogTrace("C_WaitForSlotEvent(): invalid parameter: pSlot==NULL ");
        return CKR_ARGUMENTS_BAD;
    }
    // The count when the wait began. If it is 3 and the module is finalised and started again
    // during the sleep, s_initialized is back to 1, but the count has moved past 3 and the loop
    // still ends. Without it the call would go on waiting in the new session of the module.
    const unsigned generation = s_finalizations;
    for (;;) {
        if (!s_initialized || s_finalizations != generation)
            return CKR_CANCEL;
        lua_State* T = nullptr;
        int ref = LUA_NOREF;
        CK_RV rv = p11_enter(nullptr, &T, &ref);
        // Tested again because entering may have had to wait for the global mutex while another
        // thread finalised. It comes before the look at rv, so the caller gets CKR_CANCEL and not
        // an error about the missing state. p11_exit is still called, as after every p11_enter.
        if (s_finalizations != generation) {
            p11_exit(kNoExitLine, ref);
            return CKR_CANCEL;
        }
        if (rv != CKR_OK) {
            p11_exit(kNoExitLine, ref);
            return rv;
        }
        // The poll writes to a local, and *pSlot is set only once the whole protected call has
        // succeeded; on CKR_NO_EVENT or an error the caller's variable stays as it was.
        CK_SLOT_ID slot = 0;
        auto poll = [&slot](lua_State* L) {
            const CK_RV polled = p11_call_global_fn(L, "GetSlotEvent", 0, 2);
            if (polled == CKR_OK)
                slot = p11_pop_clamped_CK_ULONG(L);
            return polled;
        };
        rv = p11_protected(T, poll);
        if (rv == CKR_OK) {
            *pSlot = slot;
            return p11_exit(CKR_OK, ref);
        }
        if (rv != CKR_NO_EVENT)
            return p11_exit(rv, ref);
        // Leaves before sleeping, so that other calls, C_Finalize among them, can get in between
        // two polls. The flag is looked at only after a poll: with CKF_DONT_BLOCK the program is
        // still asked once.
        p11_exit(kNoExitLine, ref);
        if (flags & CKF_DONT_BLOCK)
            return CKR_NO_EVENT;
        usleep(400000);
    }
}

P11_EXPORT CK_RV C_LoadTest(void) {
    lua_State* T = nullptr;
    int ref = LUA_NOREF;
    // Enters only to tell the two errors apart: an entry that fails returns its own code, and a
    // running module answers CKR_FUNCTION_NOT_SUPPORTED.
    const CK_RV rv = p11_enter("C_LoadTest", &T, &ref);
    return p11_exit(rv == CKR_OK ? CKR_FUNCTION_NOT_SUPPORTED : rv, ref);
}

P11_EXPORT CK_RV C_LoadCode(void) {
    // Does not enter the host at all, so the answer is the same before and after C_Initialize.
    cLogTracef("EXIT: %x", unsigned(CKR_FUNCTION_NOT_SUPPORTED));
    return CKR_FUNCTION_NOT_SUPPORTED;
}

}  // extern "C"
