// No object with a destructor may be alive where a Lua error can longjmp out of these functions.
// While the global lock is released no function here touches the Lua state: what a call needs of
// a userdata is copied to locals first, and results are written back only into a handle that still
// holds the card handle the call used (another caller may have disconnected it meanwhile).
#include "pkcs11/bindings/pcsc.h"

#include "pkcs11/bindings/lua_userdata.h"
#include "pkcs11/core/clog.h"
#include "pkcs11/core/locking.h"

#include <winscard.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

constexpr const char* kContextType = "SCARDCONTEXT";
constexpr const char* kHandleType = "SCARDHANDLE";

constexpr lua_Number kDwordMax = 4294967295.0;
constexpr DWORD kReaderNameSize = 256;
constexpr DWORD kAtrSize = 36;
constexpr size_t kReceiveSize = 262;
constexpr int kAtrQueries = 5;
// Reset-and-resend rounds of one transmit that the card answers with SCARD_E_INVALID_PARAMETER.
constexpr int kReconnects = 1;
// pcsc-lite counts a reader's events in the high 16 bits of its state words.
constexpr DWORD kStateBits = 0xFFFF;

struct Context {
    SCARDCONTEXT handle;
};

struct CardHandle {
    SCARDHANDLE card;
    int contextRef;  // registry reference of the context object; LUA_NOREF when none
    DWORD protocol;
    DWORD share;
    bool transactionsDisabled;
    bool disconnectDisabled;
    // Deferred transactions begin with the first command sent inside them: a transaction that
    // brackets no command costs the service nothing.
    bool transactionsDeferred;
    bool transactionPending;  // begun by the caller, not yet with the service
    bool transactionSent;     // begun with the service by a deferred begin
};

// PC/SC words and handles in traces and results: pcsc-lite's are 32-bit values in 64-bit types.
unsigned word(unsigned long value) {
    return unsigned(value & 0xFFFFFFFFu);
}

int failure(lua_State* L, LONG rv) {
    lua_pushnil(L);
    lua_pushnumber(L, word(static_cast<unsigned long>(rv)));
    return 2;
}

int success(lua_State* L) {
    lua_pushboolean(L, 1);
    return 1;
}

Context* checkContext(lua_State* L, int index) {
    auto* context = static_cast<Context*>(nexa::lua::TestUserdata(L, index, kContextType));
    if (!context)
        luaL_argerror(L, index, "bad SCARDCONTEXT");
    return context;
}

CardHandle* checkHandle(lua_State* L, int index) {
    auto* handle = static_cast<CardHandle*>(nexa::lua::TestUserdata(L, index, kHandleType));
    if (!handle)
        luaL_argerror(L, index, "bad SCARDHANDLE");
    return handle;
}

// A PC/SC word argument: a number from 0 to 4294967295 (its fraction dropped), or the default
// when it is omitted.
DWORD checkWord(lua_State* L, int index, DWORD fallback) {
    if (lua_isnoneornil(L, index))
        return fallback;
    const lua_Number value = luaL_checknumber(L, index);
    if (!(value >= 0 && value <= kDwordMax))
        luaL_argerror(L, index, "out of DWORD range");
    return DWORD(value);
}

// The slot of the module's global lock when the program runs in multi-thread mode, else -1.
int globalLock(lua_State* L) {
    lua_getglobal(L, "global_lock_id");
    int slot = -1;
    if (lua_type(L, -1) == LUA_TNUMBER) {
        const lua_Number value = lua_tonumber(L, -1);
        if (value >= 0)
            slot = value < INT_MAX ? int(value) : INT_MAX;
    }
    lua_pop(L, 1);
    return slot;
}

// Runs a PC/SC call that may wait on the card with the global lock (when there is one) released.
template <class Call>
LONG unlocked(int lock, Call call) {
    if (lock >= 0)
        locking_call(lock, 0);
    const LONG rv = call();
    if (lock >= 0)
        locking_call(lock, 1);
    return rv;
}

