// Conversions between PKCS#11 values and Lua values. These run inside p11_protected: no object
// with a destructor may be alive where the interpreter can raise.
#include "pkcs11/bindings/bin.h"
#include "pkcs11/bindings/lua_userdata.h"
#include "pkcs11/core/clog.h"
#include "pkcs11/module/p11_host.h"

#include <cstring>

namespace {

// Carries values between the native PKCS#11 structures and the Lua stack, in both directions. The
// push functions put a native value on top of the stack; the check functions take the value on
// top, write it into the caller's memory and answer CKR_OK, or trace the reason and answer
// CKR_GENERAL_ERROR. A failing check also removes its value, unless the stack was empty.
// StructureCheck builds on that balance: it fetches a field, lets the field's own check pop it,
// and finds its table on top again for the next one.
constexpr lua_Number kMaxWord = 4294967295.0;

// A number of [0, 4294967295] as a native CK_ULONG: the top value is the native
// CK_UNAVAILABLE_INFORMATION, as the Lua program's 32-bit constants mean it.
CK_ULONG toUlong(lua_Number n) {
    // The comparison comes before the cast, so a number too large for CK_ULONG is not converted.
    // 4294967294 stays itself, 4294967295 becomes the native constant, and a fraction is cut: 2.5
    // gives 2.
    return n >= kMaxWord ? CK_UNAVAILABLE_INFORMATION : CK_ULONG(n);
}

// Guards the reads at index -1, which names no value on an empty stack. Callers return at once on
// true, because there is nothing to pop.
bool emptyStack(lua_State* T, const char* check) {
    if (lua_gettop(T) > 0)
        return false;
    p11_trace("ERROR: %s -- insufficient arguments", check);
    return true;
}

// The number on top when it lies in [0, max], popped either way; the CK_ULONG check names the
// type it got instead.
bool popNumber(lua_State* T, const char* check, lua_Number max, bool namesType, lua_Number* n) {
    if (emptyStack(T, check))
        return false;
    // The type is taken before the pop and compared exactly: the string "12" is refused, although
    // lua_tonumber would convert it.
    const int type = lua_type(T, -1);
    *n = type == LUA_TNUMBER ? lua_tonumber(T, -1) : 0;
    lua_pop(T, 1);
    if (type != LUA_TNUMBER) {
        if (namesType)
            p11_trace("ERROR: %s -- is not a number: %d", check, type);
        else
            p11_trace("ERROR: %s -- is not a number", check);
        return false;
    }
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // refused too. Fractions inside the range pass and are cut by the caller's cast.
    if (!(*n >= 0 && *n <= max)) {
        p11_trace("ERROR: %s -- is not a number in the [0;%.0f] range", check, max);
        return false;
    }
    return true;
}

// Fills a fixed-width PKCS#11 text field: the text, then blanks up to width, with no terminating
// zero. "abc" in a field of 16 gives 3 bytes and 13 blanks.
CK_RV checkText(lua_State* T, unsigned char* out, size_t width, const char* check) {
    if (emptyStack(T, check))
        return CKR_GENERAL_ERROR;
    // A number would pass lua_isstring; only a real string is text here.
    if (lua_type(T, -1) != LUA_TSTRING) {
        lua_pop(T, 1);
        p11_trace("ERROR: %s -- is not a string", check);
        return CKR_GENERAL_ERROR;
    }
    size_t length;
    const char* text = lua_tolstring(T, -1, &length);
    // The text ends at its first zero byte, before the width is judged: "ab\0cd" counts as 2
    // characters, and a long string with an early zero can still fit.
    const void* zero = memchr(text, 0, length);
    if (zero)
        length = size_t(static_cast<const char*>(zero) - text);
    // Tested before the first write, so a text that is too long leaves the field untouched. A text
    // of exactly width bytes fits and gets no blanks.
    if (length > width) {
        lua_pop(T, 1);
        p11_trace("ERROR: %s -- string too long", check);
        return CKR_GENERAL_ERROR;
    }
    memcpy(out, text, length);
    memset(out + length, ' ', width - length);
    // Popped after the copy: text points into the Lua string, which the stack keeps from being
    // collected.
    lua_pop(T, 1);
    return CKR_OK;
}

// Structure checks read one field after the other, raw, each straight into the caller's
// structure; the first that fails ends the check (earlier fields stay written).
class StructureCheck {
public:
    StructureCheck(lua_State* T, const char* name) : T_(T), name_(name) {}

