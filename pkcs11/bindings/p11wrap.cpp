// No object with a destructor may be alive where a Lua error can longjmp out of these functions:
// buffers that must outlive a push are scratch holders owned by the Lua stack.
#include "pkcs11/bindings/p11wrap.h"

#include "pkcs11/bindings/bin.h"
#include "pkcs11/bindings/lua_userdata.h"
#include "pkcs11/core/clog.h"
#include "pkcs11/core/dyn_library.h"
#include "pkcs11/core/module_path.h"

#include <dlfcn.h>
#include <link.h>
#include <p11-kit/pkcs11.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The one tag under which load creates its userdata and the methods recognise it, so the
// registration, creation and tests have to keep the same string.
constexpr const char* kType = "P11_LIB";
constexpr lua_Number kMaxWord = 4294967295.0;
// Sizes the attribute arrays that live on the C stack. At 24 bytes per CK_ATTRIBUTE on 64-bit
// Linux, 256 entries take 6144 bytes, and generateKeyPair holds two such arrays at once.
constexpr CK_ULONG kMaxAttributes = 256;
// findObjects makes a single C_FindObjects call with this limit, so one search hands at most 256
// handles to Lua.
constexpr CK_ULONG kMaxHandles = 256;
constexpr size_t kPathSize = 4096;

// State of one loaded library. A null functions pointer marks the object as closed, which
// checkOpen tests; unload brings the struct back to that state, so close followed by garbage
// collection does no work twice.
struct P11Lib {
    // Owned copy from strdup of the path as the program gave it, even when the file beside this
    // module was the one loaded.
    char* path;
    DYN_LIBRARY* library;
    // Handed out by the loaded library itself, so it must not be used once that library is freed.
    CK_FUNCTION_LIST_PTR functions;
    // 1 only when this object's own C_Initialize returned CKR_OK. If the library was already
    // initialised, it stays 0 and C_Finalize is left to whoever started it.
    int finalize;
};

// Result codes and handles in traces: the low 32 bits, as every value that crosses to Lua.
unsigned word(CK_ULONG value) {
    // The traces print with %x, which reads an unsigned int, while CK_ULONG has 8 bytes on 64-bit
    // Linux. An all-ones value comes out as ffffffff.
    return unsigned(value & 0xFFFFFFFFul);
}

// A number argument as a CK_ULONG: clamped to [0, 4294967295], that top value standing for
// CK_UNAVAILABLE_INFORMATION.
CK_ULONG checkUlong(lua_State* L, int index) {
    const lua_Number value = luaL_checknumber(L, index);
    // Written as a negated comparison so that NaN also ends up as 0. Converting NaN or a negative
    // number to an unsigned type would be undefined.
    if (!(value > 0))
        return 0;
    if (value >= kMaxWord)
        return CK_UNAVAILABLE_INFORMATION;
    // The fraction is cut off, so 2.9 becomes 2.
    return CK_ULONG(value);
}

// Mirror of checkUlong: CK_UNAVAILABLE_INFORMATION, all ones in 64 bits, reaches Lua as
// 4294967295, and that number given back as an argument becomes CK_UNAVAILABLE_INFORMATION again.
void pushUlong(lua_State* L, CK_ULONG value) {
    lua_pushnumber(L, value >= 0xFFFFFFFFul ? kMaxWord : lua_Number(value));
}

// Like the other set helpers, this expects the table on top of the stack. Once the value is pushed
// the table sits at -2, and lua_setfield pops the value, leaving the table on top for the next
// call.
void setUlong(lua_State* L, const char* name, CK_ULONG value) {
    pushUlong(L, value);
    lua_setfield(L, -2, name);
}

// Cryptoki text fields have a fixed width, are padded with blanks and carry no terminating zero.
// The width must therefore come from the caller, and the padding reaches Lua unchanged.
void setText(lua_State* L, const char* name, const CK_UTF8CHAR* text, size_t width) {
    lua_pushlstring(L, reinterpret_cast<const char*>(text), width);
    lua_setfield(L, -2, name);
}

// The flags are stored through the pointer that new_flags returns while its object is still on top
// of the stack; lua_setfield then moves that object into the table.
void setFlags(lua_State* L, const char* name, CK_FLAGS flags) {
    *new_flags(L) = uint32_t(flags & 0xFFFFFFFFul);
    lua_setfield(L, -2, name);
}

// Builds a nested table so both parts stay whole numbers: version 2.20 gives major 2 and minor 20,
// where a single number would confuse 2.2 with 2.20.
void setVersion(lua_State* L, const char* name, CK_VERSION version) {
    lua_createtable(L, 0, 2);
    lua_pushnumber(L, version.major);
    lua_setfield(L, -2, "major");
    lua_pushnumber(L, version.minor);
    lua_setfield(L, -2, "minor");
    lua_setfield(L, -2, name);
}

// The open library object at index 1; raises "bad P11_LIB" or "P11 LIB closed!".
P11Lib* checkOpen(lua_State* L) {
    auto* lib = static_cast<P11Lib*>(nexa::lua::TestUserdata(L, 1, kType));
    if (!lib)
        luaL_argerror(L, 1, "bad P11_LIB");
    // Methods that go through checkOpen stop here after a close. luaL_error does not return, so
    // callers can use functions without a test of their own.
    if (!lib->functions)
        luaL_error(L, "P11 LIB closed!");
    return lib;
}

