// The Lua state of the bindings' tests with the pcsc library opened too.
#pragma once

#include "lua_fixture.h"
#include "pkcs11/bindings/pcsc.h"

class PcscLua : public LuaState {
public:
    PcscLua() {
        lua_pushcfunction(get(), luaopen_pcsc);
        lua_call(get(), 0, 0);
    }

    // Publishes the lock slot to the program as the host does in multi-thread mode.
    void setGlobalLock(int slot) {
        lua_pushinteger(get(), slot);
        lua_setglobal(get(), "global_lock_id");
    }
};