// VERIFY, CHANGE REFERENCE DATA and RESET RETRY COUNTER carry PINs and PUKs, and under the known
// secure-messaging key (or with class 90, key components) their data is as good as clear: only the
// header of such a command is traced, whatever its class byte.
int tracedLength(const unsigned char* apdu, size_t length) {
    if (length > 4 && (apdu[1] == 0x20 || apdu[1] == 0x24 || apdu[1] == 0x2C))
        return 4;
    return length < INT_MAX ? int(length) : INT_MAX;
}

const SCARD_IO_REQUEST* pciFor(DWORD protocol) {
    switch (protocol) {
    case SCARD_PROTOCOL_T1:
        return SCARD_PCI_T1;
    case SCARD_PROTOCOL_T0:
        return SCARD_PCI_T0;
    case SCARD_PROTOCOL_RAW:
        return SCARD_PCI_RAW;
    default:
        return nullptr;
    }
}

// ---- library function and context methods (these keep the lock) ----

int establishContext(lua_State* L) {
    const DWORD scope = checkWord(L, 1, SCARD_SCOPE_USER);
    auto* context = static_cast<Context*>(lua_newuserdata(L, sizeof(Context)));
    context->handle = 0;
    luaL_getmetatable(L, kContextType);
    lua_setmetatable(L, -2);
    SCARDCONTEXT handle = 0;
    const LONG rv = SCardEstablishContext(scope, nullptr, nullptr, &handle);
    cLogTracef("SCardEstablishContext(%X, NULL, NULL, phContext)==%X", word(scope), word(rv));
    if (rv != SCARD_S_SUCCESS)
        return failure(L, rv);
    cLogTracef("\t- *phContext==%X", word(handle));
    context->handle = handle;
    return 1;
}

LONG releaseContext(Context* context) {
    if (context->handle == 0)
        return SCARD_S_SUCCESS;
    const LONG rv = SCardReleaseContext(context->handle);
    cLogTracef("SCardReleaseContext(%X)==%X", word(context->handle), word(rv));
    if (rv == SCARD_S_SUCCESS)
        context->handle = 0;
    return rv;
}

int contextRelease(lua_State* L) {
    const LONG rv = releaseContext(checkContext(L, 1));
    return rv == SCARD_S_SUCCESS ? success(L) : failure(L, rv);
}

int contextCollect(lua_State* L) {
    releaseContext(checkContext(L, 1));
    return 0;
}

int contextToString(lua_State* L) {
    char text[32];
    snprintf(text, sizeof text, "SCARDCONTEXT(0x%08lX)",
             static_cast<unsigned long>(checkContext(L, 1)->handle));
    lua_pushstring(L, text);
    return 1;
}

// A block of malloc'd memory owned by a userdata on the stack, so that a Lua error raised while
// it is in use cannot leak it.
int freeBlock(lua_State* L) {
    void** block = static_cast<void**>(lua_touserdata(L, 1));
    free(*block);
    *block = nullptr;
    return 0;
}

void* pushBlock(lua_State* L, size_t size) {
    void** block = static_cast<void**>(lua_newuserdata(L, sizeof(void*)));
    *block = nullptr;
    lua_createtable(L, 0, 1);
    lua_pushcfunction(L, freeBlock);
    lua_setfield(L, -2, "__gc");
    lua_setmetatable(L, -2);
    *block = malloc(size ? size : 1);
    return *block;
}

int contextListReaders(lua_State* L) {
    const SCARDCONTEXT context = checkContext(L, 1)->handle;
    DWORD length = 0;
    LONG rv = SCardListReaders(context, nullptr, nullptr, &length);
    cLogTracef("SCardListReaders(%X, NULL, NULL, pcchReaders)==%X", word(context), word(rv));
    if (rv != SCARD_S_SUCCESS && rv != SCARD_E_INSUFFICIENT_BUFFER)
        return failure(L, rv);
    auto* names = static_cast<char*>(pushBlock(L, length));
    if (!names)
        return failure(L, SCARD_E_NO_MEMORY);
    rv = SCardListReaders(context, nullptr, names, &length);
    cLogTracef("SCardListReaders(%X, NULL, mszReaders, pcchReaders)==%X", word(context), word(rv));
    if (rv != SCARD_S_SUCCESS)
        return failure(L, rv);
    lua_newtable(L);
    int count = 0;
    for (size_t at = 0; at < length && names[at] != '\0';) {
        const size_t size = strnlen(names + at, length - at);
        lua_pushlstring(L, names + at, size);
        lua_rawseti(L, -2, ++count);
        at += size + 1;
    }
    return 1;
}

