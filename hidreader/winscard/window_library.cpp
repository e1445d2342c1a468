// The "window" library of the module's HID variant: its list of script libraries names one, with
// nothing in it.
extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

extern "C" int luaopen_window(lua_State* L) {
    static const luaL_Reg kNothing[] = {{nullptr, nullptr}};
    luaL_register(L, "window", kNothing);
    return 1;
}
