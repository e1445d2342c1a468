// No object with a destructor may be alive where a Lua error can longjmp out of these functions.
#include "pkcs11/bindings/loglib.h"

#include "pkcs11/core/clog.h"

namespace {

// One trace line: every argument through the global tostring (looked up now), tab-separated.
int logOutput(lua_State* L) {
    const int count = lua_gettop(L);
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

const luaL_Reg kLogFunctions[] = {
    {"error", logStripPercent}, {"warning", logStripPercent}, {"info", logStripPercent},
    {"output", logOutput},      {nullptr, nullptr},
};

}  // namespace

extern "C" int luaopen_log(lua_State* L) {
    luaL_register(L, "log", kLogFunctions);
    return 1;
}
