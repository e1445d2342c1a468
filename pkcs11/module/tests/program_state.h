// A Lua state that has run the module's embedded program as the host does, with hex(s) and
// unhex(h) defined for chunks that handle bytes.
#pragma once

#include "pkcs11/bindings/tests/lua_fixture.h"

class ProgramState : public LuaState {
public:
    ProgramState() {
        EXPECT_EQ(
            luaL_loadbuffer(get(), reinterpret_cast<const char*>(p11lua), p11lua_len, "=p11lua"),
            0);
        EXPECT_EQ(lua_pcall(get(), 0, 0, 0), 0);
        defineHex();
    }
};
