// Input: one selector byte, then for unpack a format up to the first NUL and the record after it;
// for the others the whole rest.
#include "pkcs11/bindings/bin.h"

#include <cstddef>
#include <cstdint>

namespace {

// The state is built on the first call and reused for each later input. The results of luaopen_bin
// are dropped, so the lookup of the global bin relies on the opener setting it.
lua_State* state() {
    static lua_State* L = [] {
        lua_State* s = luaL_newstate();
        luaL_openlibs(s);
        lua_pushcfunction(s, luaopen_bin);
        lua_call(s, 0, 0);
        return s;
    }();
    return L;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    lua_State* L = state();
    const char* rest = reinterpret_cast<const char*>(data + 1);
    const size_t restSize = size - 1;
    static const char* const functions[] = {"unpack", "b64dec", "flags", "crc16", "b64enc"};
    const unsigned which = data[0] % 5;
    lua_getglobal(L, "bin");
    lua_getfield(L, -1, functions[which]);
    int arguments = 1;
    if (which == 0) {
        size_t formatSize = 0;
        while (formatSize < restSize && rest[formatSize] != '\0')
            ++formatSize;
        lua_pushlstring(L, rest, formatSize);
        // Skips the NUL: for "ab\0xyz" the format is 2 bytes and the record starts at 3. Without a
        // NUL the record is empty.
        const size_t dataAt = formatSize < restSize ? formatSize + 1 : restSize;
        lua_pushlstring(L, rest + dataAt, restSize - dataAt);
        arguments = 2;
        // The selector's top bits also choose a third argument: 130 (0x82) gives unpack with
        // false, 195 (0xC3) unpack with true.
        if (data[0] & 0x80) {
            lua_pushboolean(L, data[0] & 0x40);
            arguments = 3;
        }
    } else {
        lua_pushlstring(L, rest, restSize);
    }
    // A Lua error on malformed input is caught here and ignored; clearing the stack then drops the
    // bin table and any results or error message.
    lua_pcall(L, arguments, LUA_MULTRET, 0);
    lua_settop(L, 0);
    return 0;
}