// Pushes rv; returns the number of results so far (1).
int pushRv(lua_State* L, CK_RV rv) {
    pushUlong(L, rv);
    return 1;
}

// Traces the call's line (its one %x is the result), pushes rv; true for CKR_OK.
bool answer(lua_State* L, const char* line, CK_RV rv) {
    cLogTracef(line, word(rv));
    pushRv(L, rv);
    // The result code is on the stack in both cases. A caller that gets false returns 1; one that
    // gets true pushes its value on top and returns 2.
    return rv == CKR_OK;
}

// A text argument as bytes and length; absent or nil gives (null, 0).
CK_UTF8CHAR_PTR optionalBytes(lua_State* L, int index, CK_ULONG* length) {
    if (lua_isnoneornil(L, index)) {
        *length = 0;
        // A null PIN with length 0 is how Cryptoki is told to let the token collect the PIN
        // itself, for instance on a reader's keypad.
        return nullptr;
    }
    size_t size;
    const char* text = luaL_checklstring(L, index, &size);
    *length = CK_ULONG(size);
    // The const is dropped only because the Cryptoki prototypes lack it. The bytes belong to a Lua
    // string, which is immutable, and the pointer holds while the argument stays on the stack.
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(text));
}

// Fills attributes (room for kMaxAttributes) from the table at index: numeric keys, string
// values; the values point into the table's strings, which the argument keeps alive.
CK_ULONG checkTemplate(lua_State* L, int index, CK_ATTRIBUTE* attributes) {
    // index must be a positive stack position: the traversal pushes keys and values, and a
    // negative index would then point at something else.
    luaL_checktype(L, index, LUA_TTABLE);
    CK_ULONG count = 0;
    lua_pushnil(L);
    while (lua_next(L, index) != 0) {
        // Entries with other kinds of key are skipped, including numeric text such as "3", and so
        // are entries after the array is full.
        if (lua_type(L, -2) == LUA_TNUMBER && count < kMaxAttributes) {
            // Numbers are refused here although lua_tolstring would accept them. It would convert
            // only the copy on the stack, and the pointer kept in the attribute would then refer
            // to a string that nothing holds after the pop.
            if (lua_type(L, -1) != LUA_TSTRING)
                luaL_argerror(L, index, "template values must be strings");
            size_t size;
            const char* value = lua_tolstring(L, -1, &size);
            const lua_Number type = lua_tonumber(L, -2);
            // Same clamping as checkUlong, repeated because the number is a table key and not an
            // argument. The entry [3] = "abc" becomes type 3 with a pointer to the three bytes and
            // ulValueLen 3.
            attributes[count].type =
                type >= kMaxWord ? CK_UNAVAILABLE_INFORMATION : CK_ULONG(type > 0 ? type : 0);
            attributes[count].pValue = const_cast<char*>(value);
            attributes[count].ulValueLen = CK_ULONG(size);
            ++count;
        }
        // Drops the value but leaves the key, from which lua_next finds the following entry.
        lua_pop(L, 1);
    }
    // Entries stand in the order lua_next visits them, which Lua does not define, and an empty
    // table gives 0.
    return count;
}

// Attribute types and value lengths only: values may be key material.
void traceTemplate(const char* function, const CK_ATTRIBUTE* attributes, CK_ULONG count) {
    // Lengths are capped at INT_MAX because %d takes an int.
    for (CK_ULONG i = 0; i < count; ++i)
        cLogTracef("%s: attribute %x, %d bytes", function, word(attributes[i].type),
                   int(attributes[i].ulValueLen < INT_MAX ? attributes[i].ulValueLen : INT_MAX));
}

// Reads just the "mechanism" field; a missing or non-numeric one raises a Lua error. The struct
// starts zeroed, so the mechanism is passed on with a null parameter and parameter length 0.
CK_MECHANISM checkMechanism(lua_State* L, int index) {
    luaL_checktype(L, index, LUA_TTABLE);
    lua_getfield(L, index, "mechanism");
    const lua_Number type = luaL_checknumber(L, -1);
    lua_pop(L, 1);
    CK_MECHANISM mechanism = {};
    mechanism.mechanism =
        type >= kMaxWord ? CK_UNAVAILABLE_INFORMATION : CK_ULONG(type > 0 ? type : 0);
    return mechanism;
}

// Releases whatever part of the object exists, so it also serves a load that stopped halfway. It
// does not call C_Finalize: a caller that wants that must do it first, while the function list is
// still mapped.
void unload(P11Lib* lib) {
    if (lib->library)
        dyn_FreeLibrary(lib->library);
    free(lib->path);
    lib->path = nullptr;
    lib->library = nullptr;
    lib->functions = nullptr;
    lib->finalize = 0;
}