    // The table on top; false (and popped) when it is none.
    bool begin() {
        // On success the table stays on the stack for the field calls, and end() removes it. After
        // false the caller must not call end(), since nothing is left to pop.
        if (emptyStack(T_, name_))
            return false;
        if (lua_istable(T_, -1))
            return true;
        lua_pop(T_, 1);
        p11_trace("ERROR: %s -- is not a table", name_);
        return false;
    }

    // Needs the table on top and leaves it there, because check pops the fetched value. The
    // trailing arguments go to check unchanged, so one template serves checks with a width and
    // checks without.
    template <class Check, class... Out>
    bool field(const char* field, const char* type, Check check, Out... out) {
        // The key lies above the table, hence index -2; lua_rawget replaces the key by the value
        // without running metamethods. A missing field arrives as nil and fails its check.
        lua_pushstring(T_, field);
        lua_rawget(T_, -2);
        if (check(T_, out...) == CKR_OK)
            return true;
        // Second trace line of a failure: the field's check has already told what was wrong, and
        // this one adds which field of which structure.
        p11_trace("ERROR: %s -- %s is not a %s", name_, field, type);
        return false;
    }

    // The chain of field calls is the argument, so it has run to its end before the table is
    // popped here.
    CK_RV end(bool passed) {
        lua_pop(T_, 1);
        return passed ? CKR_OK : CKR_GENERAL_ERROR;
    }

private:
    // Plain pointers, so the class has a trivial destructor and may be alive when the interpreter
    // raises.
    lua_State* T_;
    const char* name_;
};

}  // namespace

void p11_push_CK_BBOOL(lua_State* T, CK_BBOOL value) {
    lua_pushboolean(T, (value & 0xFF) != 0);
}

void p11_push_CK_ULONG(lua_State* T, CK_ULONG value) {
    lua_pushnumber(T, lua_Number(value));
}

// The flags travel as a 32-bit word in a userdata, not as a number; higher bits of a wider
// CK_FLAGS are dropped.
void p11_push_CK_FLAGS(lua_State* T, CK_FLAGS value) {
    *new_flags(T) = uint32_t(value & 0xFFFFFFFFul);
}

// A null pointer gives the empty string whatever length says. The length is passed on explicitly,
// so zero bytes inside the data survive.
void p11_push_CK_UTF8CHAR_PTR(lua_State* T, const void* data, CK_ULONG length) {
    lua_pushlstring(T, data ? static_cast<const char*>(data) : "", data ? length : 0);
}

// The result is null when set_CK_TEMPLATE refuses the attributes; p11_release_template accepts
// that null.
CK_TEMPLATE_UDATA* p11_push_CK_ATTRIBUTE_PTR(lua_State* T, CK_ATTRIBUTE_PTR pTemplate,
                                             CK_ULONG ulCount) {
    CK_TEMPLATE_UDATA* templ = new_CK_TEMPLATE(T);
    return set_CK_TEMPLATE(templ, pTemplate, ulCount) ? templ : nullptr;
}

// end_CK_TEMPLATE stands before the second test of rv so that it runs for successful calls as
// well. Its answer changes the result of a failed call alone: CKR_OK stays CKR_OK.
CK_RV p11_release_template(CK_TEMPLATE_UDATA* templ, CK_RV rv) {
    if (templ && end_CK_TEMPLATE(templ, rv != CKR_OK) && rv != CKR_OK) {
        p11_trace("Bad LUA: attribute value longer than the caller's buffer");
        return CKR_BUFFER_TOO_SMALL;
    }
    return rv;
}

void p11_push_CK_MECHANISM_PTR(lua_State* T, const CK_MECHANISM* pMechanism) {
    lua_createtable(T, 0, 2);
    p11_push_CK_ULONG(T, pMechanism->mechanism);
    lua_setfield(T, -2, "mechanism");
    p11_push_CK_UTF8CHAR_PTR(T, pMechanism->pParameter, pMechanism->ulParameterLen);
    lua_setfield(T, -2, "parameter");
}

// A null output is the PKCS#11 way to ask for the needed length, and Lua sees it as nil. *pulLen
// is read just when there is a buffer.
void p11_push_space(lua_State* T, const void* output, const CK_ULONG* pulLen) {
    if (output)
        p11_push_CK_ULONG(T, *pulLen);
    else
        lua_pushnil(T);
}

