// The program's own modules (hex, utility, handle_wrapper) in a state that runs the embedded
// program as the host does, checked through their Lua interfaces.
#include "pkcs11/module/tests/program_state.h"
#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

// hexf reads plain format text as hex digit pairs and packs its arguments between them: %B takes
// one byte, %H two and %L four, high byte first unless %< came before, so 0x1234 gives 3412 after
// %<. %P writes a length byte and then the string, %s the string alone. %> uses up no argument but
// needs one still unread: '%>%B' with 1 works, '%B%>' with 1 fails.
TEST(ProgramModules, HexFormatsAndDigits) {
    ProgramState lua;
    lua.run("H = require('hex')");
    // Backslashes are doubled so that Lua, not C++, reads the escapes, and Lua reads them in
    // decimal: '\0\171' is the bytes 00 and AB.
    ExpectResults(lua,
                  {
                      {"return hex(H.hexf('0a%B', 255))", "0aff"},
                      {"return hex(H.hexf('%<%H', 0x1234))", "3412"},
                      {"return hex(H.hexf('%L', 1))", "00000001"},
                      {"return hex(H.hexf('%<%L', 0x01020304))", "04030201"},
                      {"return hex(H.hexf('%P', 'abc'))", "03616263"},
                      {"return H.hexf('%s', 'abc')", "abc"},
                      {"return hex(H.hexf('00A4%B0002%H', 4, 0x3F00))", "00a40400023f00"},
                      {"return H.hexf('0G')", "error: bad char in format string."},
                      {"return H.hexf('0.')", "error: bad char in format string."},
                      {"return H.hexf('%X', 1)", "error: bad char in format string."},
                      {"return H.hexf('%>')", "error: not enought arguments."},
                      {"return hex(H.hexf('%>%B', 1))", "01"},
                      {"return H.hexf('%B%>', 1)", "error: not enought arguments."},
                      {"return H.hexf('0')", "error: len of first hex parameter must be even."},
                      {"return H.hexify('\\0\\171')", "00AB"},
                      {"local all, each = {}, {} "
                       "for n = 0, 255 do all[#all + 1] = string.char(n) "
                       "each[#each + 1] = string.format('%02X', n) end "
                       "return H.hexify(table.concat(all)) == table.concat(each), H.hexify('')",
                       "true,"},
                      {"return H.tohex8(255)", "0x000000FF"},
                      {"return H.get_digit('f'), H.get_digit('A'), H.get_digit('g')", "15,10,nil"},
                      {"return H.h2i('ff')", "255"},
                      {"return H.reverse('abc')", "cba"},
                      {"return H.reverse(nil)", "error: invalid string"},
                  });
}

// The x%41y round trip holds only if asciify escapes the percent sign too; left alone it would
// come back as xAy. repr names a table it is already inside instead of following it without end,
// clone_table copies nested tables, and merge_tables lets the second table win.
TEST(ProgramModules, UtilityTextsAndTables) {
    ProgramState lua;
    // U set here is part of the result that the list_g row expects, beside hex and unhex from the
    // fixture, so renaming it changes that row.
    lua.run("U = require('utility')");
    // LV_get reads length-prefixed fields from an offset: with length widths 2 and 1, the bytes 00
    // 02 'ab' 01 'c' give ab and c. Without widths the length takes two bytes, so offset 2 in 'zz'
    // 00 01 'q' gives q.
    ExpectResults(
        lua, {
                 {"return U.asciify('a\\nb\\\\c')", "a%0Ab%5Cc"},
                 {"return U.unasciify(U.asciify('a\\nb\\\\c\\200')) == 'a\\nb\\\\c\\200'", "true"},
                 {"return U.unasciify(U.asciify('x%41y'))", "x%41y"},
                 {"local t = {} t.self = t return U.repr(t)", "{self=<ref#0>}"},
                 {"return U.repr({1, 'a b'})", "{[1]=1, [2]=\"a b\"}"},
                 {"return U.repr({['a-b'] = '\\1'})", "{[\"a-b\"]=\"\\001\"}"},
                 {"return U.repr(nil), U.repr(1.5), U.repr(true)", "nil,1.5,<true>"},
                 {"local a = {x = {1}} local b = U.clone_table(a) "
                  "return b.x ~= a.x and b.x[1] == 1",
                  "true"},
                 {"local m = U.merge_tables({a = 1, b = 1}, {b = 2}) return m.a, m.b", "1,2"},
                 {"return table.concat(U.LV_get('\\0\\2ab\\1c', 0, 2, {2, 1}), ',')", "ab,c"},
                 {"return table.concat(U.LV_get('zz\\0\\1q', 2, 1), ',')", "q"},
                 {"fresh = 1 return table.concat(U.list_g(), ',')",
                  "U,bignum,curl,define_module,fresh,hex,md,modules,p11wrap,sm,unhex,w32"},
                 {"local r, made = U.g_eval(function() fresh_global = 1 return 7 end) "
                  "return r, table.concat(made, ',')",
                  "7,fresh_global"},
                 {"return U.default_container_data_obj", "default_container"},
             });
}