int contextConnect(lua_State* L) {
    const SCARDCONTEXT context = checkContext(L, 1)->handle;
    const char* reader = luaL_checkstring(L, 2);
    const DWORD share = checkWord(L, 3, SCARD_SHARE_SHARED);
    const DWORD protocols = checkWord(L, 4, SCARD_PROTOCOL_T1);
    auto* handle = static_cast<CardHandle*>(lua_newuserdata(L, sizeof(CardHandle)));
    *handle = CardHandle{0, LUA_NOREF, 0, 0, false, false, false, false, false};
    luaL_getmetatable(L, kHandleType);
    lua_setmetatable(L, -2);
    SCARDHANDLE card = 0;
    DWORD active = 0;
    const LONG rv = SCardConnect(context, reader, share, protocols, &card, &active);
    cLogTracef("SCardConnect(%X, %s, %X, %X, phCard, pdwActiveProtocol)==%X", word(context), reader,
               word(share), word(protocols), word(rv));
    if (rv != SCARD_S_SUCCESS)
        return failure(L, rv);
    cLogTracef("\t- *phCard==%X", word(card));
    cLogTracef("\t- *pdwActiveProtocol==%X", word(active));
    handle->card = card;
    handle->protocol = active;
    handle->share = share;
    lua_pushvalue(L, 1);
    handle->contextRef = luaL_ref(L, LUA_REGISTRYINDEX);
    return 1;
}

// One presence query that does not wait: the reader's event state and, in record, its ATR.
LONG queryReader(SCARDCONTEXT context, const char* reader, SCARD_READERSTATE* record) {
    memset(record, 0, sizeof *record);
    record->szReader = reader;
    record->dwCurrentState = SCARD_STATE_UNAWARE;
    return SCardGetStatusChange(context, 0, record, 1);
}

int contextGetAtr(lua_State* L) {
    const SCARDCONTEXT context = checkContext(L, 1)->handle;
    const char* reader = luaL_checkstring(L, 2);
    const bool acceptEmpty = lua_toboolean(L, 3) != 0;
    SCARD_READERSTATE record;
    LONG rv = SCARD_S_SUCCESS;
    for (int cycle = 0; cycle < kAtrQueries; ++cycle) {
        rv = queryReader(context, reader, &record);
        cLogTracef(
            "pcsc_scardcontext_getatr(): SCardGetStatusChange=%x dwEventState=%x, cycle=%d, "
            "cbAtr=%d",
            word(rv), word(record.dwEventState), cycle, int(record.cbAtr));
        if (rv != SCARD_S_SUCCESS)
            break;
        const DWORD state = record.dwEventState & kStateBits;
        if (state != 0 && ((state & SCARD_STATE_PRESENT) == 0 || record.cbAtr != 0 || acceptEmpty))
            break;
    }
    if (rv != SCARD_S_SUCCESS)
        return failure(L, rv);
    if ((record.dwEventState & SCARD_STATE_PRESENT) == 0)
        return failure(L, SCARD_E_NO_SMARTCARD);
    const size_t length = record.cbAtr < sizeof record.rgbAtr ? record.cbAtr : sizeof record.rgbAtr;
    lua_pushlstring(L, reinterpret_cast<const char*>(record.rgbAtr), length);
    return 1;
}

int contextGetState(lua_State* L) {
    const SCARDCONTEXT context = checkContext(L, 1)->handle;
    const char* reader = luaL_checkstring(L, 2);
    SCARD_READERSTATE record;
    const LONG rv = queryReader(context, reader, &record);
    cLogTracef("pcsc_scardcontext_get_state(): SCardGetStatusChange()==0x%x", word(rv));
    if (rv != SCARD_S_SUCCESS)
        return failure(L, rv);
    lua_pushnumber(L, word(record.dwEventState));
    return 1;
}

