// The Lua interpreter raises errors with longjmp: no object with a destructor may be alive in
// these functions when a Lua call can leave them. Typed PINs live in scratch holders, wiped when
// released or, should an error come first, when collected.
#include "pkcs11/bindings/w32.h"

#include "pkcs11/bindings/lua_userdata.h"
#include "pkcs11/bindings/random_source.h"
#include "pkcs11/core/gui_plugin.h"

#include <sys/time.h>

#include <cstdint>
#include <cstring>

namespace {

using nexa::lua::NewScratch;
using nexa::lua::ReleaseScratch;
using nexa::lua::Scratch;
using nexa::lua::ScratchAlloc;

constexpr int kAnswerSize = 128;

// The helper's request function, or null (nothing is asked) when the helper is missing.
gui_request_fn requestFunction() {
    GUI_PLUGIN* plugin = load_extplg();
    return plugin ? plugin->request : nullptr;
}

void pushAnswer(lua_State* L, const unsigned char* answer) {
    lua_pushstring(L, reinterpret_cast<const char*>(answer));
}

// Two-word dialogs: 1, the first word (the old value, answer2) and the second (the new value,
// answer1); 0; or -1 without helper.
int twoWordDialog(lua_State* L, int kind) {
    Scratch* first = NewScratch(L);
    Scratch* second = NewScratch(L);
    unsigned char* answer1 = ScratchAlloc(L, first, kAnswerSize);
    unsigned char* answer2 = ScratchAlloc(L, second, kAnswerSize);
    const gui_request_fn request = requestFunction();
    if (!request) {
        lua_pushinteger(L, -1);
        return 1;
    }
    const int answer = request(kind, reinterpret_cast<char*>(answer1), kAnswerSize,
                               reinterpret_cast<char*>(answer2), kAnswerSize, nullptr);
    free_extplg();
    if (answer != 1) {
        ReleaseScratch(first);
        ReleaseScratch(second);
        lua_pushinteger(L, 0);
        return 1;
    }
    lua_pushinteger(L, 1);
    pushAnswer(L, answer2);
    pushAnswer(L, answer1);
    ReleaseScratch(first);
    ReleaseScratch(second);
    return 3;
}

int w32RequestPluginValid(lua_State* L) {
    const bool present = load_extplg() != nullptr;
    free_extplg();
    lua_pushboolean(L, present);
    return 1;
}

int w32RequestPinDs(lua_State* L) {
    const lua_Integer flag = luaL_optinteger(L, 1, -1);
    Scratch* holder = NewScratch(L);
    unsigned char* pin = ScratchAlloc(L, holder, kAnswerSize);
    const gui_request_fn request = requestFunction();
    if (!request) {
        lua_pushinteger(L, -1);
        return 1;
    }
    int cell = int(flag);
    const int answer = request(0, reinterpret_cast<char*>(pin), kAnswerSize, nullptr, 0,
                               flag == -1 ? nullptr : &cell);
    free_extplg();
    if (answer != 1) {
        ReleaseScratch(holder);
        lua_pushinteger(L, 0);
        return 1;
    }
    lua_pushinteger(L, 1);
    pushAnswer(L, pin);
    ReleaseScratch(holder);
    lua_pushboolean(L, flag != -1 && cell != 0 && cell != -1);
    return 3;
}

int w32ChangePinDs(lua_State* L) {
    return twoWordDialog(L, lua_toboolean(L, 1) ? 5 : 4);
}

int w32UnlockPinDs(lua_State* L) {
    return twoWordDialog(L, 3);
}

int w32ShowMessage(lua_State* L) {
    const lua_Integer number = luaL_checkinteger(L, 1);
    GUI_PLUGIN* plugin = load_extplg();
    if (!plugin) {
        lua_pushinteger(L, 0);
        return 1;
    }
    const int answer = plugin->message(int(number));
    free_extplg();
    lua_pushinteger(L, answer);
    return 1;
}

int w32Nothing(lua_State*) {
    return 0;
}

int w32False(lua_State* L) {
    lua_pushboolean(L, 0);
    return 1;
}

int w32Nil(lua_State* L) {
    lua_pushnil(L);
    return 1;
}

// Milliseconds of the time of day as a signed 32-bit number, wrapping.
int w32GetTicks(lua_State* L) {
    timeval now{};
    gettimeofday(&now, nullptr);
    const uint64_t ms = uint64_t(now.tv_sec) * 1000 + uint64_t((now.tv_usec + 500) / 1000);
    lua_pushinteger(L, lua_Integer(int32_t(uint32_t(ms))));
    return 1;
}

int w32GenRandom(lua_State* L) {
    const lua_Integer count = luaL_optinteger(L, 1, -1);
    if (count < 0) {
        unsigned char b[4];
        nexa::lua::RandomBytesBelow255(b, sizeof b);
        lua_pushnumber(L, lua_Number(b[0] + 256.0 * b[1] + 65536.0 * b[2] + 16777216.0 * b[3]));
        return 1;
    }
    auto* out = static_cast<unsigned char*>(lua_newuserdata(L, count ? size_t(count) : 1));
    nexa::lua::RandomBytesBelow255(out, size_t(count));
    lua_pushlstring(L, reinterpret_cast<const char*>(out), size_t(count));
    return 1;
}

const luaL_Reg kW32Functions[] = {
    {"request_plugin_valid", w32RequestPluginValid},
    {"request_pin_ds", w32RequestPinDs},
    {"change_pin_ds", w32ChangePinDs},
    {"unlock_pin_ds", w32UnlockPinDs},
    {"show_message", w32ShowMessage},
    {"broadcast_message", w32Nothing},
    {"sleep", w32Nothing},
    {"is_smartlogon_cert", w32False},
    {"get_ticks", w32GetTicks},
    {"gen_random", w32GenRandom},
    {"cache_write", w32False},
    {"cache_read", w32Nil},
    {"cache_can_use", w32False},
    {nullptr, nullptr},
};

}  // namespace

extern "C" int luaopen_w32(lua_State* L) {
    luaL_register(L, "w32", kW32Functions);
    return 1;
}