// Keys are folded while values keep their case: NoHashMechanisms=TRUE is found as nohashmechanisms
// with TRUE. One line may hold several pairs, and a key given twice keeps its last value, so mt
// ends as Later.
TEST(ProgramModules, ConfigurationKeysAreLowerCase) {
    ProgramState lua;
    peerkit::TempDir dir;
    peerkit::writeFile(dir / "m.conf",
                       "# comment\nFastRead=true mt=Enabled\nNoHashMechanisms=TRUE\nmt=Later\n");
    lua.set("path", (dir / "m.conf").string());
    // The added x names a file that does not exist; parse_cfg then returns an empty table, for
    // which next gives nil, rather than raising an error.
    ExpectResults(lua, {
                           {"local c = require('utility').parse_cfg(path) "
                            "return c.fastread, c.mt, c.nohashmechanisms",
                            "true,Later,TRUE"},
                           {"return next(require('utility').parse_cfg(path .. 'x'))", "nil"},
                       });
}

// An outside number stands for a pair of inner handle and owner, so handle 5 gets 1001 for A and
// 1003 for B, and wrapping the same pair again returns the same number. Zero and nil stay 0, the
// value for no handle.
TEST(ProgramModules, HandleWrapperNumbersAndForgets) {
    ProgramState lua;
    lua.run("W = require('handle_wrapper').new_wrapper() A, B = {}, {}");
    // The rows run in order on one wrapper and build on each other. Numbers are not reused: once
    // 1002 is removed, the pair of 6 and A gets 1004. Removing with a nil inner handle and A as
    // owner drops A's 1001 but leaves B's 1003, and 5 with A is then numbered afresh as 1005.
    ExpectResults(
        lua,
        {
            {"return W:wrap_handle(5, A), W:wrap_handle(6, A), W:wrap_handle(5, B)",
             "1001,1002,1003"},
            {"return W:wrap_handle(5, A)", "1001"},
            {"return W:wrap_handle(0, A), W:wrap_handle(nil, A)", "0,0"},
            {"local h, d = W:unwrap_handle(1002) return h, d == A", "6,true"},
            {"return W:unwrap_handle(0)", "0"},
            {"return W:unwrap_handle(4242)", "0,nil"},
            {"return W:remove_external_handle(1002) == 6, W:unwrap_handle(1002)", "true,0,nil"},
            {"return W:wrap_handle(6, A)", "1004"},
            {"return W:remove_internal_handle(nil, A) ~= nil, W:unwrap_handle(1001)", "true,0,nil"},
            {"local h, d = W:unwrap_handle(1003) return h, d == B", "5,true"},
            {"return W:wrap_handle(5, A)", "1005"},
            {"return require('handle_wrapper').new_wrapper(7):wrap_handle(1, A)", "7"},
        });
}

