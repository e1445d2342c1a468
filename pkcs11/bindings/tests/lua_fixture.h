// A Lua 5.1 state with the libraries of the module's list opened as the host opens them, and a
// runner that turns a chunk's results (or its error) into text.
#pragma once

#include "pkcs11/module/lua_arena.h"
#include "pkcs11/module/p11_host.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

class LuaState {
public:
    LuaState() : L_(luaL_newstate()) { openstdlibs(L_); }
    // Over the module's own allocator, as the module makes and closes its states.
    struct Arena {};
    explicit LuaState(Arena) : L_(nexa::NewArenaState()), arena_(true) { openstdlibs(L_); }
    ~LuaState() { arena_ ? nexa::CloseArenaState(L_) : lua_close(L_); }
    LuaState(const LuaState&) = delete;
    LuaState& operator=(const LuaState&) = delete;

    lua_State* get() const { return L_; }

    // Defines hex(s) (lower-case digits) and unhex(h) for chunks that handle bytes.
    void defineHex() {
        run("function hex(s) return (string.gsub(s, '.', function(c) "
            "return string.format('%02x', string.byte(c)) end)) end "
            "function unhex(h) return (string.gsub(h, '%x%x', function(d) "
            "return string.char(tonumber(d, 16)) end)) end");
    }

    // Sets the global name to a text of these bytes.
    void set(const char* name, const std::string& bytes) {
        lua_pushlstring(L_, bytes.data(), bytes.size());
        lua_setglobal(L_, name);
    }

    // The chunk's results through tostring, joined by ","; "error: <message>" when it raises.
    std::string run(const std::string& chunk) {
        const int top = lua_gettop(L_);
        if (luaL_loadbuffer(L_, chunk.data(), chunk.size(), "=test") != 0 ||
            lua_pcall(L_, 0, LUA_MULTRET, 0) != 0) {
            std::string message = "error: ";
            message += lua_tostring(L_, -1) ? lua_tostring(L_, -1) : "?";
            lua_settop(L_, top);
            return message;
        }
        std::string out;
        for (int i = top + 1; i <= lua_gettop(L_); ++i) {
            lua_getglobal(L_, "tostring");
            lua_pushvalue(L_, i);
            lua_call(L_, 1, 1);
            if (i > top + 1)
                out += ",";
            size_t length;
            const char* text = lua_tolstring(L_, -1, &length);
            out.append(text, length);
            lua_pop(L_, 1);
        }
        lua_settop(L_, top);
        return out;
    }

private:
    lua_State* L_;
    bool arena_ = false;
};

struct LuaCase {
    std::string chunk;
    std::string expected;  // "error: <part of the message>" for a chunk that must raise
};

inline void ExpectResults(LuaState& lua, const std::vector<LuaCase>& cases) {
    for (const auto& c : cases) {
        const std::string result = lua.run(c.chunk);
        if (c.expected.rfind("error: ", 0) == 0) {
            EXPECT_EQ(result.rfind("error: ", 0), 0u) << c.chunk << " gave " << result;
            EXPECT_NE(result.find(c.expected.substr(7)), std::string::npos)
                << c.chunk << " gave " << result;
        } else {
            EXPECT_EQ(result, c.expected) << c.chunk;
        }
    }
}