// True when the loaded object is the one that carries this library: driving it from its own Lua
// program would wait on the module's own lock.
bool isOwnImage(DYN_LIBRARY* library) {
    struct link_map* loaded = nullptr;
    struct link_map* own = nullptr;
    Dl_info info;
    // The loader keeps one link_map per loaded object, so comparing the pointers recognises this
    // library even when it was opened through another path or a symbolic link. If either lookup
    // fails, the answer is false and loading goes on.
    if (dlinfo(library->handle, RTLD_DI_LINKMAP, &loaded) != 0 ||
        !dladdr1(reinterpret_cast<void*>(&luaopen_p11wrap), &info, reinterpret_cast<void**>(&own),
                 RTLD_DL_LINKMAP))
        return false;
    return loaded == own;
}

// The library beside this module (an absolute path, the current directory left alone), else the
// path as given.
DYN_LIBRARY* loadFile(const char* path, bool alternative) {
    if (alternative) {
        char folder[kPathSize];
        const size_t length = GetCurrentModulePath(folder, sizeof folder);
        // A length of 0 or one that does not fit the buffer counts as an unknown folder, and the
        // search falls back to the path as given.
        char* slash = length && length < sizeof folder ? strrchr(folder, '/') : nullptr;
        if (slash) {
            // Cuts the file name but keeps the slash: /opt/x/mod.so becomes /opt/x/, and the path
            // tok.so then gives /opt/x/tok.so.
            slash[1] = '\0';
            char full[kPathSize];
            const int written = snprintf(full, sizeof full, "%s%s", folder, path);
            // snprintf returns the length it wanted to write, so a result at or above the buffer
            // size means a truncated path, which must not be opened.
            if (written > 0 && size_t(written) < sizeof full) {
                cLogTracef("p11wrap_load(): alternative: %s", full);
                if (DYN_LIBRARY* library = dyn_LoadLibrary(full))
                    return library;
            }
        }
    }
    // Also reached when the file beside the module is absent or cannot be loaded.
    return dyn_LoadLibrary(path);
}

// Loads, looks up and initialises; null or an error text.
const char* attach(P11Lib* lib, const char* path, bool alternative) {
    // Each step is stored in lib as soon as it succeeds, so that load can undo exactly what was
    // done when a later step returns an error text.
    lib->library = loadFile(path, alternative);
    // The check comes before any function of the library is called. The handle stays in
    // lib->library, so unload still releases the reference just taken.
    if (!lib->library || isOwnImage(lib->library))
        return "Error loading library";
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(
        dyn_GetProcAddress(lib->library, "C_GetFunctionList"));
    if (!getList)
        return "not a PKCS#11 library";
    char origin[kPathSize];
    // Serves the trace alone; when the path cannot be found, loading continues.
    if (GetModulePathFromAddress(reinterpret_cast<const void*>(getList), origin, sizeof origin))
        cLogTracef("p11wrap_load(): C_GetFunctionList from %s", origin);
    CK_FUNCTION_LIST_PTR functions = nullptr;
    if (getList(&functions) != CKR_OK || !functions)
        return "error calling C_GetFunctionList()";
    // Stored before initialisation because load's error path calls C_Finalize through it.
    lib->functions = functions;
    CK_INFO info;
    bool initialised = false;
    // Finds out whether something else in the process has already initialised the library. A
    // successful C_GetInfo is not enough by itself; C_GetSlotList must also return something other
    // than CKR_CRYPTOKI_NOT_INITIALIZED. Other errors from it still count as initialised.
    if (functions->C_GetInfo(&info) == CKR_OK) {
        CK_ULONG count = 0;
        initialised =
            functions->C_GetSlotList(CK_FALSE, nullptr, &count) != CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    if (!initialised) {
        const CK_RV rv = functions->C_Initialize(nullptr);
        cLogTracef("p11wrap_load(): C_Initialize: rv: %x", word(rv));
        // CKR_CRYPTOKI_ALREADY_INITIALIZED is accepted as success, but it leaves finalize at 0 so
        // that this object does not shut the library down for its other user.
        if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED)
            return "error calling C_Initialize()";
        lib->finalize = rv == CKR_OK;
    }
    // This can fail after C_Initialize has succeeded, which is the case where load has to finalise
    // before unloading.
    lib->path = strdup(path);
    return lib->path ? nullptr : "not enough memory";
}

int load(lua_State* L) {
    const char* path = luaL_checkstring(L, 1);
    const bool alternative = lua_toboolean(L, 2) != 0;
    cLogTracef("p11wrap_load(): library: %s", path);
    // The userdata is created before the library is opened, because its allocation can raise a Lua
    // error and would then leak an open library. It is zeroed at once, so the collector finds
    // nothing to release if attach gets nowhere.
    auto* lib = static_cast<P11Lib*>(nexa::lua::NewUserdata(L, sizeof(P11Lib), kType));
    *lib = P11Lib{};
    const char* error = attach(lib, path, alternative);
    if (error) {
        // Only what this load initialised is finalised; a failed C_Initialize left nothing.
        if (lib->finalize)
            lib->functions->C_Finalize(nullptr);
        lib->finalize = 0;
        unload(lib);
        cLogTracef("p11wrap_load(): error %s", error);
        // The error texts are string literals of this module, so they remain valid after unload.
        // The userdata left behind is empty and its collection does nothing.
        return luaL_error(L, "%s", error);
    }
    cLogTracef("p11wrap_load(): finalize: %d", lib->finalize);
    return 1;
}

