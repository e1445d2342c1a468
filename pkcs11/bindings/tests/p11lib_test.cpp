/*
 * Runs Lua chunks against the constant tables, the eCK encoders and the template userdata, and
 * compares the results as text. The first two tests need only a Lua state; the others share a
 * fixture that publishes a C array of CK_ATTRIBUTE as the global t. Chunks read and write through
 * t, then the tests look at the C array itself, so a value is checked from both sides. The array
 * has to be pushed before a chunk runs and must stay alive while the template points at it.
 */
#include "lua_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

// Numbers come back through tostring, so the expectations are decimal: 2147483651 is
// CKA_VENDOR_DEFINED (0x80000000) plus 3, and a conversion through a signed 32-bit integer would
// make it negative. CKF entries are flag objects with asnumber and ashex. The counts pin the set
// of names, so a name added or dropped has to change them too.
TEST(LuaP11, ConstantTables) {
    LuaState lua;
    ExpectResults(
        lua,
        {
            {"return CKA.DEFAULT_CONTAINER_NAME, CKA.DEFAULT_CONTAINER", "2147483651,2147483906"},
            {"return CKF.SERIAL_SESSION.asnumber, tostring(CKF.SERIAL_SESSION)",
             "4,flags(0x00000004)"},
            {"return CK.UNAVAILABLE_INFORMATION, CK.TRUE, CK.FALSE, CK.INVALID_HANDLE",
             "4294967295,1,0,0"},
            {"return CKF.TOKEN_PRESENT == CKF.RNG, CKF.RNG == CKF.HW, "
             "CKF.EXCLUSIVE_SESSION.asnumber",
             "true,true,1"},
            {"return CKF.EXTENSION.asnumber, CKF.ARRAY_ATTRIBUTE.ashex, CKF.EC_ECPARAMETERS.ashex",
             "2147483648,40000000,00400000"},
            {"return CKM.RSA_PKCS_KEY_PAIR_GEN, CKM.SHA_1, CKM.X9_42_DH_PARAMETER_GEN, "
             "CKM.PKCS5_PBKD2",
             "0,544,8194,944"},
            {"return CKM.CAST5_MAC == CKM.CAST128_MAC, CKM.EC_KEY_PAIR_GEN == "
             "CKM.ECDSA_KEY_PAIR_GEN",
             "true,true"},
            // Only the names of v2.20, although the header knows later ones; no vendor range for
            // CKK, CKM.
            {"return CKM.SHA224, CKM.AES_CTR, CKM.VENDOR_DEFINED, CKK.VENDOR_DEFINED, "
             "CKR.NEW_PIN_MODE",
             "nil,nil,nil,nil,nil"},
            {"return CKA.VENDOR_DEFINED, CKR.VENDOR_DEFINED, CKR.FUNCTION_REJECTED",
             "2147483648,2147483648,512"},
            {"return CKA.WRAP_TEMPLATE, CKA.SUB_PRIME_BITS == CKA.SUBPRIME_BITS, CKA.ECDSA_PARAMS "
             "== CKA.EC_PARAMS",
             "1073742353,true,true"},
            {"return CKK.CAST5 == CKK.CAST128, CKK.EC == CKK.ECDSA, CKK.TWOFISH", "true,true,33"},
            {"return CKC.WTLS, CKO.MECHANISM, CKS.RW_SO_FUNCTIONS, CKU.CONTEXT_SPECIFIC",
             "2,7,4,2"},
            {"local function count(t) local n = 0 for _ in pairs(t) do n = n + 1 end return n end "
             "return count(CKM), count(CKR), count(CKF), count(eCK), count(CKA), count(CKK), "
             "count(CK), count(CKC), "
             "count(CKO), count(CKS), count(CKU)",
             "223,86,48,28,88,26,5,3,8,5,3"},
            {"for k, v in pairs(CKF) do if getmetatable(v) ~= getmetatable(bin.flags(0)) then "
             "return k end end "
             "for _, t in ipairs({CK, CKA, CKC, CKK, CKM, CKO, CKR, CKS, CKU}) do "
             "  for k, v in pairs(t) do if type(v) ~= 'number' then return k end end end return "
             "'ok'",
             "ok"},
            {"return type(p11), next(p11), package.loaded.p11 == p11", "table,nil,true"},
        });
}

