// No object with a destructor may be alive where a Lua error can longjmp out of these functions.
#include "pkcs11/bindings/p11lib.h"

#include "pkcs11/bindings/lua_userdata.h"
#include "pkcs11/bindings/p11_constants.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char kTemplateType[] = "CK_TEMPLATE";
constexpr char kAttributeType[] = "CK_ATTRIBUTE";
constexpr CK_ULONG kUnavailable = CK_UNAVAILABLE_INFORMATION;
// The largest 32-bit value, by which the Lua program writes and reads the native unavailable
// marker in a type.
constexpr lua_Number kMaxWord = 4294967295.0;

// eCK encoders of one-byte types: 01 for a true value (a number is true when it is not 0).
int encodeBoolean(lua_State* L) {
    // Lua itself counts 0 as true, hence the separate test for numbers. The exact type is asked
    // for, so the string "0" is not converted and counts as true.
    const bool value =
        lua_type(L, 1) == LUA_TNUMBER ? lua_tonumber(L, 1) != 0 : lua_toboolean(L, 1) != 0;
    const char byte = value ? 1 : 0;
    lua_pushlstring(L, &byte, 1);
    return 1;
}

// eCK encoders of CK_ULONG types: a native CK_ULONG of the number clamped to [0, 4294967295],
// the fraction dropped; 4294967295 (CK_UNAVAILABLE_INFORMATION of a 32-bit caller) is the
// native CK_UNAVAILABLE_INFORMATION.
int encodeUlong(lua_State* L) {
    const lua_Number n = luaL_checknumber(L, 1);
    CK_ULONG value;
    // The negated comparison sends NaN to 0 as well, before a conversion that would be undefined
    // for it.
    if (!(n > 0))
        value = 0;
    else if (n >= kMaxWord)
        value = kUnavailable;
    else
        value = CK_ULONG(n);
    // The bytes are in the machine's own order and width, so they fit a native attribute value,
    // not a portable format.
    lua_pushlstring(L, reinterpret_cast<const char*>(&value), sizeof value);
    return 1;
}

const char* const kBooleanEncoders[] = {"BYTE", "CHAR", "UTF8CHAR", "BBOOL"};
const char* const kUlongEncoders[] = {"ULONG",
                                      "NOTIFICATION",
                                      "SLOT_ID",
                                      "SESSION_HANDLE",
                                      "USER_TYPE",
                                      "STATE",
                                      "OBJECT_HANDLE",
                                      "OBJECT_CLASS",
                                      "HW_FEATURE_TYPE",
                                      "KEY_TYPE",
                                      "CERTIFICATE_TYPE",
                                      "ATTRIBUTE_TYPE",
                                      "MECHANISM_TYPE",
                                      "RV",
                                      "RSA_PKCS_MGF_TYPE",
                                      "RSA_PKCS_OAEP_SOURCE_TYPE",
                                      "EC_KDF_TYPE",
                                      "X9_42_DH_KDF_TYPE",
                                      "RC2_PARAMS",
                                      "MAC_GENERAL_PARAMS",
                                      "EXTRACT_PARAMS",
                                      "PKCS5_PBKD2_PSEUDO_RANDOM_FUNCTION_TYPE",
                                      "PKCS5_PBKDF2_SALT_SOURCE_TYPE",
                                      "LONG"};

void registerEncoders(lua_State* L) {
    lua_pushstring(L, "eCK");
    // Room for the 4 boolean and 24 number encoders listed above.
    lua_createtable(L, 0, 28);
    for (const char* name : kBooleanEncoders) {
        lua_pushstring(L, name);
        lua_pushcfunction(L, encodeBoolean);
        lua_rawset(L, -3);
    }
    for (const char* name : kUlongEncoders) {
        lua_pushstring(L, name);
        lua_pushcfunction(L, encodeUlong);
        lua_rawset(L, -3);
    }
    // The name pushed first still lies under the table, so this stores both as the global eCK
    // without running metamethods of the globals table.
    lua_rawset(L, LUA_GLOBALSINDEX);
}

int templateGetCount(lua_State* L) {
    const CK_TEMPLATE_UDATA* templ = check_CK_TEMPLATE(L, 1);
    lua_pushnumber(L, lua_Number(templ->ulCount));
    return 1;
}

