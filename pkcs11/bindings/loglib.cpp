// No object with a destructor may be alive where a Lua error can longjmp out of these functions.
#include "pkcs11/bindings/loglib.h"

#include "pkcs11/core/clog.h"

namespace {

// Whether tostring gives each argument's text without running any of the program's code.
bool plainArguments(lua_State* L, int count) {
    lua_getglobal(L, "tostring");
    const bool library = lua_iscfunction(L, -1);
    lua_pop(L, 1);
    if (!library)
        return false;
    for (int i = 1; i <= count; ++i) {
        const int type = lua_type(L, i);
        if (type != LUA_TNIL && type != LUA_TBOOLEAN && type != LUA_TNUMBER && type != LUA_TSTRING)
            return false;
    }
    return true;
}

// One trace line: every argument through the global tostring (looked up now), tab-separated. A
// line that would not be written is not built, unless building it runs code of the program
// (a __tostring, errors included).
int logOutput(lua_State* L) {
    const int count = lua_gettop(L);
    if (!cLogActive() && plainArguments(L, count))
        return 0;
    luaL_Buffer line;
    luaL_buffinit(L, &line);
    for (int i = 1; i <= count; ++i) {
        if (i > 1)
            luaL_addchar(&line, '\t');
        lua_getglobal(L, "tostring");
        lua_pushvalue(L, i);
        lua_call(L, 1, 1);
        if (!lua_isstring(L, -1))
            return luaL_error(L, "'tostring' must return a string to 'output'");
        luaL_addvalue(&line);
    }
    luaL_pushresult(&line);
    size_t length;
    const char* text = lua_tolstring(L, -1, &length);
    cLogTraceMem(text, length);
    return 0;
}

// The text with every single "%" removed and every "%%" reduced to "%"; nothing is traced.
int logStripPercent(lua_State* L) {
    size_t length;
    const char* format = luaL_checklstring(L, 1, &length);
    luaL_Buffer out;
    luaL_buffinit(L, &out);
    for (size_t i = 0; i < length; ++i) {
        if (format[i] == '%') {
            if (i + 1 < length && format[i + 1] == '%') {
                luaL_addchar(&out, '%');
                ++i;
            }
            continue;
        }
        luaL_addchar(&out, format[i]);
    }
    luaL_pushresult(&out);
    return 1;
}

// Whether a line traced now may be written: false lets the program skip building trace texts.
int logActive(lua_State* L) {
    lua_pushboolean(L, cLogActive());
    return 1;
}

const luaL_Reg kLogFunctions[] = {
    {"active", logActive},     {"error", logStripPercent}, {"warning", logStripPercent},
    {"info", logStripPercent}, {"output", logOutput},      {nullptr, nullptr},
};

}  // namespace

extern "C" int luaopen_log(lua_State* L) {
    luaL_register(L, "log", kLogFunctions);
    return 1;
}