// Trusted code: plain and 3DES files made by openssl run once; files that others could have
// written, or reached through a link, do not.
TEST(ProgramModules, TrustedCodeRunsOnlyFromTheUsersOwnFiles) {
    ProgramState lua;
    peerkit::TempDir dir;
    // The code counts its own runs in the global ran, so each row can tell a file that ran from
    // one that was only read or was refused.
    const std::string code = "ran = (ran or 0) + 1";
    peerkit::writeFile(dir / "plain", std::string(NEXA_TRUSTED_PREFIX) + code);

    // Enciphered form: 8 bytes, the code, padding method 2, 3DES-CBC under the interop key.
    std::string plain = "8bytes!!" + code + "\x80";
    // Zeros fill the last 8-byte block: 8 + 20 + 1 = 29 bytes take 3 more to reach 32. The outer
    // remainder adds nothing when the length is already a multiple of 8.
    plain.append((8 - plain.size() % 8) % 8, '\0');
    peerkit::writeFile(dir / "plain.bin", plain);
    // The text is padded already, so -nopad keeps openssl from adding a padding of its own. Giving
    // -K and -iv directly also means that no salt header precedes the ciphertext.
    const auto enc =
        peerkit::run({"openssl", "enc", "-des-ede3-cbc", "-nopad", "-K", NEXA_INTEROP_KEY, "-iv",
                      "0000000000000000", "-in", (dir / "plain.bin").string(), "-out",
                      (dir / "cipher.bin").string()});
    ASSERT_EQ(enc.status, 0) << enc.output;
    // The outer parentheses keep only the string from gsub, which also returns its number of
    // replacements.
    lua.run(
        "function unhexU(h) return (string.gsub(h, '%x%x', function(d) "
        "return string.char(tonumber(d, 16)) end)) end");
    lua.set("cipher", peerkit::readFile<std::string>(dir / "cipher.bin"));
    lua.set("dir", dir.path().string());
    // Four other bytes stand before the marker, so the enc rows also show that it is found past
    // the start of the file.
    lua.run("local f = io.open(dir .. '/enc', 'wb') f:write('junk', unhexU('" NEXA_TRUSTED_MARKER
            "'), cipher) f:close()");
    peerkit::writeFile(dir / "none", code);
    // The link leads to a file that does run under its own name, so a refusal here is due to the
    // link and not to the content.
    fs::create_symlink(dir / "plain", dir / "link");
    peerkit::writeFile(dir / "shared", std::string(NEXA_TRUSTED_PREFIX) + code);
    // The content is the same as in plain; only the group write bit differs. chmod sets it
    // whatever the umask is.
    chmod((dir / "shared").c_str(), 0664);

    lua.run("U = require('utility')");
    // Order matters, as ran carries over from row to row. load_trusted_file only returns the code
    // and the name of its form, so ran is still 1 before the enc file makes it 2. The DES3 row
    // expects the bare code, with the 8 leading bytes and the padding gone. Refused files return
    // false and leave ran at 2.
    ExpectResults(lua, {
                           {"return U.run_file(dir .. '/plain'), ran", "true,1"},
                           {"return select(2, U.load_trusted_file(dir .. '/plain'))", "MTC"},
                           {"return U.run_file(dir .. '/enc'), ran", "true,2"},
                           {"return U.load_trusted_file(dir .. '/enc')", code + ",DES3"},
                           {"return U.run_file(dir .. '/none'), ran", "false,2"},
                           {"return U.run_file(dir .. '/link'), ran", "false,2"},
                           {"return U.run_file(dir .. '/shared'), ran", "false,2"},
                           {"return U.run_file(dir .. '/missing'), ran", "false,2"},
                           {"return U.run_file('/etc/passwd'), ran", "false,2"},
                       });
}

}  // namespace