// ---- card-handle methods ----

// The context handle of the object a card handle was made from (0 when it has none).
SCARDCONTEXT contextOf(lua_State* L, const CardHandle* handle) {
    if (handle->contextRef == LUA_NOREF)
        return 0;
    lua_rawgeti(L, LUA_REGISTRYINDEX, handle->contextRef);
    auto* context = static_cast<Context*>(nexa::lua::TestUserdata(L, -1, kContextType));
    const SCARDCONTEXT value = context ? context->handle : 0;
    lua_pop(L, 1);
    return value;
}

void dropContext(lua_State* L, CardHandle* handle) {
    luaL_unref(L, LUA_REGISTRYINDEX, handle->contextRef);
    handle->contextRef = LUA_NOREF;
}

struct CardStatus {
    char reader[kReaderNameSize];
    DWORD readerLength;
    DWORD state;
    DWORD protocol;
    unsigned char atr[kAtrSize];
    DWORD atrLength;
};

LONG cardStatus(SCARDHANDLE card, CardStatus* status) {
    status->readerLength = sizeof status->reader;
    status->atrLength = sizeof status->atr;
    status->state = status->protocol = 0;
    const LONG rv = SCardStatus(card, status->reader, &status->readerLength, &status->state,
                                &status->protocol, status->atr, &status->atrLength);
    cLogTracef(
        "SCardStatus(%X, szReader, &cchReaderLen, &dwState, &dwProtocol, pbAtr, "
        "&cbAtrLen)==%X",
        word(card), word(rv));
    if (rv == SCARD_S_SUCCESS) {
        cLogTracef("\t- *pdwState==%X", word(status->state));
        cLogTracef("\t- *pdwProtocol==%X", word(status->protocol));
        cLogTracef("\t- cbAtrLen==%d", int(status->atrLength));
    }
    return rv;
}

int handleStatus(lua_State* L) {
    const SCARDHANDLE card = checkHandle(L, 1)->card;
    CardStatus status;
    const LONG rv = cardStatus(card, &status);
    if (rv != SCARD_S_SUCCESS)
        return failure(L, rv);
    lua_createtable(L, 0, 4);
    lua_pushnumber(L, word(status.state));
    lua_setfield(L, -2, "state");
    lua_pushnumber(L, word(status.protocol));
    lua_setfield(L, -2, "protocol");
    lua_pushlstring(L, reinterpret_cast<const char*>(status.atr),
                    status.atrLength < kAtrSize ? status.atrLength : kAtrSize);
    lua_setfield(L, -2, "atr");
    lua_pushlstring(L, status.reader, strnlen(status.reader, sizeof status.reader));
    lua_setfield(L, -2, "reader");
    return 1;
}

// Some services report both protocols after connect: the card's own is asked once and kept.
void detectProtocol(CardHandle* handle, int lock) {
    const SCARDHANDLE card = handle->card;
    cLogTrace("detecting active protocol...");
    CardStatus status;
    const LONG rv = unlocked(lock, [&] { return cardStatus(card, &status); });
    if (rv != SCARD_S_SUCCESS) {
        cLogTracef("active protocol detection failed: SCardStatus()==%X", word(rv));
        return;
    }
    cLogTracef("detected active protocol: %d", int(status.protocol));
    if (handle->card == card)
        handle->protocol = status.protocol;
}

struct Exchange {
    SCARDHANDLE card;
    const SCARD_IO_REQUEST* pci;
    const unsigned char* command;
    size_t length;
    unsigned char response[kReceiveSize];
    DWORD received;
};