// The expected strings carry an explicit length because some contain NUL bytes: five one-byte
// results and four commas make 9. One-byte encoders test for truth, so 0.5 and a table give 1,
// while false, nil, 0 and a missing argument give 0. The wide ones truncate and saturate: -5 and
// 0.9 become 0, 16909060.7 becomes 0x01020304 with its low byte first, 4294967294 passes
// unchanged, and 4294967295 or 2^40 fill all eight bytes with ff.
TEST(LuaP11, ValueEncodersWriteNativeWidths) {
    LuaState lua;
    ExpectResults(
        lua,
        {
            {"return eCK.BBOOL(true), eCK.BBOOL(7), eCK.BBOOL('x'), eCK.BYTE({}), eCK.CHAR(0.5)",
             std::string("\1,\1,\1,\1,\1", 9)},
            {"return eCK.BBOOL(false), eCK.BBOOL(nil), eCK.BBOOL(0), eCK.UTF8CHAR()",
             std::string("\0,\0,\0,\0", 7)},
            {"return eCK.ULONG(1)", std::string("\1\0\0\0\0\0\0\0", 8)},
            {"return eCK.ULONG(-5), eCK.OBJECT_CLASS(0.9)",
             std::string(8, '\0') + "," + std::string(8, '\0')},
            {"return eCK.KEY_TYPE(16909060.7)", std::string("\4\3\2\1\0\0\0\0", 8)},
            {"return eCK.ULONG(4294967295), eCK.LONG(2^40)",
             std::string(8, '\xff') + "," + std::string(8, '\xff')},
            {"return eCK.ULONG(4294967294)", std::string("\xfe\xff\xff\xff\0\0\0\0", 8)},
            {"return eCK.RV('7')", std::string("\7\0\0\0\0\0\0\0", 8)},
            {"return eCK.ULONG()", "error: number expected, got no value"},
        });
    // The length of f(3) gives an encoder's width; a name comes back in place of the count if a
    // width is neither 1 nor 8. Of the 28 encoders 24 are eight bytes wide, which leaves the four
    // one-byte ones tried above.
    EXPECT_EQ(lua.run("local n = 0 for name, f in pairs(eCK) do "
                      "  local width = #f(3) "
                      "  if width ~= 1 and width ~= 8 then return name end "
                      "  if width == 8 then n = n + 1 end end return n"),
              "24");
    EXPECT_EQ(lua.run("return eCK.PKCS5_PBKD2_PSEUDO_RANDOM_FUNCTION_TYPE ~= nil, "
                      "eCK.PKCS5_PBKDF2_SALT_SOURCE_TYPE ~= nil"),
              "true,true");
}

// A caller's template as the host pushes it: a CK_TEMPLATE over the caller's own array.
class TemplateTest : public ::testing::Test {
protected:
    // lua_setglobal pops the new userdata into t, which then keeps it from the collector. The
    // fixture does not own templ_: after a further push the earlier template can be collected
    // unless Lua holds it elsewhere.
    void push(CK_ATTRIBUTE* attributes, CK_ULONG count) {
        templ_ = new_CK_TEMPLATE(lua.get());
        set_CK_TEMPLATE(templ_, attributes, count);
        lua_setglobal(lua.get(), "t");
    }
    LuaState lua;
    CK_TEMPLATE_UDATA* templ_ = nullptr;
};