int osname(lua_State* L) {
    // Both results are fixed and nothing is asked of the running system.
    lua_pushliteral(L, "linux");
    lua_pushliteral(L, "linux");
    return 2;
}

// Best effort: failures are not reported, and if the list cannot be read no session is closed
// here. CK_FALSE asks for all slots, including those without a token.
void closeAllSessions(CK_FUNCTION_LIST_PTR functions) {
    CK_ULONG count = 0;
    if (functions->C_GetSlotList(CK_FALSE, nullptr, &count) != CKR_OK || count == 0)
        return;
    auto* slots = static_cast<CK_SLOT_ID*>(calloc(count, sizeof(CK_SLOT_ID)));
    // The second call writes the actual number of slots back to count, which then bounds the loop.
    // If slots were added in between, the call fails and the loop is skipped.
    if (slots && functions->C_GetSlotList(CK_FALSE, slots, &count) == CKR_OK) {
        for (CK_ULONG i = 0; i < count; ++i)
            functions->C_CloseAllSessions(slots[i]);
    }
    free(slots);
}

int close(lua_State* L) {
    // Tests the type directly and not through checkOpen, so closing an object that is already
    // closed is no error.
    auto* lib = static_cast<P11Lib*>(nexa::lua::TestUserdata(L, 1, kType));
    if (!lib)
        return luaL_argerror(L, 1, "bad P11_LIB");
    // Finalising takes both the program's request, a true second argument, and an initialisation
    // done by this object. An initialisation made elsewhere in the process is left alone.
    if (lib->functions && lua_toboolean(L, 2) && lib->finalize) {
        closeAllSessions(lib->functions);
        const CK_RV rv = lib->functions->C_Finalize(nullptr);
        cLogTracef("p11_lib_close(): C_Finalize: rv: %x", word(rv));
    }
    unload(lib);
    return 0;
}

// A library this object initialised is finalised before it is unmapped: its threads may still
// be running its code.
int collect(lua_State* L) {
    auto* lib = static_cast<P11Lib*>(lua_touserdata(L, 1));
    // After an explicit close functions is null, and this whole function has no effect.
    if (lib->functions && lib->finalize)
        lib->functions->C_Finalize(nullptr);
    unload(lib);
    return 0;
}

int toString(lua_State* L) {
    auto* lib = static_cast<P11Lib*>(nexa::lua::TestUserdata(L, 1, kType));
    if (!lib)
        return luaL_argerror(L, 1, "bad P11_LIB");
    // Leaves 128 bytes beyond the path for the fixed text and numbers; snprintf cuts anything
    // longer. A closed object can be printed too and shows <NULL> as its path.
    char text[kPathSize + 128];
    snprintf(text, sizeof text, "P11_LIB(lib:0x%08lX, path:'%s' func:0x%08lX, finalize:%d)",
             reinterpret_cast<unsigned long>(lib->library), lib->path ? lib->path : "<NULL>",
             reinterpret_cast<unsigned long>(lib->functions), lib->finalize);
    lua_pushstring(L, text);
    return 1;
}

int getSlotList(lua_State* L) {
    CK_FUNCTION_LIST_PTR f = checkOpen(L)->functions;
    const CK_BBOOL present = lua_toboolean(L, 2) ? CK_TRUE : CK_FALSE;
    CK_ULONG count = 0;
    CK_RV rv = f->C_GetSlotList(present, nullptr, &count);
    // The holder is on the Lua stack before the array exists, because the pushes below can raise a
    // memory error and the array would otherwise be lost.
    nexa::lua::Scratch* scratch = nexa::lua::NewScratch(L);
    CK_SLOT_ID* slots = nullptr;
    if (rv == CKR_OK) {
        // One element more than needed: with 0 slots calloc(0) might return null, which would look
        // like a lack of memory and would turn the second call into another count query.
        slots = static_cast<CK_SLOT_ID*>(calloc(count + 1, sizeof(CK_SLOT_ID)));
        if (!slots)
            return pushRv(L, CKR_HOST_MEMORY);
        scratch->data = reinterpret_cast<unsigned char*>(slots);
        scratch->size = (count + 1) * sizeof(CK_SLOT_ID);
        // If the number of slots grew since the first call, the library's error code goes to the
        // program without a table.
        rv = f->C_GetSlotList(present, slots, &count);
    }
    cLogTracef("p11_lib_get_slot_list(): C_GetSlotList: rv: %x, count: %d", word(rv), int(count));
    pushRv(L, rv);
    if (rv != CKR_OK)
        return 1;
    lua_createtable(L, int(count), 0);
    for (CK_ULONG i = 0; i < count; ++i) {
        pushUlong(L, slots[i]);
        lua_rawseti(L, -2, int(i + 1));
    }
    return 2;
}

int getSlotInfo(lua_State* L) {
    CK_FUNCTION_LIST_PTR f = checkOpen(L)->functions;
    CK_SLOT_INFO info;
    const CK_RV rv = f->C_GetSlotInfo(checkUlong(L, 2), &info);
    // On failure info has not been filled in, so only the code is returned.
    if (!answer(L, "p11_lib_get_slot_info(): C_GetSlotInfo: rv: %x", rv))
        return 1;
    lua_createtable(L, 0, 5);
    setText(L, "slotDescription", info.slotDescription, sizeof info.slotDescription);
    setText(L, "manufacturerID", info.manufacturerID, sizeof info.manufacturerID);
    setFlags(L, "flags", info.flags);
    setVersion(L, "hardwareVersion", info.hardwareVersion);
    setVersion(L, "firmwareVersion", info.firmwareVersion);
    return 2;
}