LONG transmitOnce(Exchange* exchange, int lock) {
    exchange->received = sizeof exchange->response;
    const LONG rv = unlocked(lock, [&] {
        return SCardTransmit(exchange->card, exchange->pci, exchange->command, exchange->length,
                             nullptr, exchange->response, &exchange->received);
    });
    cLogTracef("SCardTransmit(%X, pioSendPci, %b, %d, NULL, %X, %d)==%X", word(exchange->card),
               exchange->command, tracedLength(exchange->command, exchange->length),
               int(exchange->length), unsigned(sizeof exchange->response),
               int(rv == SCARD_S_SUCCESS ? exchange->received : 0), word(rv));
    if (rv == SCARD_S_SUCCESS && exchange->received > sizeof exchange->response)
        return SCARD_E_INSUFFICIENT_BUFFER;
    if (rv == SCARD_S_SUCCESS && exchange->received >= 2)
        cLogTracef("\t- pcbRecvLength==%d, SW==%X", int(exchange->received),
                   unsigned(exchange->response[exchange->received - 2] << 8 |
                            exchange->response[exchange->received - 1]));
    return rv;
}

// Resets the card and records the protocol it comes back with; the service's result.
LONG resetCard(CardHandle* handle, Exchange* exchange, DWORD share, DWORD protocol, int lock) {
    DWORD active = 0;
    const LONG rv = unlocked(lock, [&] {
        return SCardReconnect(exchange->card, share, protocol, SCARD_RESET_CARD, &active);
    });
    cLogTracef("SCardReconnect(%X, ShareMode=%d, Protocol=%d)==%X", word(exchange->card),
               int(share), int(protocol), word(rv));
    if (rv == SCARD_S_SUCCESS && handle->card == exchange->card)
        handle->protocol = active;
    return rv;
}

// A deferred transaction is begun with the service before the first command it brackets; its
// outcome is only traced, as callers go on with the command whatever begin answered.
void beginPendingTransaction(CardHandle* handle, int lock) {
    if (!handle->transactionPending)
        return;
    handle->transactionPending = false;
    handle->transactionSent = true;
    const SCARDHANDLE card = handle->card;
    const LONG rv = unlocked(lock, [&] { return SCardBeginTransaction(card); });
    cLogTracef("SCardBeginTransaction(%X)==%X", word(card), word(rv));
}

int handleTransmit(lua_State* L) {
    CardHandle* handle = checkHandle(L, 1);
    size_t length;
    const char* command = luaL_checklstring(L, 2, &length);
    // The service refuses such a command as an invalid parameter, which would reset the card (and
    // with it the card's security state) for the caller's mistake.
    if (length == 0 || length > MAX_BUFFER_SIZE_EXTENDED) {
        cLogTracef("SCardTransmit(%X): no command of %d bytes sent", word(handle->card),
                   length < INT_MAX ? int(length) : INT_MAX);
        return failure(L, SCARD_E_INVALID_PARAMETER);
    }
    const int lock = globalLock(L);
    beginPendingTransaction(handle, lock);
    if (handle->protocol == SCARD_PROTOCOL_ANY)
        detectProtocol(handle, lock);
    const DWORD protocol = handle->protocol;
    const DWORD share = handle->share;
    const bool mayReset = !handle->disconnectDisabled;
    Exchange exchange;
    exchange.card = handle->card;
    exchange.pci = pciFor(protocol);
    exchange.command = reinterpret_cast<const unsigned char*>(command);
    exchange.length = length;
    if (!exchange.pci)
        cLogTrace("*** WARNING *** pcsc_scardhandle_transmit: not using transmit PCI structure");
    LONG rv = transmitOnce(&exchange, lock);
    for (int round = 0; rv == SCARD_E_INVALID_PARAMETER && mayReset && round < kReconnects;
         ++round) {
        if (resetCard(handle, &exchange, share, protocol, lock) != SCARD_S_SUCCESS)
            break;
        rv = transmitOnce(&exchange, lock);
    }
    if (rv == SCARD_S_SUCCESS)
        lua_pushlstring(L, reinterpret_cast<const char*>(exchange.response), exchange.received);
    explicit_bzero(exchange.response, sizeof exchange.response);
    return rv == SCARD_S_SUCCESS ? 1 : failure(L, rv);
}

