// The Lua interpreter raises errors with longjmp: no object with a destructor may be alive in
// these functions when a Lua call can leave them.
#include "pkcs11/bindings/der.h"

#include <cstdint>

namespace {

// The offsets in messages count from the start of the text, 0 being its first byte.
int derParse(lua_State* L) {
    // An empty text gives an empty table. Elements are appended in input order from index 1, and
    // malformed input raises an error, so a partial list does not reach the caller.
    size_t length;
    const auto* s = reinterpret_cast<const unsigned char*>(luaL_checklstring(L, 1, &length));
    lua_newtable(L);
    int count = 0;
    // The position stays at or below length, so the subtractions below cannot wrap. The bytes 30
    // 03 02 01 05 give one element, tag 48 with value 02 01 05: nested content is left unsplit for
    // another parse.
    for (size_t at = 0; at < length;) {
        const unsigned char tag = s[at++];
        if ((tag & 0x1F) == 0x1F)
            return luaL_error(L, "unsupported high tag number at der object offset %d", int(at));
        if (at >= length)
            return luaL_error(L, "unexpected end of the der object");
        const unsigned char first = s[at++];
        uint64_t contentLength = first;
        if (first == 0x80)
            return luaL_error(L, "unsupported undefinite length at der object offset %d", int(at));
        // The low seven bits count the length bytes that follow, most significant first: 82 01 00
        // announces two bytes and a length of 256.
        if (first > 0x80) {
            const unsigned count = first & 0x7F;
            if (count > 4)
                return luaL_error(
                    L,
                    "unsupported long definite length greater than 4 bytes at der object offset %d",
                    int(at));
            if (length - at < count)
                return luaL_error(L, "unexpected end of the der object");
            contentLength = 0;
            for (unsigned i = 0; i < count; ++i)
                contentLength = contentLength << 8 | s[at++];
        }
        if (length - at < contentLength)
            return luaL_error(L, "unexpected end of the der object");
        lua_createtable(L, 0, 2);
        lua_pushinteger(L, tag);
        lua_setfield(L, -2, "tag");
        lua_pushlstring(L, reinterpret_cast<const char*>(s + at), size_t(contentLength));
        lua_setfield(L, -2, "value");
        lua_rawseti(L, -2, ++count);
        at += size_t(contentLength);
    }
    return 1;
}

// Joins the arguments after the tag and puts the tag and the shortest length form in front; with
// no such argument the content is empty.
int derBuild(lua_State* L) {
    const lua_Number number = luaL_checknumber(L, 1);
    // The negated range also refuses NaN. A fraction is dropped, so 48.5 becomes 48.
    if (!(number >= 0 && number < 256))
        return luaL_error(L, "bad tag number");
    const unsigned tag = unsigned(number);
    if ((tag & 0x1F) == 0x1F)
        return luaL_error(L, "unsupported high tag number");
    const int last = lua_gettop(L);
    // Refusing other types here keeps __concat metamethods out of the joining, so its result is a
    // string.
    for (int i = 2; i <= last; ++i)
        luaL_checklstring(L, i, nullptr);
    lua_concat(L, last - 1);
    size_t length = 0;
    const char* content = last > 1 ? lua_tolstring(L, -1, &length) : "";
    if (length > 0xFFFFFFFFu)
        return luaL_error(L, "der object too long");

    unsigned char header[6] = {static_cast<unsigned char>(tag)};
    size_t headerLength = 2;
    if (length < 0x80) {
        header[1] = static_cast<unsigned char>(length);
    } else {
        // A content of 300 bytes takes two length bytes, giving 82 01 2C after the tag.
        unsigned count = length < 0x100 ? 1 : length < 0x10000 ? 2 : length < 0x1000000 ? 3 : 4;
        header[1] = static_cast<unsigned char>(0x80 | count);
        for (unsigned i = 0; i < count; ++i)
            header[2 + i] = static_cast<unsigned char>(length >> (8 * (count - 1 - i)));
        headerLength += count;
    }
    // The joined string stays on the stack below the buffer's pieces, which keeps content valid
    // while it is copied.
    luaL_Buffer out;
    luaL_buffinit(L, &out);
    luaL_addlstring(&out, reinterpret_cast<const char*>(header), headerLength);
    luaL_addlstring(&out, content, length);
    luaL_pushresult(&out);
    return 1;
}

const luaL_Reg kDerFunctions[] = {
    {"parse", derParse},
    {"build", derBuild},
    {nullptr, nullptr},
};

}  // namespace

extern "C" int luaopen_der(lua_State* L) {
    luaL_register(L, "der", kDerFunctions);
    return 1;
}