int getTokenInfo(lua_State* L) {
    CK_FUNCTION_LIST_PTR f = checkOpen(L)->functions;
    CK_TOKEN_INFO info;
    const CK_RV rv = f->C_GetTokenInfo(checkUlong(L, 2), &info);
    if (!answer(L, "p11_lib_get_token_info(): C_GetTokenInfo: rv: %x", rv))
        return 1;
    // Room for all fields at once: 4 texts, the flags, 10 counts, 2 versions and the time make 18.
    lua_createtable(L, 0, 18);
    setText(L, "label", info.label, sizeof info.label);
    setText(L, "manufacturerID", info.manufacturerID, sizeof info.manufacturerID);
    setText(L, "model", info.model, sizeof info.model);
    setText(L, "serialNumber", info.serialNumber, sizeof info.serialNumber);
    setFlags(L, "flags", info.flags);
    const struct {
        const char* name;
        CK_ULONG value;
    } counts[] = {{"ulMaxSessionCount", info.ulMaxSessionCount},
                  {"ulSessionCount", info.ulSessionCount},
                  {"ulMaxRwSessionCount", info.ulMaxRwSessionCount},
                  {"ulRwSessionCount", info.ulRwSessionCount},
                  {"ulMaxPinLen", info.ulMaxPinLen},
                  {"ulMinPinLen", info.ulMinPinLen},
                  {"ulTotalPublicMemory", info.ulTotalPublicMemory},
                  {"ulFreePublicMemory", info.ulFreePublicMemory},
                  {"ulTotalPrivateMemory", info.ulTotalPrivateMemory},
                  {"ulFreePrivateMemory", info.ulFreePrivateMemory}};
    // A count the token does not disclose is CK_UNAVAILABLE_INFORMATION and appears in Lua as
    // 4294967295.
    for (const auto& count : counts)
        setUlong(L, count.name, count.value);
    setVersion(L, "hardwareVersion", info.hardwareVersion);
    setVersion(L, "firmwareVersion", info.firmwareVersion);
    setText(L, "utcTime", info.utcTime, sizeof info.utcTime);
    return 2;
}

int openSession(lua_State* L) {
    CK_FUNCTION_LIST_PTR f = checkOpen(L)->functions;
    const CK_SLOT_ID slot = checkUlong(L, 2);
    // The default opens a read-only session. Flags given by the program replace it entirely, so
    // they must contain CKF_SERIAL_SESSION themselves, which Cryptoki requires.
    const CK_FLAGS flags = lua_isnoneornil(L, 3) ? CKF_SERIAL_SESSION : checkUlong(L, 3);
    CK_SESSION_HANDLE session = 0;
    const CK_RV rv = f->C_OpenSession(slot, flags, nullptr, nullptr, &session);
    cLogTracef("p11_lib_open_session(): C_OpenSession: slot: %x, flags: %x, rv: %x", word(slot),
               word(flags), word(rv));
    pushRv(L, rv);
    if (rv != CKR_OK)
        return 1;
    pushUlong(L, session);
    return 2;
}

int closeSession(lua_State* L) {
    CK_FUNCTION_LIST_PTR f = checkOpen(L)->functions;
    const CK_RV rv = f->C_CloseSession(checkUlong(L, 2));
    answer(L, "p11_lib_close_session(): C_CloseSession: rv: %x", rv);
    return 1;
}

int closeAll(lua_State* L) {
    CK_FUNCTION_LIST_PTR f = checkOpen(L)->functions;
    // The argument here is a slot, not a session handle as in closeSession.
    const CK_RV rv = f->C_CloseAllSessions(checkUlong(L, 2));
    answer(L, "p11_lib_close_all_sessions(): C_CloseAllSessions: rv: %x", rv);
    return 1;
}

int getSessionInfo(lua_State* L) {
    CK_FUNCTION_LIST_PTR f = checkOpen(L)->functions;
    CK_SESSION_INFO info;
    const CK_RV rv = f->C_GetSessionInfo(checkUlong(L, 2), &info);
    if (!answer(L, "p11_lib_get_session_info(): C_GetSessionInfo: rv: %x", rv))
        return 1;
    lua_createtable(L, 0, 4);
    setUlong(L, "slotID", info.slotID);
    setUlong(L, "state", info.state);
    setFlags(L, "flags", info.flags);
    setUlong(L, "ulDeviceError", info.ulDeviceError);
    return 2;
}

int login(lua_State* L) {
    CK_FUNCTION_LIST_PTR f = checkOpen(L)->functions;
    const CK_SESSION_HANDLE session = checkUlong(L, 2);
    const CK_USER_TYPE user = checkUlong(L, 3);
    CK_ULONG length;
    CK_UTF8CHAR_PTR pin = optionalBytes(L, 4, &length);
    const CK_RV rv = f->C_Login(session, user, pin, length);
    // The trace shows the PIN's length and leaves out its bytes; the other PIN methods do the
    // same.
    cLogTracef("p11_lib_login(): C_Login: user: %x, PIN: %d bytes, rv: %x", word(user), int(length),
               word(rv));
    return pushRv(L, rv);
}