CK_RV p11_check_CK_BYTE(lua_State* T, CK_BYTE* out) {
    lua_Number n;
    if (!popNumber(T, "p11_check_CK_BYTE", 255, false, &n))
        return CKR_GENERAL_ERROR;
    *out = CK_BYTE(n);
    return CKR_OK;
}

CK_RV p11_check_CK_ULONG(lua_State* T, CK_ULONG* out) {
    lua_Number n;
    if (!popNumber(T, "p11_check_CK_ULONG", kMaxWord, true, &n))
        return CKR_GENERAL_ERROR;
    *out = toUlong(n);
    return CKR_OK;
}

// Takes the "flags" userdata that p11_push_CK_FLAGS makes; a plain number is refused.
CK_RV p11_check_CK_FLAGS(lua_State* T, CK_FLAGS* out) {
    if (emptyStack(T, "p11_check_CK_FLAGS"))
        return CKR_GENERAL_ERROR;
    // word points into memory owned by Lua, so it is read before the pop; afterwards the pointer
    // is merely compared with null.
    const auto* word = static_cast<const uint32_t*>(nexa::lua::TestUserdata(T, -1, "flags"));
    if (word)
        *out = *word;
    lua_pop(T, 1);
    if (!word) {
        p11_trace("ERROR: p11_check_CK_FLAGS -- is not a udata flags");
        return CKR_GENERAL_ERROR;
    }
    return CKR_OK;
}

CK_RV p11_check_CK_CHAR(lua_State* T, CK_CHAR* out, size_t width) {
    return checkText(T, out, width, "p11_check_CK_CHAR");
}

CK_RV p11_check_CK_UTF8CHAR(lua_State* T, CK_UTF8CHAR* out, size_t width) {
    return checkText(T, out, width, "p11_check_CK_UTF8CHAR");
}

CK_RV p11_check_CK_VERSION(lua_State* T, CK_VERSION* out) {
    StructureCheck check(T, "p11_check_CK_VERSION");
    if (!check.begin())
        return CKR_GENERAL_ERROR;
    return check.end(check.field("major", "CK_BYTE", p11_check_CK_BYTE, &out->major) &&
                     check.field("minor", "CK_BYTE", p11_check_CK_BYTE, &out->minor));
}

// The arrays decay to pointers on their way through field(), so each width is passed beside its
// array and must equal the array's size in the structure.
CK_RV p11_check_CK_INFO(lua_State* T, CK_INFO* out) {
    StructureCheck check(T, "p11_check_CK_INFO");
    if (!check.begin())
        return CKR_GENERAL_ERROR;
    return check.end(
        check.field("cryptokiVersion", "CK_VERSION", p11_check_CK_VERSION, &out->cryptokiVersion) &&
        check.field("manufacturerID", "CK_UTF8CHAR[32]", p11_check_CK_UTF8CHAR, out->manufacturerID,
                    size_t(32)) &&
        check.field("flags", "CK_FLAGS", p11_check_CK_FLAGS, &out->flags) &&
        check.field("libraryDescription", "CK_UTF8CHAR[32]", p11_check_CK_UTF8CHAR,
                    out->libraryDescription, size_t(32)) &&
        check.field("libraryVersion", "CK_VERSION", p11_check_CK_VERSION, &out->libraryVersion));
}

CK_RV p11_check_CK_SLOT_INFO(lua_State* T, CK_SLOT_INFO* out) {
    StructureCheck check(T, "p11_check_CK_SLOT_INFO");
    if (!check.begin())
        return CKR_GENERAL_ERROR;
    return check.end(
        check.field("slotDescription", "CK_UTF8CHAR[64]", p11_check_CK_UTF8CHAR,
                    out->slotDescription, size_t(64)) &&
        check.field("manufacturerID", "CK_UTF8CHAR[32]", p11_check_CK_UTF8CHAR, out->manufacturerID,
                    size_t(32)) &&
        check.field("flags", "CK_FLAGS", p11_check_CK_FLAGS, &out->flags) &&
        check.field("hardwareVersion", "CK_VERSION", p11_check_CK_VERSION, &out->hardwareVersion) &&
        check.field("firmwareVersion", "CK_VERSION", p11_check_CK_VERSION, &out->firmwareVersion));
}

