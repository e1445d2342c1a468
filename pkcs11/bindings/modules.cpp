#include "pkcs11/bindings/modules.h"

#include "pkcs11/core/module_path.h"

namespace {

// The path when it fits in 1022 characters, else the empty text.
int modulesModulePath(lua_State* L) {
    char path[1024];
    const size_t length = GetCurrentModulePath(path, 1023);
    lua_pushlstring(L, path, length > 0 && length <= 1022 ? length : 0);
    return 1;
}

const luaL_Reg kModulesFunctions[] = {
    {"modulepath", modulesModulePath},
    {nullptr, nullptr},
};

}  // namespace

extern "C" int luaopen_modules(lua_State* L) {
    luaL_register(L, "modules", kModulesFunctions);
    return 1;
}