namespace {

// The engine as built, with the PC/SC driver that offers no slots yet.
TEST(ProgramModules, EngineStartsWithTheDriversOfTheTokenMask) {
    ProgramState lua;
    // The first rows load the engine and must stay first, because the later ones use the globals
    // p11 and C. Between Initialize and Finalize the slot list is empty, so slot 0 is invalid, yet
    // closing the sessions of the absent slot 4 still returns 0. Constants go through to_string
    // because results are compared as decimal text.
    ExpectResults(lua,
                  {
                      {"return require('p11')", "true"},
                      {"return type(require('p11-core')), PKCS11_INITIALIZED", "boolean,false"},
                      {"local t = {} for i, d in ipairs(p11.slot_drivers) do t[i] = d.type "
                       "end return table.concat(t, ',')",
                       "test-global,slot-pcsc"},
                      {"return C.Initialize(), PKCS11_INITIALIZED", "0,true"},
                      {"local rv, ids = C.GetSlotList(false) return rv, #ids", "0,0"},
                      {"return C.GetSlotInfo(0)", std::to_string(CKR_SLOT_ID_INVALID)},
                      {"return C.CloseAllSessions(4)", "0"},
                      {"return C.GetSlotEvent()", std::to_string(CKR_NO_EVENT)},
                      {"return C.Finalize(), PKCS11_INITIALIZED", "0,false"},
                      {"return require('no-such-module')", "error: no-such-module"},
                  });
}

}  // namespace

namespace {

// The session-object store through the token interface.
TEST(ProgramModules, SessionStoreNumbersAndFindsItsObjects) {
    ProgramState lua;
    // find walks the store through get_item, which keeps its place in the table st between calls
    // and returns 0 at the end. That closing 0 is kept in the list, so an empty search would read
    // as 0.
    lua.run(
        "S = require('token-session').new_token() "
        "T, F = eCK.BBOOL(true), eCK.BBOOL(false) "
        "function find(show, t) local st, out = {}, {} repeat local h = S:get_item(st, show, t) "
        "out[#out + 1] = h until h == 0 return table.concat(out, ',') end");
    // Handles count up from 11001 and a destroyed one is not given out again, so 11003 follows.
    // Private object 11002 is listed only when show is true. A serial number matches despite
    // leading zero bytes, and the vendor attribute is accepted at creation but not kept. The PIN
    // row returns the name of a field of S that holds the PIN, if there is one, and so fails. A
    // private key made without CKA.PRIVATE reads back as private.
    ExpectResults(
        lua,
        {
            {"return select(2, S:create_object({[CKA.LABEL] = 'a'})), "
             "select(2, S:create_object({[CKA.LABEL] = 'b', [CKA.PRIVATE] = T}))",
             "11001,11002"},
            {"S:destroy_object(11001) return select(2, S:create_object({[CKA.SERIAL_NUMBER] = 'AB',"
             " [0x80000001] = 'vendor'}))",
             "11003"},
            {"return find(false, {}), find(true, {})", "11003,0,11002,11003,0"},
            {"return find(false, {[CKA.SERIAL_NUMBER] = '\\0\\0AB'})", "11003,0"},
            {"return S:get_attribute_value(11003, 0x80000001) == CKR.ATTRIBUTE_TYPE_INVALID",
             "true"},
            {"return select(2, S:get_attribute_value(11002, CKA.LABEL, true))", "1"},
            {"return S:get_attribute_value(11001, CKA.LABEL) == CKR.OBJECT_HANDLE_INVALID", "true"},
            {"return S:destroy_object(11001) == CKR.OBJECT_HANDLE_INVALID", "true"},
            {"return S:sign_buffer(11002, {mechanism = CKM.RSA_PKCS}, 'x') == CKR.FUNCTION_FAILED",
             "true"},
            {"S:verify_pin('1234', CKU.USER) for k, v in pairs(S) do "
             "if v == '1234' then return k end end return S.user_type == CKU.USER",
             "true"},
            {"local key = select(2, S:create_object({[CKA.CLASS] = "
             "eCK.OBJECT_CLASS(CKO.PRIVATE_KEY)})) "
             "return select(2, S:get_attribute_value(key, CKA.PRIVATE)) == T",
             "true"},
        });
}

}  // namespace