// t:getcount(), or t[i] for 1 <= i <= count: a new attribute over the caller's i-th element.
int templateIndex(lua_State* L) {
    CK_TEMPLATE_UDATA* templ = check_CK_TEMPLATE(L, 1);
    // Other strings fall through to the number check: "2" works as an index, while a word raises
    // an argument error.
    if (lua_type(L, 2) == LUA_TSTRING && std::strcmp(lua_tostring(L, 2), "getcount") == 0) {
        lua_pushcfunction(L, templateGetCount);
        return 1;
    }
    const lua_Number index = luaL_checknumber(L, 2);
    // The range is tested on the Lua number, before the cast to CK_ULONG; NaN fails the comparison
    // with its floor and gives nil too.
    if (!templ->pTemplate || index != std::floor(index) || index < 1 ||
        index > lua_Number(templ->ulCount)) {
        lua_pushnil(L);
        return 1;
    }
    CK_ATTRIBUTE_UDATA* attribute = new_CK_ATTRIBUTE(L);
    lua_pushvalue(L, 1);
    // The registry reference keeps the template userdata alive as long as the attribute exists,
    // even if the program drops the template. attributeCollect gives it back.
    attribute->ref = luaL_ref(L, LUA_REGISTRYINDEX);
    // Lua counts from 1, so t[1] is the caller's element 0.
    attribute->pAttribute = &templ->pTemplate[CK_ULONG(index) - 1];
    return 1;
}

// The caller's attribute while the call that pushed its template lasts, and its bound; null
// afterwards.
CK_ATTRIBUTE_PTR liveAttribute(lua_State* L, const CK_ATTRIBUTE_UDATA* attribute,
                               CK_TEMPLATE_BOUND** bound) {
    // Attributes can be kept by the program after the call, so each access goes through this check
    // before the caller's memory is touched. The bound is set only when the result is not null.
    if (!attribute->pAttribute || attribute->ref == LUA_NOREF || attribute->ref == LUA_REFNIL)
        return nullptr;
    lua_rawgeti(L, LUA_REGISTRYINDEX, attribute->ref);
    const auto* templ =
        static_cast<const CK_TEMPLATE_UDATA*>(nexa::lua::TestUserdata(L, -1, kTemplateType));
    lua_pop(L, 1);
    // set_CK_TEMPLATE with a null array ends the call for every attribute made from this template.
    if (!templ || !templ->pTemplate)
        return nullptr;
    // An entry of the array the template points at now.
    const uintptr_t offset = reinterpret_cast<uintptr_t>(attribute->pAttribute) -
                             reinterpret_cast<uintptr_t>(templ->pTemplate);
    // The template may have been given another array since, so the stored address is checked
    // against the present one. With 24-byte entries an offset of 48 is index 2; an address below
    // the array wraps to a huge offset and fails the bound.
    const CK_ULONG index = CK_ULONG(offset / sizeof(CK_ATTRIBUTE));
    if (offset % sizeof(CK_ATTRIBUTE) != 0 || index >= templ->ulCount)
        return nullptr;
    *bound = &templ->pBounds[index];
    return attribute->pAttribute;
}

// A buffer of length bytes that the caller gave: within its own length, and a length that a
// caller can have meant.
bool withinCallerBuffer(const CK_ATTRIBUTE* attr, const CK_TEMPLATE_BOUND* bound, CK_ULONG length) {
    // The limit also shuts out CK_UNAVAILABLE_INFORMATION and its 32-bit form as lengths, which
    // would otherwise pass as enormous buffers.
    return attr->pValue && bound->ulCallerLen < 0x80000000ul && length <= bound->ulCallerLen;
}

int attributeIndex(lua_State* L) {
    CK_TEMPLATE_BOUND* bound = nullptr;
    const CK_ATTRIBUTE_PTR attr = liveAttribute(L, check_CK_ATTRIBUTE(L, 1), &bound);
    // A key that is not a string becomes the empty text, which matches no field and reads as nil.
    const char* key = lua_type(L, 2) == LUA_TSTRING ? lua_tostring(L, 2) : "";
    if (!attr) {
        lua_pushnil(L);
    } else if (std::strcmp(key, "type") == 0) {
        lua_pushnumber(L, attr->type == kUnavailable ? kMaxWord : lua_Number(attr->type));
    } else if (std::strcmp(key, "value_len") == 0) {
        // An unavailable length reads as -1, whereas an unavailable type reads as 4294967295;
        // assignment accepts either number for both fields.
        lua_pushnumber(L, attr->ulValueLen == kUnavailable ? -1 : lua_Number(attr->ulValueLen));
    } else if (std::strcmp(key, "value") == 0 &&
               withinCallerBuffer(attr, bound, attr->ulValueLen)) {
        // The current length may have been changed by the program, so it is held against the
        // caller's original length before this read.
        lua_pushlstring(L, static_cast<const char*>(attr->pValue), attr->ulValueLen);
    } else {
        lua_pushnil(L);
    }
    return 1;
}