int logout(lua_State* L) {
    CK_FUNCTION_LIST_PTR f = checkOpen(L)->functions;
    const CK_RV rv = f->C_Logout(checkUlong(L, 2));
    answer(L, "p11_lib_logout(): C_Logout: rv: %x", rv);
    return 1;
}

int changePin(lua_State* L) {
    CK_FUNCTION_LIST_PTR f = checkOpen(L)->functions;
    const CK_SESSION_HANDLE session = checkUlong(L, 2);
    CK_ULONG oldLength, newLength;
    // Either PIN may be absent on its own and is then passed as null with length 0.
    CK_UTF8CHAR_PTR oldPin = optionalBytes(L, 3, &oldLength);
    CK_UTF8CHAR_PTR newPin = optionalBytes(L, 4, &newLength);
    const CK_RV rv = f->C_SetPIN(session, oldPin, oldLength, newPin, newLength);
    cLogTracef("p11_lib_change_pin(): C_SetPIN: %d and %d bytes, rv: %x", int(oldLength),
               int(newLength), word(rv));
    return pushRv(L, rv);
}

int resetPin(lua_State* L) {
    CK_FUNCTION_LIST_PTR f = checkOpen(L)->functions;
    const CK_SESSION_HANDLE session = checkUlong(L, 2);
    CK_ULONG length;
    CK_UTF8CHAR_PTR pin = optionalBytes(L, 3, &length);
    const CK_RV rv = f->C_InitPIN(session, pin, length);
    cLogTracef("p11_lib_reset_pin(): C_InitPIN: %d bytes, rv: %x", int(length), word(rv));
    return pushRv(L, rv);
}

int findObjects(lua_State* L) {
    CK_FUNCTION_LIST_PTR f = checkOpen(L)->functions;
    const CK_SESSION_HANDLE session = checkUlong(L, 2);
    CK_ATTRIBUTE attributes[kMaxAttributes];
    const CK_ULONG count = checkTemplate(L, 3, attributes);
    traceTemplate("p11_lib_find_objects()", attributes, count);
    // An empty table searches without a filter and matches every object the session can see. The
    // table argument itself is still required by checkTemplate.
    CK_RV rv = f->C_FindObjectsInit(session, count ? attributes : nullptr, count);
    cLogTracef("p11_lib_find_objects(): C_FindObjectsInit: rv: %x", word(rv));
    if (rv != CKR_OK)
        return pushRv(L, rv);
    CK_OBJECT_HANDLE handles[kMaxHandles];
    CK_ULONG found = 0;
    rv = f->C_FindObjects(session, handles, kMaxHandles, &found);
    cLogTracef("p11_lib_find_objects(): C_FindObjects: rv: %x, found: %d", word(rv), int(found));
    if (rv != CKR_OK)
        return pushRv(L, rv);
    rv = f->C_FindObjectsFinal(session);
    // The code returned on this path is that of C_FindObjectsFinal; if it fails, the handles
    // already found are not returned.
    if (!answer(L, "p11_lib_find_objects(): C_FindObjectsFinal: rv: %x", rv))
        return 1;
    lua_createtable(L, int(found), 0);
    // The second condition keeps the loop inside the array even if the library reports more
    // handles than it was asked for.
    for (CK_ULONG i = 0; i < found && i < kMaxHandles; ++i) {
        pushUlong(L, handles[i]);
        lua_rawseti(L, -2, int(i + 1));
    }
    return 2;
}

int getAttributeValue(lua_State* L) {
    CK_FUNCTION_LIST_PTR f = checkOpen(L)->functions;
    const CK_SESSION_HANDLE session = checkUlong(L, 2);
    const CK_OBJECT_HANDLE object = checkUlong(L, 3);
    CK_ATTRIBUTE attribute = {checkUlong(L, 4), nullptr, 0};
    const bool sizeOnly = lua_toboolean(L, 5) != 0;
    // With a null pValue the library only reports the length in ulValueLen, which sizes the buffer
    // for the second call.
    CK_RV rv = f->C_GetAttributeValue(session, object, &attribute, 1);
    cLogTracef("p11_lib_get_attribute_value(): C_GetAttributeValue: type: %x, rv: %x",
               word(attribute.type), word(rv));
    // The code may be CKR_OK with no second result: the length was reported as unavailable, and
    // the program sees nil in place of a value.
    if (rv != CKR_OK || attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION)
        return pushRv(L, rv);
    if (sizeOnly) {
        pushRv(L, rv);
        pushUlong(L, attribute.ulValueLen);
        return 2;
    }
    nexa::lua::Scratch* scratch = nexa::lua::NewScratch(L);
    attribute.pValue = nexa::lua::ScratchAlloc(L, scratch, attribute.ulValueLen);
    rv = f->C_GetAttributeValue(session, object, &attribute, 1);
    cLogTracef("p11_lib_get_attribute_value(): C_GetAttributeValue: %d bytes, rv: %x",
               int(attribute.ulValueLen), word(rv));
    pushRv(L, rv);
    // The length comes from the library a second time. Anything above the buffer's size, including
    // CK_UNAVAILABLE_INFORMATION, would make lua_pushlstring read past its end.
    if (rv != CKR_OK || attribute.ulValueLen > scratch->size)
        return 1;
    lua_pushlstring(L, static_cast<const char*>(attribute.pValue), attribute.ulValueLen);
    // Lua now has its own copy, so the buffer, which may hold sensitive data, is given up at once
    // and does not wait for the collector.
    nexa::lua::ReleaseScratch(scratch);
    return 2;
}