TEST_F(TemplateTest, ReadsAndWritesTheCallersBuffers) {
    char label[8] = {'l', 'a', 'b', 'e', 'l', 'x', 'y', 'z'};
    char id[2] = {'I', 'D'};
    char big[4] = {'b', 'i', 'g', '!'};
    // One entry per case: a buffer with room, a small one, a length with no buffer, and a length
    // of 2147483648 over four bytes. The last two must read as nil.
    CK_ATTRIBUTE attributes[] = {
        {CKA_LABEL, label, sizeof label},
        {CKA_ID, id, sizeof id},
        {CKA_VALUE, nullptr, 100},
        {CKA_SUBJECT, big, 0x80000000ul},
    };
    push(attributes, 4);
    // The rows run in order on the same array, so each starts from what the earlier ones left:
    // once 'abc' is stored, the first entry has length 3.
    ExpectResults(
        lua, {
                 {"return t:getcount(), t[0], t[5], t[1.5], t[-1]", "4,nil,nil,nil,nil"},
                 {"return t.foo", "error: bad argument #2 to '?' (number expected, got string)"},
                 {"return t[true]", "error: bad argument #2 to '?' (number expected, got boolean)"},
                 {"return t.getcount({})", "error: bad CK_TEMPLATE"},
                 {"return t[1].type, t[1].value_len, t[1].value, t[2].value", "3,8,labelxyz,ID"},
                 {"return t[1].other, t[1][1], t[3].value, t[3].value_len, t[4].value",
                  "nil,nil,nil,100,nil"},
                 {"t[1].value = 'abc' return t[1].value, t[1].value_len", "abc,3"},
                 {"t[2].value = 'xyz'", "error: insufficient space in attribute"},
                 // No buffer, or a length no caller can have meant: nothing is written anywhere.
                 {"t[3].value = 'a'", "error: insufficient space in attribute"},
                 {"t[4].value = 'a'", "error: insufficient space in attribute"},
                 {"t[1].other = 1",
                  "error: bad argument #2 to '?' (bad attribute: use type, value_len or value)"},
                 {"t[1][1] = 1", "error: bad attribute: use type, value_len or value"},
                 {"t[1].type = -2", "error: bad argument #3"},
                 {"t[1].value_len = 4294967296", "error: bad argument #3"},
                 {"t[1].value = {}", "error: string expected"},
                 {"return getmetatable(t[1]).__index({}, 'type')", "error: bad CK_ATTRIBUTE"},
             });
    // Three bytes were copied over 'labelxyz' with no terminator after them, so the tail 'elxyz'
    // is still there.
    EXPECT_EQ(std::string(label, 8), "abcelxyz");
    EXPECT_EQ(attributes[0].ulValueLen, 3u);
    EXPECT_EQ(std::string(id, 2), "ID");
    EXPECT_EQ(attributes[1].ulValueLen, 2u);
    EXPECT_EQ(attributes[2].ulValueLen, 100u);
    EXPECT_EQ(std::string(big, 4), "big!");
    EXPECT_EQ(attributes[3].ulValueLen, 0x80000000ul);

    // Lengths and types: -1 (and 4294967295) stand for CK_UNAVAILABLE_INFORMATION.
    EXPECT_EQ(lua.run("t[1].value_len = -1 return t[1].value_len, t[1].value"), "-1,nil");
    // Lua sees -1, but the C field holds the full-width constant; the 32-bit form 4294967295 is
    // widened to the same value.
    EXPECT_EQ(attributes[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(lua.run("t[2].value_len = 4294967295 return t[2].value_len"), "-1");
    EXPECT_EQ(attributes[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(
        lua.run("t[2].type = CKA.MODULUS t[2].value_len = 1.9 return t[2].type, t[2].value_len"),
        "288,1");
    EXPECT_EQ(attributes[1].type, CKA_MODULUS);
    EXPECT_EQ(attributes[1].ulValueLen, 1u);
    // A type of all ones reads back as 4294967295, whereas a length with the same C value reads
    // back as -1.
    EXPECT_EQ(lua.run("t[2].type = 4294967295 return t[2].type"), "4294967295");
    EXPECT_EQ(attributes[1].type, CK_UNAVAILABLE_INFORMATION);
}

// The pattern of C_GetAttributeValue: a size query without buffers, then the fill.
TEST_F(TemplateTest, SizeQueryThenFill) {
    CK_ATTRIBUTE attributes[] = {
        {CKA_LABEL, nullptr, 0}, {CKA_ID, nullptr, 0}, {CKA_PRIVATE_EXPONENT, nullptr, 0}};
    push(attributes, 3);
    // One chunk serves both passes. A type without a value gets -1; an entry whose value reads nil
    // has no buffer yet and gets the length needed; otherwise the bytes are stored.
    const char* fill =
        "local values = {[CKA.LABEL] = 'Firma digitale', [CKA.ID] = '\\1\\2\\3'} "
        "for i = 1, t:getcount() do "
        "  local a, v = t[i], values[t[i].type] "
        "  if v == nil then a.value_len = -1 "
        "  elseif a.value == nil then a.value_len = #v "
        "  else a.value = v end end";
    ASSERT_EQ(lua.run(fill), "");
    EXPECT_EQ(attributes[0].ulValueLen, 14u);
    EXPECT_EQ(attributes[1].ulValueLen, 3u);
    EXPECT_EQ(attributes[2].ulValueLen, CK_UNAVAILABLE_INFORMATION);

    std::vector<char> label(attributes[0].ulValueLen), id(attributes[1].ulValueLen);
    attributes[0].pValue = label.data();
    attributes[1].pValue = id.data();
    // Cleared so that the unavailable length expected at the end must come from the second pass.
    attributes[2].ulValueLen = 0;
    // The fill is a call of its own, with a template of its own.
    push(attributes, 3);
    ASSERT_EQ(lua.run(fill), "");
    EXPECT_EQ(std::string(label.begin(), label.end()), "Firma digitale");
    EXPECT_EQ(std::string(id.begin(), id.end()), "\1\2\3");
    EXPECT_EQ(attributes[2].ulValueLen, CK_UNAVAILABLE_INFORMATION);
}

// The program may raise an entry's length, not the space it reaches: every value read or written
// stays within the length the caller gave when the template was pushed. A value that did not fit
// leaves the length it needed, written when the call ends failing.
TEST_F(TemplateTest, ValuesStayWithinTheCallersBuffers) {
    for (const int callFailed : {1, 0}) {
        SCOPED_TRACE(callFailed);
        // On the heap, where the sanitizer sees a byte beyond them.
        const auto value = std::make_unique<char[]>(16);
        const auto label = std::make_unique<char[]>(4);
        std::memset(value.get(), 'v', 16);
        std::memset(label.get(), 'l', 4);
        CK_ATTRIBUTE attributes[] = {{CKA_VALUE, value.get(), 16}, {CKA_LABEL, label.get(), 4}};
        push(attributes, 2);
        // Raising the length to 1000 makes the value unreadable, since only 16 bytes were given,
        // and buys no room for a write. Of the refused writes to the first entry, 100 bytes and
        // then 17, the later one decides the length reported. The second entry is refused at 5
        // bytes but then takes 4.
        ExpectResults(
            lua,
            {
                {"t[1].value_len = 1000 return t[1].value, t[1].value_len", "nil,1000"},
                {"t[1].value = string.rep('x', 100)", "error: insufficient space in attribute"},
                {"t[1].value = string.rep('x', 17)", "error: insufficient space in attribute"},
                {"t[2].value = 'abcde'", "error: insufficient space in attribute"},
                // A value that fits in the end settles its entry.
                {"t[2].value = 'abcd' return t[2].value", "abcd"},
            });
        EXPECT_EQ(std::string(value.get(), 16), std::string(16, 'v'));
        EXPECT_EQ(attributes[0].ulValueLen, 1000u);
        // The result is 1 with either argument because the first entry still has a value that did
        // not fit. The argument decides whether the needed 17 replaces the program's 1000.
        EXPECT_EQ(end_CK_TEMPLATE(templ_, callFailed), 1);
        EXPECT_EQ(attributes[0].ulValueLen, callFailed ? 17u : 1000u);
        EXPECT_EQ(attributes[1].ulValueLen, 4u);
        EXPECT_EQ(std::string(label.get(), 4), "abcd");
        EXPECT_EQ(lua.run("return t:getcount(), t[1]"), "0,nil");
    }
    // A length set on an entry without a buffer is a size answer, not a value that failed to fit,
    // so the end returns 0 and leaves 3 alone, even for a failed call.
    CK_ATTRIBUTE fitting[] = {{CKA_ID, nullptr, 0}};
    push(fitting, 1);
    EXPECT_EQ(lua.run("t[1].value_len = 3"), "");
    EXPECT_EQ(end_CK_TEMPLATE(templ_, 1), 0);
    EXPECT_EQ(fitting[0].ulValueLen, 3u);
}

// Once the call that pushed the template has ended, what the program kept of it is inert.
TEST_F(TemplateTest, InvalidatedTemplateReachesNothing) {
    char value[4] = {'a', 'b', 'c', 'd'};
    CK_ATTRIBUTE attributes[] = {{CKA_VALUE, value, sizeof value}};
    push(attributes, 1);
    ASSERT_EQ(lua.run("saved, savedTemplate = t[1], t t = nil collectgarbage() return saved.value"),
              "abcd");
    // A null array with count 0 detaches the template. templ_ is still valid here, although t is
    // gone, because savedTemplate holds the userdata.
    set_CK_TEMPLATE(templ_, nullptr, 0);
    EXPECT_EQ(lua.run("return saved.value, saved.type, saved.value_len, savedTemplate:getcount(), "
                      "savedTemplate[1]"),
              "nil,nil,nil,0,nil");
    // Reads after the detach give nil or 0, but writes raise, so a program cannot take a lost
    // write for a stored one.
    EXPECT_NE(lua.run("saved.value = 'x'").find("attribute of a finished call"), std::string::npos);
    EXPECT_NE(lua.run("saved.value_len = 1").find("attribute of a finished call"),
              std::string::npos);
    EXPECT_EQ(std::string(value, 4), "abcd");
    EXPECT_EQ(attributes[0].ulValueLen, 4u);

    CK_ATTRIBUTE_UDATA* empty = new_CK_ATTRIBUTE(lua.get());
    EXPECT_EQ(empty->pAttribute, nullptr);
    EXPECT_EQ(empty->ref, LUA_NOREF);
    lua_setglobal(lua.get(), "empty");
    EXPECT_EQ(lua.run("return empty.type"), "nil");
}

// An attribute keeps its template alive, and gives its reference back when it is collected.
TEST_F(TemplateTest, AttributesHoldTheirTemplate) {
    char value[2] = {'o', 'k'};
    CK_ATTRIBUTE attributes[] = {{CKA_VALUE, value, sizeof value}};
    push(attributes, 1);
    ASSERT_EQ(
        lua.run(
            "function references(x) local n = 0 "
            "  for _, v in pairs(debug.getregistry()) do if rawequal(v, x) then n = n + 1 end end "
            "  return n end"),
        "");
    // Each indexing makes an attribute with a registry reference of its own, so two reads of t[1]
    // count as 2.
    EXPECT_EQ(lua.run("local a, b = t[1], t[1] return references(t)"), "2");
    // The attributes of this loop and of the chunk before are garbage by now, so the count must
    // fall to 0. A reference not given back would keep the template alive as long as the state.
    EXPECT_EQ(lua.run("for i = 1, 1000 do local a = t[1] end collectgarbage() collectgarbage() "
                      "return references(t)"),
              "0");
    // With t cleared, the attribute in a accounts for the one reference left; saved is there to
    // name the template for the count.
    EXPECT_EQ(lua.run("a = t[1] saved = t t = nil collectgarbage() collectgarbage() return "
                      "a.value, references(saved)"),
              "ok,1");
}

}  // namespace