CK_RV p11_check_CK_TOKEN_INFO(lua_State* T, CK_TOKEN_INFO* out) {
    StructureCheck check(T, "p11_check_CK_TOKEN_INFO");
    if (!check.begin())
        return CKR_GENERAL_ERROR;
    // The CK_ULONG fields differ in name and target alone, so a table drives them.
    const struct {
        const char* name;
        CK_ULONG* field;
    } counts[] = {
        {"ulMaxSessionCount", &out->ulMaxSessionCount},
        {"ulSessionCount", &out->ulSessionCount},
        {"ulMaxRwSessionCount", &out->ulMaxRwSessionCount},
        {"ulRwSessionCount", &out->ulRwSessionCount},
        {"ulMaxPinLen", &out->ulMaxPinLen},
        {"ulMinPinLen", &out->ulMinPinLen},
        {"ulTotalPublicMemory", &out->ulTotalPublicMemory},
        {"ulFreePublicMemory", &out->ulFreePublicMemory},
        {"ulTotalPrivateMemory", &out->ulTotalPrivateMemory},
        {"ulFreePrivateMemory", &out->ulFreePrivateMemory},
    };
    bool passed =
        check.field("label", "CK_UTF8CHAR[32]", p11_check_CK_UTF8CHAR, out->label, size_t(32)) &&
        check.field("manufacturerID", "CK_UTF8CHAR[32]", p11_check_CK_UTF8CHAR, out->manufacturerID,
                    size_t(32)) &&
        check.field("model", "CK_UTF8CHAR[16]", p11_check_CK_UTF8CHAR, out->model, size_t(16)) &&
        check.field("serialNumber", "CK_CHAR[16]", p11_check_CK_CHAR, out->serialNumber,
                    size_t(16)) &&
        check.field("flags", "CK_FLAGS", p11_check_CK_FLAGS, &out->flags);
    // After a failure the loop still runs to its end, but the short circuit keeps it from reading
    // or writing another field.
    for (const auto& count : counts)
        passed = passed && check.field(count.name, "CK_ULONG", p11_check_CK_ULONG, count.field);
    passed =
        passed &&
        check.field("hardwareVersion", "CK_VERSION", p11_check_CK_VERSION, &out->hardwareVersion) &&
        check.field("firmwareVersion", "CK_VERSION", p11_check_CK_VERSION, &out->firmwareVersion) &&
        check.field("utcTime", "CK_CHAR[16]", p11_check_CK_CHAR, out->utcTime, size_t(16));
    return check.end(passed);
}

CK_RV p11_check_CK_MECHANISM_INFO(lua_State* T, CK_MECHANISM_INFO* out) {
    StructureCheck check(T, "p11_check_CK_MECHANISM_INFO");
    if (!check.begin())
        return CKR_GENERAL_ERROR;
    return check.end(
        check.field("ulMinKeySize", "CK_ULONG", p11_check_CK_ULONG, &out->ulMinKeySize) &&
        check.field("ulMaxKeySize", "CK_ULONG", p11_check_CK_ULONG, &out->ulMaxKeySize) &&
        check.field("flags", "CK_FLAGS", p11_check_CK_FLAGS, &out->flags));
}

CK_RV p11_check_CK_SESSION_INFO(lua_State* T, CK_SESSION_INFO* out) {
    StructureCheck check(T, "p11_check_CK_SESSION_INFO");
    if (!check.begin())
        return CKR_GENERAL_ERROR;
    return check.end(
        check.field("slotID", "CK_ULONG", p11_check_CK_ULONG, &out->slotID) &&
        check.field("state", "CK_ULONG", p11_check_CK_ULONG, &out->state) &&
        check.field("flags", "CK_FLAGS", p11_check_CK_FLAGS, &out->flags) &&
        check.field("ulDeviceError", "CK_ULONG", p11_check_CK_ULONG, &out->ulDeviceError));
}

// Never fails: a value that is no number, a negative one and NaN give 0, and numbers from
// 4294967295 up give CK_UNAVAILABLE_INFORMATION. The caller must have left a value on the stack,
// as emptiness is not tested.
CK_ULONG p11_pop_clamped_CK_ULONG(lua_State* T) {
    const lua_Number n = lua_type(T, -1) == LUA_TNUMBER ? lua_tonumber(T, -1) : 0;
    lua_pop(T, 1);
    return n > 0 ? toUlong(n) : 0;
}