int setAttributeValue(lua_State* L) {
    CK_FUNCTION_LIST_PTR f = checkOpen(L)->functions;
    const CK_SESSION_HANDLE session = checkUlong(L, 2);
    const CK_OBJECT_HANDLE object = checkUlong(L, 3);
    CK_ATTRIBUTE attributes[kMaxAttributes];
    const CK_ULONG count = checkTemplate(L, 4, attributes);
    traceTemplate("p11_lib_set_attribute_value()", attributes, count);
    const CK_RV rv = f->C_SetAttributeValue(session, object, attributes, count);
    answer(L, "p11_lib_set_attribute_value(): C_SetAttributeValue: rv: %x", rv);
    return 1;
}

int createObject(lua_State* L) {
    CK_FUNCTION_LIST_PTR f = checkOpen(L)->functions;
    const CK_SESSION_HANDLE session = checkUlong(L, 2);
    CK_ATTRIBUTE attributes[kMaxAttributes];
    const CK_ULONG count = checkTemplate(L, 3, attributes);
    traceTemplate("p11_lib_create_object()", attributes, count);
    CK_OBJECT_HANDLE object = 0;
    const CK_RV rv = f->C_CreateObject(session, attributes, count, &object);
    // The new handle is pushed only for CKR_OK; otherwise object still has no meaning for the
    // program.
    if (!answer(L, "p11_lib_create_object(): C_CreateObject: rv: %x", rv))
        return 1;
    pushUlong(L, object);
    return 2;
}

int destroyObject(lua_State* L) {
    CK_FUNCTION_LIST_PTR f = checkOpen(L)->functions;
    const CK_RV rv = f->C_DestroyObject(checkUlong(L, 2), checkUlong(L, 3));
    answer(L, "p11_lib_destroy_object(): C_DestroyObject: rv: %x", rv);
    return 1;
}

int generateKeyPair(lua_State* L) {
    CK_FUNCTION_LIST_PTR f = checkOpen(L)->functions;
    const CK_SESSION_HANDLE session = checkUlong(L, 2);
    CK_MECHANISM mechanism = checkMechanism(L, 3);
    CK_ATTRIBUTE publicPart[kMaxAttributes];
    CK_ATTRIBUTE privatePart[kMaxAttributes];
    // Both tables must be given, even if empty. Their values remain owned by Lua strings, which
    // stay alive as arguments until the call is over.
    const CK_ULONG publicCount = checkTemplate(L, 4, publicPart);
    const CK_ULONG privateCount = checkTemplate(L, 5, privatePart);
    traceTemplate("p11_lib_generate_key_pair(): public", publicPart, publicCount);
    traceTemplate("p11_lib_generate_key_pair(): private", privatePart, privateCount);
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    const CK_RV rv = f->C_GenerateKeyPair(session, &mechanism, publicPart, publicCount, privatePart,
                                          privateCount, &publicKey, &privateKey);
    cLogTracef("p11_lib_generate_key_pair(): C_GenerateKeyPair: mechanism: %x, rv: %x",
               word(mechanism.mechanism), word(rv));
    pushRv(L, rv);
    if (rv != CKR_OK)
        return 1;
    pushUlong(L, publicKey);
    pushUlong(L, privateKey);
    // Results in order: code, public key handle, private key handle.
    return 3;
}

// One single-part operation (C_Sign or C_Decrypt) with its init call. Every operation begun is
// finished: after a length query or a too-small buffer the library keeps it active, so it runs
// once more into a wiped scratch buffer of the reported length before the answer is given.
struct Operation {
    const char* name;
    CK_RV (*init)(CK_FUNCTION_LIST_PTR, CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE);
    // Called with a null output it reports the length needed; with a buffer, the last argument
    // holds its size going in and the length written coming out.
    CK_RV(*run)
    (CK_FUNCTION_LIST_PTR, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR);
};

// needed is the length the library reported in the previous run. The output is discarded and the
// result only traced, so the program gets the code and length of the first run.
void finish(lua_State* L, CK_FUNCTION_LIST_PTR f, const Operation& op, CK_SESSION_HANDLE session,
            CK_BYTE_PTR data, CK_ULONG length, CK_ULONG needed) {
    nexa::lua::Scratch* scratch = nexa::lua::NewScratch(L);
    CK_BYTE_PTR out = nexa::lua::ScratchAlloc(L, scratch, needed);
    CK_ULONG outLength = needed;
    const CK_RV rv = op.run(f, session, data, length, out, &outLength);
    cLogTracef("%s: finishing the operation: rv: %x", op.name, word(rv));
    nexa::lua::ReleaseScratch(scratch);
    // Takes the scratch holder off again, so runOperation finds its stack as it left it.
    lua_pop(L, 1);
}

