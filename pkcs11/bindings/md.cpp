// The Lua interpreter raises errors with longjmp: no object with a destructor may be alive in
// these functions when a Lua call can leave them. Traces name lengths, never the data digested.
#include "pkcs11/bindings/md.h"

#include "pkcs11/bindings/lua_userdata.h"
#include "pkcs11/core/clog.h"
#include "pkcs11/core/sha.h"

#include <climits>

namespace {

constexpr char kContextType[] = "USHACTX";

// Raises an argument error for any other value, so callers use the result unchecked; the return of
// null is not reached.
USHAContext* checkContext(lua_State* L, int index) {
    if (void* context = nexa::lua::TestUserdata(L, index, kContextType))
        return static_cast<USHAContext*>(context);
    luaL_argerror(L, index, "bad USHACTX");
    return nullptr;
}

int newContext(lua_State* L, SHAversion variant) {
    auto* context =
        static_cast<USHAContext*>(nexa::lua::NewUserdata(L, sizeof(USHAContext), kContextType));
    USHAReset(context, variant);
    return 1;
}

// A lua_CFunction has no parameter for the variant, so each algorithm gets its own instantiation.
template <SHAversion Variant>
int mdNew(lua_State* L) {
    return newContext(L, Variant);
}

int contextReset(lua_State* L) {
    USHAContext* context = checkContext(L, 1);
    cLogTrace("ushactx_reset()");
    // The variant is read back from the context itself, so a reset context computes the same
    // algorithm as before.
    const int result = USHAReset(context, SHAversion(context->whichSha));
    if (result != shaSuccess)
        return luaL_error(L, "USHAReset error: %d", result);
    return 0;
}

int contextUpdate(lua_State* L) {
    USHAContext* context = checkContext(L, 1);
    size_t length;
    const auto* data = reinterpret_cast<const uint8_t*>(luaL_checklstring(L, 2, &length));
    // The length is capped for the trace's %d; the digest still receives all of the data.
    cLogTracef("ushactx_update(): %d", int(length > INT_MAX ? INT_MAX : length));
    // USHAInput takes an unsigned count, so longer strings go in pieces: 4294967300 bytes become
    // 4294967295 and then 5. The body runs once even for an empty string.
    do {
        const unsigned piece = length > UINT_MAX ? UINT_MAX : unsigned(length);
        const int result = USHAInput(context, data, piece);
        if (result != shaSuccess)
            return luaL_error(L, "USHAInput error: %d", result);
        data += piece;
        length -= piece;
    } while (length > 0);
    return 0;
}

// Returns the raw digest bytes, not hexadecimal. It also serves as __tostring, so printing a
// context finishes its digest just as final does.
int contextFinal(lua_State* L) {
    USHAContext* context = checkContext(L, 1);
    cLogTrace("ushactx_final()");
    uint8_t digest[USHAMaxHashSize];
    const int result = USHAResult(context, digest);
    if (result != shaSuccess)
        return luaL_error(L, "USHAResult error: %d", result);
    // The digest buffer has room for the largest variant; only this variant's bytes are returned,
    // 32 for SHA-256.
    const int size = USHAHashSize(SHAversion(context->whichSha));
    cLogTracef("ushactx_final(): %d", size);
    lua_pushlstring(L, reinterpret_cast<const char*>(digest), size_t(size));
    return 1;
}

const luaL_Reg kContextMethods[] = {
    {"reset", contextReset},      {"update", contextUpdate}, {"final", contextFinal},
    {"__tostring", contextFinal}, {nullptr, nullptr},
};

const luaL_Reg kMdFunctions[] = {
    {"sha1", mdNew<USHA_SHA1>},     {"sha224", mdNew<USHA_SHA224>}, {"sha256", mdNew<USHA_SHA256>},
    {"sha384", mdNew<USHA_SHA384>}, {"sha512", mdNew<USHA_SHA512>}, {nullptr, nullptr},
};

}  // namespace

extern "C" int luaopen_md(lua_State* L) {
    // The metatable must exist before a constructor runs, because NewUserdata looks it up by name.
    nexa::lua::RegisterType(L, kContextType, kContextMethods);
    luaL_register(L, "md", kMdFunctions);
    return 1;
}