int handleBeginTransaction(lua_State* L) {
    CardHandle* handle = checkHandle(L, 1);
    const SCARDHANDLE card = handle->card;
    if (handle->transactionsDisabled) {
        cLogTracef("SCardBeginTransaction(%X)==not using transactions", word(card));
        return success(L);
    }
    if (handle->transactionsDeferred) {
        handle->transactionPending = true;
        return success(L);
    }
    const LONG rv = unlocked(globalLock(L), [&] { return SCardBeginTransaction(card); });
    cLogTracef("SCardBeginTransaction(%X)==%X", word(card), word(rv));
    return rv == SCARD_S_SUCCESS ? success(L) : failure(L, rv);
}

int handleEndTransaction(lua_State* L) {
    CardHandle* handle = checkHandle(L, 1);
    const SCARDHANDLE card = handle->card;
    const lua_Number value = luaL_optnumber(L, 2, SCARD_LEAVE_CARD);
    const DWORD disposition = value > 0 ? (value < kDwordMax ? DWORD(value) : DWORD(kDwordMax)) : 0;
    if (handle->transactionsDisabled) {
        cLogTracef("SCardEndTransaction(%X)==not using transactions", word(card));
        return success(L);
    }
    if (handle->transactionsDeferred) {
        const bool sent = std::exchange(handle->transactionSent, false);
        handle->transactionPending = false;
        if (!sent)
            return success(L);
    }
    const LONG rv = unlocked(globalLock(L), [&] { return SCardEndTransaction(card, disposition); });
    cLogTracef("SCardEndTransaction(%X, dwDisposition=%d)==%X", word(card), int(disposition),
               word(rv));
    return rv == SCARD_S_SUCCESS ? success(L) : failure(L, rv);
}

int handleDisconnect(lua_State* L) {
    CardHandle* handle = checkHandle(L, 1);
    const DWORD disposition = checkWord(L, 2, SCARD_RESET_CARD);
    const SCARDHANDLE card = handle->card;
    if (handle->disconnectDisabled) {
        cLogTracef("SCardDisconnect(%X, %X)==Disconnect disabled", word(card), word(disposition));
        return success(L);
    }
    const LONG rv = unlocked(globalLock(L), [&] { return SCardDisconnect(card, disposition); });
    cLogTracef("SCardDisconnect(%X, %X)==%X", word(card), word(disposition), word(rv));
    if (rv != SCARD_S_SUCCESS)
        return failure(L, rv);
    if (handle->card == card) {
        handle->card = 0;
        dropContext(L, handle);
    }
    return success(L);
}

// The collector runs inside whatever allocation triggered it, under the caller that holds the
// state (or one closing it): it keeps the global lock, and leaving the card does not wait on it.
// A handle whose disconnect is disabled belongs to someone else: its card stays connected, but the
// object goes and with it its hold on the context.
int handleCollect(lua_State* L) {
    CardHandle* handle = checkHandle(L, 1);
    if (handle->card != 0 && !handle->disconnectDisabled) {
        const LONG rv = SCardDisconnect(handle->card, SCARD_LEAVE_CARD);
        cLogTracef("SCardDisconnect(%X, %X)==%X", word(handle->card), unsigned(SCARD_LEAVE_CARD),
                   word(rv));
        handle->card = 0;
    }
    dropContext(L, handle);
    return 0;
}

int setFlag(lua_State* L, const CardHandle* handle, bool* flag, const char* what) {
    const bool previous = *flag;
    *flag = lua_toboolean(L, 2) != 0;
    cLogTracef("SCARDHANDLE(0x%x): %s %s", word(handle->card), what,
               *flag ? "disabled" : "enabled");
    lua_pushboolean(L, previous);
    return 1;
}

int handleTransactionsDisabled(lua_State* L) {
    lua_pushboolean(L, checkHandle(L, 1)->transactionsDisabled);
    return 1;
}

int handleDisableTransactions(lua_State* L) {
    CardHandle* handle = checkHandle(L, 1);
    return setFlag(L, handle, &handle->transactionsDisabled, "Transactions");
}