int attributeNewIndex(lua_State* L) {
    CK_ATTRIBUTE_UDATA* attribute = check_CK_ATTRIBUTE(L, 1);
    const char* key = lua_type(L, 2) == LUA_TSTRING ? lua_tostring(L, 2) : "";
    const bool isType = std::strcmp(key, "type") == 0,
               isLength = std::strcmp(key, "value_len") == 0;
    const bool isValue = std::strcmp(key, "value") == 0;
    // The name is checked before the attribute's life, so a misspelt field raises this error even
    // after the call has finished.
    if (!isType && !isLength && !isValue)
        return luaL_argerror(L, 2, "bad attribute: use type, value_len or value");
    CK_TEMPLATE_BOUND* bound = nullptr;
    const CK_ATTRIBUTE_PTR attr = liveAttribute(L, attribute, &bound);
    if (!attr)
        return luaL_error(L, "%s", "attribute of a finished call");
    if (isValue) {
        size_t length;
        const char* value = luaL_checklstring(L, 3, &length);
        // Only into a buffer the caller gave, and only as far as the length it gave: the current
        // length may have been raised by the program.
        if (!withinCallerBuffer(attr, bound, length) || attr->ulValueLen >= 0x80000000ul ||
            attr->ulValueLen < length) {
            // Remembers the size for end_CK_TEMPLATE before raising the error. A caller's length
            // of 16 and a value of 20 bytes record 20; a missing buffer, or a length that only the
            // program lowered, records nothing.
            if (attr->pValue && bound->ulCallerLen < length)
                bound->ulNeededLen = length;
            return luaL_error(L, "%s", "insufficient space in attribute");
        }
        std::memcpy(attr->pValue, value, length);
        // The entry now reports the bytes written. A later, longer value needs value_len raised
        // first, and still cannot pass the caller's original length.
        attr->ulValueLen = length;
        // A value that fits cancels a shortage recorded by an earlier attempt.
        bound->ulNeededLen = 0;
        return 0;
    }
    const lua_Number n = luaL_checknumber(L, 3);
    if (!(n >= -1 && n <= kMaxWord))
        return luaL_argerror(L, 3, "out of the range [-1, 4294967295]");
    // Both -1 and 4294967295 mean unavailable; other numbers lose their fraction, so -0.5 becomes
    // 0.
    const CK_ULONG value = (n <= -1 || n >= kMaxWord) ? kUnavailable : CK_ULONG(n);
    if (isType)
        attr->type = value;
    else
        attr->ulValueLen = value;
    return 0;
}

// Dropping the reference lets the template be collected in turn. The cleared fields make a second
// run do nothing and any later access find no attribute.
int attributeCollect(lua_State* L) {
    CK_ATTRIBUTE_UDATA* attribute = check_CK_ATTRIBUTE(L, 1);
    if (attribute->ref != LUA_NOREF) {
        luaL_unref(L, LUA_REGISTRYINDEX, attribute->ref);
        attribute->ref = LUA_NOREF;
    }
    attribute->pAttribute = nullptr;
    return 0;
}

// Frees the bounds if the call did not end normally; the caller's own array is left untouched.
int templateCollect(lua_State* L) {
    set_CK_TEMPLATE(check_CK_TEMPLATE(L, 1), nullptr, 0);
    return 0;
}

// There is no __newindex, so assigning to t[i] raises Lua's own error.
const luaL_Reg kTemplateMethods[] = {
    {"__gc", templateCollect}, {"__index", templateIndex}, {nullptr, nullptr}};
const luaL_Reg kAttributeMethods[] = {{"__gc", attributeCollect},
                                      {"__index", attributeIndex},
                                      {"__newindex", attributeNewIndex},
                                      {nullptr, nullptr}};
const luaL_Reg kNoFunctions[] = {{nullptr, nullptr}};

}  // namespace

