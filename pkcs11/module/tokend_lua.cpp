// The token-daemon interface: an eight-entry table over a Lua state per token, which runs the
// module's program with its module "tokend" as the entry. Nothing here goes through the PKCS#11
// front end, its global mutex or the host's Lua state; a mutex per handle serialises callers that
// share a handle between threads.
//
// Code inside the protected bodies keeps no object with a destructor alive (the interpreter raises
// with longjmp): item buffers are C allocations owned by the handle from the moment they exist.
#include "pkcs11/module/tokend_interface.h"

#include "pkcs11/core/clog.h"
#include "pkcs11/module/lua_arena.h"
#include "pkcs11/module/p11_host.h"

#include <pthread.h>
#include <stdlib.h>

#include <cstring>
#include <mutex>
#include <new>

// L is set before TC_Initialize hands the handle out and cleared only by TC_Finalize. The mutex
// guards both the Lua state and the item array.
struct TC_TOKEN {
    lua_State* L = nullptr;
    std::mutex mutex;
    TC_ITEM* items = nullptr;  // calloc'd, size entries; every buffer malloc'd
    // Set right after the calloc and before the entries are filled, so freeItems can release a
    // half-filled array: untouched entries hold null pointers, which free ignores.
    uint32_t size = 0;
};

namespace {

const LuaTable kTokend{"tokend", "tokend_call_global_fn", "RV", TC_FAILURE};
// Left in the caller's serial buffer when TC_Initialize fails after its argument check.
constexpr char kNoSerial[TC_SERIAL_SIZE] = "0000000000000000";

void tokend_enter(lua_State* L, const char* name) {
    cLogTracef("ENTER: %s", name);
    P11_ASSERT(lua_gettop(L) == 0);
}

// CK_RV is wider than the interface's 32-bit status, hence the narrowing. The Lua stack must be
// empty again here, as tokend_enter required at the start.
uint32_t tokend_exit(lua_State* L, CK_RV status) {
    cLogTracef("*TOKEND EXIT: %x", unsigned(status));
    P11_ASSERT(lua_gettop(L) == 0);
    return uint32_t(status);
}

// The caller pushes nargs values first. Where nres is 2, callers read the payload from the top of
// the stack after checking the returned status.
CK_RV tokend_call_global_fn(lua_State* T, const char* name, int nargs, int nres) {
    return call_table_fn(T, kTokend, name, nargs, nres);
}

// A null pointer becomes nil, so the argument count and positions stay the same whether or not the
// host gave a PIN or reader name.
void pushText(lua_State* T, const char* text) {
    if (text)
        lua_pushstring(T, text);
    else
        lua_pushnil(T);
}

// Carries the file name into startToken and the status out, because lua_cpcall passes one pointer
// and discards whatever the function returns.
struct StartRecord {
    const char* fileName;
    int status;
};

// Opens the libraries, loads and runs the program, requires "tokend"; the first failing step
// records its status.
int startToken(lua_State* L) {
    auto* start = static_cast<StartRecord*>(lua_touserdata(L, 1));
    // Dropping the light userdata does not affect start: the record lives in tokend_lua_new's
    // frame, not in Lua.
    lua_settop(L, 0);
    openstdlibs(L);
    start->status = p11_run_program(L, start->fileName);
    if (start->status != 0)
        return 0;
    lua_getglobal(L, "require");
    lua_pushliteral(L, "tokend");
    // A protected call, so that an error in the module is logged and recorded here. The module's
    // own value is not kept (0 results).
    const int status = lua_pcall(L, 1, 0, 0);
    if (status != 0)
        cLogTracef("ERROR: require(\"tokend\") => %s.", p11_error_text(L));
    start->status = status;
    // A failed call leaves its error message on the stack; later operations expect an empty one.
    lua_settop(L, 0);
    return 0;
}

// The status of finalize is ignored and the state is closed either way. This also runs after a
// failed initialize, so the program's finalize must cope with a setup that stopped half-way.
void tokend_lua_destroy(lua_State* L) {
    auto finalize = [](lua_State* T) { return tokend_call_global_fn(T, "finalize", 0, 1); };
    p11_protected(L, finalize, TC_FAILURE);
    nexa::CloseArenaState(L);
}

// Returns null on failure, with the state already closed. Until initialize has been attempted a
// plain close is enough; from then on tokend_lua_destroy is used, so that the program can release
// what it acquired.
lua_State* tokend_lua_new(const char* fileName, const char* readerName) {
    lua_State* L = nexa::NewArenaState();
    if (!L)
        return nullptr;
    StartRecord start{fileName, 0};
    const int status = lua_cpcall(L, startToken, &start);
    if (status != 0) {
        cLogTracef("LUA: %s", p11_error_text(L));
        nexa::CloseArenaState(L);
        return nullptr;
    }
    // lua_cpcall reports only errors that escaped startToken. A program or require that failed in
    // a handled way still gives 0 there and shows up in this field.
    if (start.status != 0) {
        nexa::CloseArenaState(L);
        return nullptr;
    }
    auto initialize = [readerName](lua_State* T) {
        pushText(T, readerName);
        return tokend_call_global_fn(T, "initialize", 1, 1);
    };
    if (p11_protected(L, initialize, TC_FAILURE) != CKR_OK) {
        tokend_lua_destroy(L);
        return nullptr;
    }
    return L;
}

// Leaves null and 0 behind, so calling it again is harmless. TC_GetItems relies on that when it
// clears both before filling and after a failure.
void freeItems(TC_TOKEN* token) {
    for (uint32_t i = 0; i < token->size; ++i) {
        free(token->items[i].cert);
        free(token->items[i].modulus);
        free(token->items[i].exponent);
    }
    free(token->items);
    token->items = nullptr;
    token->size = 0;
}

// Looks inside the object, so the handle must not have been passed to TC_Finalize already.
bool usable(TC_HANDLE handle) {
    return handle && handle->L;
}

// Runs body on the token's state as one protected call between the entry and exit traces.
template <class Body>
uint32_t onToken(TC_HANDLE token, const char* name, Body& body) {
    // The lock sits outside the protected body, so an error raised inside cannot jump over its
    // destructor. It is held until tokend_exit has looked at the stack.
    std::lock_guard<std::mutex> lock(token->mutex);
    tokend_enter(token->L, name);
    return tokend_exit(token->L, p11_protected(token->L, body, TC_FAILURE));
}

// The string field name of the table on top into a new buffer; absent: null and 0. False when
// the field is of another type or there is no memory.
bool copyField(lua_State* T, const char* name, unsigned char** buffer, uint32_t* length) {
    lua_getfield(T, -1, name);
    const int type = lua_type(T, -1);
    if (type == LUA_TNIL) {
        lua_pop(T, 1);
        return true;
    }
    size_t size = 0;
    // The type is tested first because lua_tolstring would also accept a number and convert it in
    // place.
    const char* bytes = type == LUA_TSTRING ? lua_tolstring(T, -1, &size) : nullptr;
    if (!bytes || size > UINT32_MAX) {
        cLogTracef("ERROR: TC_GetItems: field %s is not a string", name);
        lua_pop(T, 1);
        return false;
    }
    // An empty string ends up like an absent field: a null pointer and length 0, as left by
    // calloc.
    if (size > 0) {
        *buffer = static_cast<unsigned char*>(malloc(size));
        if (!*buffer) {
            lua_pop(T, 1);
            return false;
        }
        // The copy is needed because Lua may collect the string once it is popped, while the host
        // keeps using the item.
        memcpy(*buffer, bytes, size);
        *length = uint32_t(size);
    }
    lua_pop(T, 1);
    return true;
}

// The number field name of the table on top, clamped to [0, 4294967295] and truncated; absent: 0.
bool numberField(lua_State* T, const char* name, uint32_t* value) {
    lua_getfield(T, -1, name);
    const int type = lua_type(T, -1);
    if (type != LUA_TNIL && type != LUA_TNUMBER) {
        cLogTracef("ERROR: TC_GetItems: field %s is not a number", name);
        lua_pop(T, 1);
        return false;
    }
    *value = uint32_t(p11_pop_clamped_CK_ULONG(T));
    return true;
}

// Stops at the first bad field. Buffers copied before it stay in the item, and TC_GetItems frees
// them with the array.
bool readItem(lua_State* T, TC_ITEM* item) {
    return copyField(T, "Cert", &item->cert, &item->certLen) &&
           copyField(T, "Modulus", &item->modulus, &item->modulusLen) &&
           copyField(T, "PubExp", &item->exponent, &item->exponentLen) &&
           numberField(T, "keyHandle", &item->keyHandle) &&
           numberField(T, "AlwaysAuthenticate", &item->AlwaysAuthenticate);
}

// The sequence on top into the token's new item array.
CK_RV readItems(lua_State* T, TC_TOKEN* token) {
    // On failure the array may be partly filled and values may remain on the stack; releasing the
    // array is left to TC_GetItems.
    if (!lua_istable(T, -1)) {
        cLogTrace("ERROR: TC_GetItems: result is not a table");
        return TC_FAILURE;
    }
    const size_t n = lua_objlen(T, -1);
    // An empty list is a success: items stays null and size 0, and the host receives the same.
    if (n == 0) {
        cLogTrace("ERROR: TC_GetItems: no items!");
        return CKR_OK;
    }
    // size has 32 bits: a count of 4294967296 would be stored as 0, and freeItems would then skip
    // every buffer.
    if (n > UINT32_MAX)
        return TC_FAILURE;
    token->items = static_cast<TC_ITEM*>(calloc(n, sizeof(TC_ITEM)));
    if (!token->items)
        return TC_FAILURE;
    token->size = uint32_t(n);
    // Lua counts from 1 and the array from 0, so item 1 goes to items[0].
    for (size_t i = 1; i <= n; ++i) {
        lua_rawgeti(T, -1, int(i));
        if (!lua_istable(T, -1)) {
            cLogTracef("ERROR: TC_GetItems: item %zu is not a table", i);
            return TC_FAILURE;
        }
        if (!readItem(T, &token->items[i - 1]))
            return TC_FAILURE;
        // Puts the sequence back on top, where the next lua_rawgeti expects it at index -1.
        lua_pop(T, 1);
    }
    return CKR_OK;
}

// One sign or decrypt operation of the program, by its name and trace prefix.
struct Operation {
    const char* name;
    const char* sizeTrace;
    const char* dataTrace;
    const char* tooSmallTrace;
    const char* stackTrace;
};

// crypt recognises signing by the address of this object, so callers must pass kSign itself and
// not a copy.
const Operation kSign{"sign", "TC_Sign: requested only size: %d",
                      "TC_Sign: returning actual signature",
                      "TC_Sign: returning TCKR_BUFFER_TOO_SMALL", "TC_Sign: lua stack: %d"};
const Operation kDecrypt{"decrypt", "TC_Decrypt: requested only size: %d",
                         "TC_Decrypt: returning decrypted data (%d bytes)",
                         "TC_Decrypt: returning TCKR_BUFFER_TOO_SMALL",
                         "TC_Decrypt: lua stack: %d"};

// Borrows the host's pointers for the length of one call. On entry outLen holds the capacity of
// out, on success the size needed or written.
struct Crypt {
    const Operation* op;
    const char* pin;
    uint32_t keyHandle;
    const unsigned char* data;
    uint32_t dataLen;
    unsigned char* out;
    uint32_t* outLen;
};

CK_RV runCrypt(lua_State* T, const Crypt& call) {
    // The pointer decides, not the length: non-null data with dataLen 0 is passed on as an empty
    // string and runs the real operation.
    const bool onlySize = call.data == nullptr;
    pushText(T, call.pin);
    lua_pushnumber(T, call.keyHandle);
    if (onlySize)
        lua_pushnil(T);
    else
        lua_pushlstring(T, reinterpret_cast<const char*>(call.data), call.dataLen);
    lua_pushboolean(T, onlySize);
    CK_RV rv = tokend_call_global_fn(T, call.op->name, 4, 2);
    if (rv != CKR_OK)
        return rv;
    if (onlySize) {
        if (lua_type(T, -1) != LUA_TNUMBER) {
            cLogTracef("ERROR: tokend.%s: the size is not a number", call.op->name);
            return TC_FAILURE;
        }
        *call.outLen = uint32_t(p11_pop_clamped_CK_ULONG(T));
        cLogTracef(call.op->sizeTrace, int(*call.outLen));
    } else {
        size_t length = 0;
        const char* result =
            lua_type(T, -1) == LUA_TSTRING ? lua_tolstring(T, -1, &length) : nullptr;
        if (!result) {
            cLogTracef("ERROR: tokend.%s: the result is not a string", call.op->name);
            return TC_FAILURE;
        }
        // With a capacity of 256, a 256-byte result is copied. With 255 nothing is copied, *outLen
        // stays 255 and the status is 0x150, so the host learns the size only by asking with null
        // data.
        if (length <= *call.outLen) {
            memcpy(call.out, result, length);
            *call.outLen = uint32_t(length);
            cLogTracef(call.op->dataTrace, int(length));
        } else {
            cLogTrace(call.op->tooSmallTrace);
            rv = TC_BUFFER_TOO_SMALL;
        }
    }
    cLogTracef(call.op->stackTrace, lua_gettop(T));
    return rv;
}

uint32_t crypt(TC_HANDLE handle, const Operation& op, const char* pin, uint32_t keyHandle,
               const unsigned char* data, uint32_t dataLen, unsigned char* out, uint32_t* outLen) {
    // outLen is needed even for a size query; out may be null only when data is null too.
    if (!usable(handle) || !outLen || (data && !out))
        return TC_FAILURE;
    // A signature needs the modulus length: a short buffer is answered before the card is asked,
    // so that no PIN use of a signature key is spent on it.
    if (data && &op == &kSign) {
        uint32_t needed = 0;
        // Null data keeps the inner call out of this branch, so the recursion is one level deep.
        // It must run before onToken below: the mutex is not recursive, and the inner call takes
        // and releases it itself. If needed comes back as 256 and *outLen is 128, the answer is
        // 0x150 without a signing request.
        const uint32_t rv = crypt(handle, op, nullptr, keyHandle, nullptr, 0, nullptr, &needed);
        if (rv != CKR_OK)
            return rv;
        if (needed > *outLen) {
            cLogTrace(op.tooSmallTrace);
            return TC_BUFFER_TOO_SMALL;
        }
    }
    // The lambda holds a reference to this local, which outlives the protected call because
    // onToken returns only afterwards.
    const Crypt call{&op, pin, keyHandle, data, dataLen, out, outLen};
    auto body = [&call](lua_State* T) { return runCrypt(T, call); };
    return onToken(handle, op.name, body);
}

// The outputs get their failure values first and their real ones last, so a failed call leaves a
// null handle.
uint32_t TC_Initialize(const char* readerName, TC_HANDLE* handle, char* serial) {
    if (!handle || !serial) {
        if (handle)
            *handle = nullptr;
        return TC_FAILURE;
    }
    *handle = nullptr;
    memcpy(serial, kNoSerial, TC_SERIAL_SIZE);
    // secure_getenv answers null in a process running with raised privileges, such as a setuid
    // one, so the environment cannot choose the program there.
    lua_State* L = tokend_lua_new(secure_getenv("TOKEND_LUA"), readerName);
    if (!L)
        return TC_FAILURE;
    char text[TC_SERIAL_SIZE] = {};
    auto getserial = [&text](lua_State* T) {
        const CK_RV rv = tokend_call_global_fn(T, "getserial", 0, 2);
        if (rv != CKR_OK)
            return rv;
        size_t length = 0;
        const char* got = lua_type(T, -1) == LUA_TSTRING ? lua_tolstring(T, -1, &length) : nullptr;
        if (!got) {
            cLogTrace("ERROR: TC_Initialize: the serial is not a string");
            // The casts give each return of the lambda the same type, which its deduced return
            // type requires.
            return CK_RV(TC_FAILURE);
        }
        // At most 16 bytes are copied into the zero-filled array, so text[16] remains the
        // terminator: a 20-character serial loses its last four, a 5-character one is followed by
        // zeros.
        memcpy(text, got, length < TC_SERIAL_SIZE - 1 ? length : TC_SERIAL_SIZE - 1);
        return CK_RV(CKR_OK);
    };
    const CK_RV rv = p11_protected(L, getserial, TC_FAILURE);
    // Null for two reasons, a failed getserial or no memory; the return below tells them apart by
    // rv.
    TC_TOKEN* token = rv == CKR_OK ? new (std::nothrow) TC_TOKEN : nullptr;
    if (!token) {
        tokend_lua_destroy(L);
        return rv == CKR_OK ? TC_FAILURE : uint32_t(rv);
    }
    token->L = L;
    memcpy(serial, text, TC_SERIAL_SIZE);
    *handle = token;
    return CKR_OK;
}

uint32_t TC_Finalize(TC_HANDLE handle) {
    if (!usable(handle))
        return TC_FAILURE;
    {
        // The inner scope releases the lock before the delete, since a mutex must not be destroyed
        // while held. No other thread may still be using or waiting on the handle.
        std::lock_guard<std::mutex> lock(handle->mutex);
        tokend_lua_destroy(handle->L);
        handle->L = nullptr;
        freeItems(handle);
    }
    delete handle;
    return CKR_OK;
}

uint32_t TC_GetItems(TC_HANDLE handle, TC_ITEM** items, uint32_t* count) {
    if (!usable(handle) || !items || !count)
        return TC_FAILURE;
    // No return leaves the caller a pointer into the array freed here.
    *items = nullptr;
    *count = 0;
    auto body = [handle, items, count](lua_State* T) {
        // Frees the previous array under the lock and before the program is asked, so a host's old
        // item pointers are invalid even if this call then fails.
        freeItems(handle);
        CK_RV rv = tokend_call_global_fn(T, "getitems", 0, 2);
        if (rv == CKR_OK)
            rv = readItems(T, handle);
        if (rv == CKR_OK && handle->size > 0) {
            *items = handle->items;
            *count = handle->size;
        }
        return rv;
    };
    // Spelled out instead of using onToken, because the cleanup after a failure must happen under
    // the same lock as the protected call.
    std::lock_guard<std::mutex> lock(handle->mutex);
    tokend_enter(handle->L, "getitems");
    const CK_RV rv = p11_protected(handle->L, body, TC_FAILURE);
    if (rv != CKR_OK) {
        // Also when the interpreter raised while the array was being filled.
        freeItems(handle);
        *items = nullptr;
        *count = 0;
    }
    return tokend_exit(handle->L, rv);
}

uint32_t TC_Sign(TC_HANDLE handle, const char* pin, uint32_t keyHandle, const unsigned char* data,
                 uint32_t dataLen, unsigned char* out, uint32_t* outLen) {
    return crypt(handle, kSign, pin, keyHandle, data, dataLen, out, outLen);
}

// Unlike TC_Sign, a buffer that is too short is noticed only after the program has decrypted, so
// hosts should ask for the size first.
uint32_t TC_Decrypt(TC_HANDLE handle, const char* pin, uint32_t keyHandle,
                    const unsigned char* data, uint32_t dataLen, unsigned char* out,
                    uint32_t* outLen) {
    return crypt(handle, kDecrypt, pin, keyHandle, data, dataLen, out, outLen);
}

uint32_t TC_VerifyPin(TC_HANDLE handle, uint32_t pinId, const char* pin) {
    if (!usable(handle))
        return TC_FAILURE;
    auto body = [pinId, pin](lua_State* T) {
        // verifypin takes the PIN before its number, whereas changepin below takes the number
        // first.
        pushText(T, pin);
        lua_pushnumber(T, pinId);
        return tokend_call_global_fn(T, "verifypin", 2, 1);
    };
    return onToken(handle, "verifypin", body);
}

uint32_t TC_UnVerifyPin(TC_HANDLE handle) {
    if (!usable(handle))
        return TC_FAILURE;
    auto body = [](lua_State* T) { return tokend_call_global_fn(T, "unverifypin", 0, 1); };
    return onToken(handle, "unverifypin", body);
}

uint32_t TC_ChangePin(TC_HANDLE handle, uint32_t pinId, const char* oldPin, const char* newPin) {
    if (!usable(handle))
        return TC_FAILURE;
    auto body = [pinId, oldPin, newPin](lua_State* T) {
        lua_pushnumber(T, pinId);
        pushText(T, oldPin);
        pushText(T, newPin);
        return tokend_call_global_fn(T, "changepin", 3, 1);
    };
    return onToken(handle, "changepin", body);
}

// Hosts call through the position in the table, so the order must match TC_INTERFACE. TC_Sign and
// TC_Decrypt have the same signature, so swapping them would still compile.
TC_INTERFACE s_Interface = {TC_Initialize, TC_Finalize,  TC_GetItems,    TC_Sign,
                            TC_Decrypt,    TC_VerifyPin, TC_UnVerifyPin, TC_ChangePin};

}  // namespace

// Points to a heap-allocated pthread_mutex_t while it exists, otherwise null.
void* g_tokend_mutex = nullptr;

uint32_t C_GetTInterface(TC_INTERFACE** table) {
    if (!table)
        return TC_FAILURE;
    *table = &s_Interface;
    return CKR_OK;
}

// Calls are not counted: after two of them a single close_tokend_mutex destroys the mutex, and a
// second close answers -1.
int init_tokend_mutex(void) {
    if (g_tokend_mutex)
        return 0;
    auto* mutex = new (std::nothrow) pthread_mutex_t;
    if (!mutex || pthread_mutex_init(mutex, nullptr) != 0) {
        delete mutex;
        return -1;
    }
    g_tokend_mutex = mutex;
    return 0;
}

// The mutex must be unlocked and no longer in use by any thread, as pthread_mutex_destroy
// requires.
int close_tokend_mutex(void) {
    auto* mutex = static_cast<pthread_mutex_t*>(g_tokend_mutex);
    if (!mutex)
        return -1;
    g_tokend_mutex = nullptr;
    pthread_mutex_destroy(mutex);
    delete mutex;
    return 0;
}