int handleDeferTransactions(lua_State* L) {
    CardHandle* handle = checkHandle(L, 1);
    return setFlag(L, handle, &handle->transactionsDeferred, "Deferred transactions");
}

int handleDisconnectDisabled(lua_State* L) {
    lua_pushboolean(L, checkHandle(L, 1)->disconnectDisabled);
    return 1;
}

int handleDisableDisconnect(lua_State* L) {
    CardHandle* handle = checkHandle(L, 1);
    return setFlag(L, handle, &handle->disconnectDisabled, "Disconnect");
}

int handleGetContext(lua_State* L) {
    const CardHandle* handle = checkHandle(L, 1);
    if (handle->contextRef == LUA_NOREF)
        lua_pushnil(L);
    else
        lua_rawgeti(L, LUA_REGISTRYINDEX, handle->contextRef);
    return 1;
}

int handleToString(lua_State* L) {
    const CardHandle* handle = checkHandle(L, 1);
    char text[48];
    snprintf(text, sizeof text, "SCARDHANDLE(0x%08lX,0x%08lX)",
             static_cast<unsigned long>(handle->card),
             static_cast<unsigned long>(contextOf(L, handle)));
    lua_pushstring(L, text);
    return 1;
}

const luaL_Reg kContextMethods[] = {
    {"release", contextRelease},    {"listreaders", contextListReaders},
    {"connect", contextConnect},    {"getatr", contextGetAtr},
    {"get_state", contextGetState}, {"__tostring", contextToString},
    {"__gc", contextCollect},       {nullptr, nullptr},
};

const luaL_Reg kHandleMethods[] = {
    {"transmit", handleTransmit},
    {"status", handleStatus},
    {"begintransaction", handleBeginTransaction},
    {"endtransaction", handleEndTransaction},
    {"disconnect", handleDisconnect},
    {"transactionsdisabled", handleTransactionsDisabled},
    {"disabletransactions", handleDisableTransactions},
    {"defertransactions", handleDeferTransactions},
    {"disconnectdisabled", handleDisconnectDisabled},
    {"disabledisconnect", handleDisableDisconnect},
    {"get_context", handleGetContext},
    {"__tostring", handleToString},
    {"__gc", handleCollect},
    {nullptr, nullptr},
};

const luaL_Reg kFunctions[] = {
    {"establishcontext", establishContext},
    {nullptr, nullptr},
};

struct Constant {
    const char* name;
    lua_Number value;
};

const Constant kConstants[] = {
    {"SCOPE_USER", 0},          {"SCOPE_SYSTEM", 2},
    {"SHARE_EXCLUSIVE", 1},     {"SHARE_SHARED", 2},
    {"SHARE_DIRECT", 3},        {"PROTOCOL_T0", 1},
    {"PROTOCOL_T1", 2},         {"PROTOCOL_RAW", 4},
    {"PROTOCOL_Tx", 3},         {"SCARD_STATE_PRESENT", 0x20},
    {"SCARD_ABSENT", 2},        {"SCARD_PRESENT", 4},
    {"SCARD_SWALLOWED", 8},     {"SCARD_POWERED", 0x10},
    {"SCARD_NEGOTIABLE", 0x20}, {"SCARD_SPECIFIC", 0x40},
    {"SCARD_LEAVE_CARD", 0},    {"SCARD_RESET_CARD", 1},
    {"SCARD_UNPOWER_CARD", 2},  {"SCARD_EJECT_CARD", 3},
};

void registerType(lua_State* L, const char* name, const luaL_Reg* methods) {
    luaL_newmetatable(L, name);
    lua_pushvalue(L, -1);
    lua_setfield(L, -2, "__index");
    luaL_register(L, nullptr, methods);
    lua_pop(L, 1);
}

}  // namespace

extern "C" int luaopen_pcsc(lua_State* L) {
    registerType(L, kContextType, kContextMethods);
    registerType(L, kHandleType, kHandleMethods);
    luaL_register(L, "pcsc", kFunctions);
    for (const Constant& constant : kConstants) {
        lua_pushnumber(L, constant.value);
        lua_setfield(L, -2, constant.name);
    }
    return 1;
}
