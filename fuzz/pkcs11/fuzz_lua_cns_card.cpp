// Input: a card's answers to the module's national services card layer (selection, plain and
// protected reads, certificate and public-key reads, PINs, private-key operations, file creation,
// key generation and the temporary-file operations), and bytes given to der.parse_x509cer. The
// first byte picks the call; the rest is a list of answers, each a length byte and that many
// bytes; the card answers nothing once the list is used up.
#include "pkcs11/module/p11_host.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

const char kHarness[] = R"lua(
local input, mode = ...
local at = 1
local card = {}
function card:transmit(apdu)
    local n = string.byte(input, at) or 0
    local answer = string.sub(input, at + 1, at + n)
    at = at + 1 + n
    return answer
end
function card:status() return {protocol = 2, atr = string.sub(input, 1, 1)} end
function card:begintransaction() end
function card:endtransaction() end
local C = require("CnsSmartcard").new(card)
local K = string.rep("k", 24)
local calls = {
    function() return C:select("\63\0\17\0", true) end,
    function() return C:read_x509_certificate() end,
    function() return C:read_x509_certificate(nil, 0, K, K) end,
    function() return C:read_public_key(nil, K, K) end,
    function() return C:read_public_key() end,
    function() return C:mread_binary(0, 700) end,
    function() return C:sm_mread_binary(0, 700, K, K) end,
    function() return C:get_random(8) end,
    function() return C:verify_pin_ds("1234", K, K) end,
    function() return C:cds_cns(string.rep("d", 51), nil, 0x10, K, K, "1234") end,
    function() return C:rsa_cns(string.rep("d", 128)) end,
    function() return C:read_serial_number() end,
    function() return C:valid() end,
    function()
        return C:create_file({fid = 0x0F01, filetype = 1, size = 256, parent = "\63\0\20\0"},
                             true, K, K, true)
    end,
    function() return C:generate_key_pair(1, 0x0F01) end,
    function() return C:rsa_2048(string.rep("c", 256), nil, 1, 0x0F01, true) end,
    function()
        return C:cds_2048(string.rep("d", 51), nil, 0x10, 0x0F01, true, K, K, "1234", true)
    end,
    function() return C:change_rsa_bso(1, string.rep("m", 128), "\1\0\1", K, K) end,
    function() return require("der").parse_x509cer(input) end,
}
pcall(calls[mode % #calls + 1])
)lua";

lua_State* state() {
    static lua_State* L = [] {
        // Nothing the layer traces goes to a file.
        setenv("NEXA_TRACE_DIR", "/nonexistent/nexa-trace", 1);
        lua_State* s = luaL_newstate();
        openstdlibs(s);
        if (luaL_loadbuffer(s, reinterpret_cast<const char*>(p11lua), p11lua_len, "=p11lua") != 0 ||
            lua_pcall(s, 0, 0, 0) != 0 ||
            luaL_loadbuffer(s, kHarness, sizeof kHarness - 1, "=harness") != 0)
            abort();
        lua_setglobal(s, "harness");
        return s;
    }();
    return L;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    lua_State* L = state();
    lua_getglobal(L, "harness");
    lua_pushlstring(L, reinterpret_cast<const char*>(data + 1), size - 1);
    lua_pushinteger(L, data[0]);
    if (lua_pcall(L, 2, 0, 0) != 0)
        abort();
    lua_settop(L, 0);
    lua_gc(L, LUA_GCSTEP, 0);
    return 0;
}
