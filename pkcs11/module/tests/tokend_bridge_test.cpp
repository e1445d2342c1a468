// The program's module "tokend" over a stand-in token in a state that runs the embedded program:
// what it answers the daemons for the card layer's answers and errors, and that a PIN given with
// an operation never outlives it.
#include "pkcs11/module/tests/program_state.h"

#include <gtest/gtest.h>

namespace {

// A token whose key operations raise (a card gone mid-way), recording its calls in `calls`; its
// PIN changes answer the card layer's code `answer`, its PIN verification `verified`.
const char* kStandIn = R"(
T = require('tokend')
calls, answer, verified = {}, 0, CKR.OK
token = {capabilities = {}}
local function note(name) table.insert(calls, name) end
function token:begin_transaction() note('begin') end
function token:end_transaction() note('end') end
function token:get_item(state, showprivate, template)
    if state.done then return 0 end
    state.done = true
    return 7
end
function token:get_attribute_value(h, kind)
    if kind == CKA.ALWAYS_AUTHENTICATE then return CKR.OK, '\0' end
    return CKR.ATTRIBUTE_TYPE_INVALID
end
function token:verify_pin(pin, userType) note('verify') return verified end
function token:unverify_pin() note('unverify') end
function token:sign_buffer() note('sign') error('card gone') end
function token:decrypt_buffer() note('decrypt') error('card gone') end
function token:change_pin1(old, new) note('change1') return answer end
function token:change_pin2(old, new) note('change2') return answer end
T.state.slot = {_get_token = function() return token end}
T.all_objects = {{Id = 'K1', Modulus = string.rep('\1', 128), keyHandle = 1}}
function run(fn, ...)
    calls = {}
    local rv = fn(...)
    return rv, table.concat(calls, ' ')
end
)";

// A PIN given with sign or decrypt is unverified on every way out, a raised error too; a refused
// PIN is not. Without a PIN and without a login in force, nothing reaches the token.
TEST(TokendBridge, OneCallPinsEndWithTheCall) {
    ProgramState lua;
    lua.run(kStandIn);
    ExpectResults(lua, {
                           {"return run(T.sign, '1234', 1, 'data', false)",
                            "5,begin verify sign unverify end"},
                           {"return run(T.decrypt, '1234', 1, string.rep('x', 128), false)",
                            "5,begin verify decrypt unverify end"},
                           {"return run(T.sign, nil, 1, 'data', false)", "257,begin end"},
                           {"return run(T.decrypt, nil, 1, 'data', false)", "257,begin end"},
                           {"verified = CKR.PIN_INCORRECT "
                            "return run(T.sign, '1234', 1, 'data', false)",
                            "160,begin verify end"},
                           {"return run(T.sign, nil, 2, 'data', false)", "130,"},
                           {"return T.sign(nil, 1, nil, true)", "0,128"},
                           {"return T.decrypt(nil, 1, nil, true)", "0,128"},
                       });
}

// After a login, operations without a PIN reach the token until tokend.unverifypin ends it.
TEST(TokendBridge, LoginsLastUntilUnverified) {
    ProgramState lua;
    lua.run(kStandIn);
    ExpectResults(lua, {
                           {"return run(T.verifypin, '1234', 1)", "0,begin verify end"},
                           {"return run(T.sign, nil, 1, 'data', false)", "5,begin sign end"},
                           {"return run(T.unverifypin)", "0,begin unverify end"},
                           {"return run(T.sign, nil, 1, 'data', false)", "257,begin end"},
                       });
}

// Changing one PIN: the card layer's codes 0, 1, 2, -1 become CKR_OK, CKR_PIN_INCORRECT,
// CKR_PIN_LOCKED and CKR_GENERAL_ERROR, any other code and any other PIN number an error.
TEST(TokendBridge, PinChangeAnswersAreStatuses) {
    ProgramState lua;
    lua.run(kStandIn);
    ExpectResults(lua,
                  {
                      {"answer = 0 return run(T.changepin, 1, 'a', 'b')", "0,begin change1 end"},
                      {"answer = 1 return run(T.changepin, 2, 'a', 'b')", "160,begin change2 end"},
                      {"answer = 2 return run(T.changepin, 1, 'a', 'b')", "164,begin change1 end"},
                      {"answer = -1 return run(T.changepin, 2, 'a', 'b')", "5,begin change2 end"},
                      {"answer = 7 return run(T.changepin, 1, 'a', 'b')", "5,begin change1 end"},
                      {"return run(T.changepin, 3, 'a', 'b')", "5,begin end"},
                  });
}

}  // namespace