extern "C" {

// Raises an argument error unless the value carries the template metatable, so callers need no
// null check.
CK_TEMPLATE_UDATA* check_CK_TEMPLATE(lua_State* L, int index) {
    if (void* templ = nexa::lua::TestUserdata(L, index, kTemplateType))
        return static_cast<CK_TEMPLATE_UDATA*>(templ);
    luaL_argerror(L, index, "bad CK_TEMPLATE");
    return nullptr;
}

CK_ATTRIBUTE_UDATA* check_CK_ATTRIBUTE(lua_State* L, int index) {
    if (void* attribute = nexa::lua::TestUserdata(L, index, kAttributeType))
        return static_cast<CK_ATTRIBUTE_UDATA*>(attribute);
    luaL_argerror(L, index, "bad CK_ATTRIBUTE");
    return nullptr;
}

// Needs the metatable that luaopen_p11 registers. The fields are cleared before it is attached, so
// collecting a template that was never filled frees nothing.
CK_TEMPLATE_UDATA* new_CK_TEMPLATE(lua_State* L) {
    auto* templ = static_cast<CK_TEMPLATE_UDATA*>(lua_newuserdata(L, sizeof(CK_TEMPLATE_UDATA)));
    templ->pTemplate = nullptr;
    templ->ulCount = 0;
    templ->pBounds = nullptr;
    luaL_getmetatable(L, kTemplateType);
    lua_setmetatable(L, -2);
    return templ;
}

CK_ATTRIBUTE_UDATA* new_CK_ATTRIBUTE(lua_State* L) {
    auto* attribute =
        static_cast<CK_ATTRIBUTE_UDATA*>(lua_newuserdata(L, sizeof(CK_ATTRIBUTE_UDATA)));
    attribute->pAttribute = nullptr;
    // Until templateIndex stores a reference, this value tells the collector that there is none to
    // release.
    attribute->ref = LUA_NOREF;
    luaL_getmetatable(L, kAttributeType);
    lua_setmetatable(L, -2);
    return attribute;
}

// Attaches the caller's array, or detaches with a null array or a count of 0. Returns 1 on
// success, detaching included, and 0 when the bounds cannot be allocated; the template is then
// empty. The array is borrowed and must stay valid until it is detached.
int set_CK_TEMPLATE(CK_TEMPLATE_UDATA* templ, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
    std::free(templ->pBounds);
    templ->pTemplate = nullptr;
    templ->ulCount = 0;
    templ->pBounds = nullptr;
    if (!pTemplate || ulCount == 0)
        return 1;
    // Keeps the multiplication below from wrapping to a small allocation.
    if (ulCount > SIZE_MAX / sizeof(CK_TEMPLATE_BOUND))
        return 0;
    auto* bounds =
        static_cast<CK_TEMPLATE_BOUND*>(std::malloc(ulCount * sizeof(CK_TEMPLATE_BOUND)));
    if (!bounds)
        return 0;
    // The caller's lengths are copied before the Lua program can change them; later buffer checks
    // rely on these copies.
    for (CK_ULONG i = 0; i < ulCount; ++i)
        bounds[i] = {pTemplate[i].ulValueLen, 0};
    // Set after the bounds exist, so a template with an array also has a bound for each entry.
    templ->pTemplate = pTemplate;
    templ->ulCount = ulCount;
    templ->pBounds = bounds;
    return 1;
}

// Must run while the caller's array is still valid. Returns 1 when some value did not fit; a
// second call finds no entries and returns 0.
int end_CK_TEMPLATE(CK_TEMPLATE_UDATA* templ, int callFailed) {
    int tooSmall = 0;
    for (CK_ULONG i = 0; i < templ->ulCount; ++i) {
        if (templ->pBounds[i].ulNeededLen == 0)
            continue;
        tooSmall = 1;
        // Only a failed call reports the needed size to the caller, for example 20 for a buffer of
        // 16; otherwise the length left by the program stands.
        if (callFailed)
            templ->pTemplate[i].ulValueLen = templ->pBounds[i].ulNeededLen;
    }
    // Detaching comes last, because the loop needs the array and the bounds; from here on,
    // attributes the program kept read as nil.
    set_CK_TEMPLATE(templ, nullptr, 0);
    return tooSmall;
}

int luaopen_p11(lua_State* L) {
    registerEncoders(L);
    nexa::p11::RegisterConstantTables(L);
    luaL_newmetatable(L, kTemplateType);
    luaL_register(L, nullptr, kTemplateMethods);
    lua_pop(L, 1);
    luaL_newmetatable(L, kAttributeType);
    luaL_register(L, nullptr, kAttributeMethods);
    lua_pop(L, 1);
    // The list is empty, yet registering it still creates the library table p11 that is returned.
    luaL_register(L, "p11", kNoFunctions);
    return 1;
}

}  // extern "C"