int runOperation(lua_State* L, const Operation& op) {
    CK_FUNCTION_LIST_PTR f = checkOpen(L)->functions;
    const CK_SESSION_HANDLE session = checkUlong(L, 2);
    const CK_OBJECT_HANDLE key = checkUlong(L, 3);
    CK_MECHANISM mechanism = checkMechanism(L, 4);
    size_t size;
    auto data = reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(luaL_checklstring(L, 5, &size)));
    const CK_ULONG length = CK_ULONG(size);
    // Absent, nil or 0 asks for the output length alone.
    const CK_ULONG bufferSize = lua_isnoneornil(L, 6) ? 0 : checkUlong(L, 6);
    nexa::lua::Scratch* scratch = nexa::lua::NewScratch(L);
    // Arguments are checked and the buffer allocated before init, since a Lua error raised after
    // it would leave the operation active in the session.
    CK_BYTE_PTR out = bufferSize ? nexa::lua::ScratchAlloc(L, scratch, bufferSize) : nullptr;
    CK_RV rv = op.init(f, session, &mechanism, key);
    cLogTracef("%s: init: mechanism: %x, rv: %x", op.name, word(mechanism.mechanism), word(rv));
    // No operation was begun, so there is nothing to finish.
    if (rv != CKR_OK)
        return pushRv(L, rv);
    CK_ULONG outLength = bufferSize;
    rv = op.run(f, session, data, length, out, &outLength);
    cLogTracef("%s: %d bytes in, %d bytes out, rv: %x", op.name, int(length), int(outLength),
               word(rv));
    // These are the two outcomes that leave the operation active. For a 2048-bit RSA signature
    // with a buffer size of 100, run returns CKR_BUFFER_TOO_SMALL and sets outLength to 256;
    // finish then signs into 256 bytes, and the program receives just the error code.
    if ((rv == CKR_OK && !out) || rv == CKR_BUFFER_TOO_SMALL)
        finish(L, f, op, session, data, length, outLength);
    pushRv(L, rv);
    if (rv != CKR_OK)
        return 1;
    if (!out) {
        pushUlong(L, outLength);
        return 2;
    }
    // The smaller of the two lengths is used, so a library that reports more than it was given
    // room for cannot cause a read beyond the buffer.
    lua_pushlstring(L, reinterpret_cast<const char*>(out),
                    outLength < bufferSize ? outLength : bufferSize);
    nexa::lua::ReleaseScratch(scratch);
    return 2;
}

// The lambdas capture nothing and so convert to plain function pointers. The function list is a
// parameter because each loaded library brings its own.
const Operation kSign = {"p11_lib_sign_buffer()",
                         [](CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s, CK_MECHANISM_PTR m,
                            CK_OBJECT_HANDLE k) { return f->C_SignInit(s, m, k); },
                         [](CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s, CK_BYTE_PTR d, CK_ULONG n,
                            CK_BYTE_PTR o, CK_ULONG_PTR on) { return f->C_Sign(s, d, n, o, on); }};

const Operation kDecrypt = {
    "p11_lib_decrypt_buffer()",
    [](CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k) {
        return f->C_DecryptInit(s, m, k);
    },
    [](CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s, CK_BYTE_PTR d, CK_ULONG n, CK_BYTE_PTR o,
       CK_ULONG_PTR on) { return f->C_Decrypt(s, d, n, o, on); }};

int signBuffer(lua_State* L) {
    return runOperation(L, kSign);
}

int decryptBuffer(lua_State* L) {
    return runOperation(L, kDecrypt);
}

// Names as Lua sees them, ended by the null row. The functions behind them take the library object
// as argument 1, so Lua calls them with a colon, as in lib:login(session, user, pin).
const luaL_Reg kMethods[] = {
    {"get_slot_list", getSlotList},
    {"get_slot_info", getSlotInfo},
    {"get_token_info", getTokenInfo},
    {"open_session", openSession},
    {"close_session", closeSession},
    {"close_all_sessions", closeAll},
    {"get_session_info", getSessionInfo},
    {"login", login},
    {"logout", logout},
    {"change_pin", changePin},
    {"reset_pin", resetPin},
    {"find_objects", findObjects},
    {"get_attribute_value", getAttributeValue},
    {"set_attribute_value", setAttributeValue},
    {"create_object", createObject},
    {"destroy_object", destroyObject},
    {"generate_key_pair", generateKeyPair},
    {"sign_buffer", signBuffer},
    {"decrypt_buffer", decryptBuffer},
    {"close", close},
    {"__gc", collect},
    {"__tostring", toString},
    {nullptr, nullptr},
};

const luaL_Reg kFunctions[] = {
    {"load", load},
    {"osname", osname},
    {nullptr, nullptr},
};

}  // namespace

// The type is registered before the library table is published, because load creates objects of
// that type. luaL_register leaves the table on the stack, and it is the one result returned.
extern "C" int luaopen_p11wrap(lua_State* L) {
    nexa::lua::RegisterType(L, kType, kMethods);
    luaL_register(L, "p11wrap", kFunctions);
    return 1;
}
