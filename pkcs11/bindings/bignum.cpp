// The Lua interpreter raises errors with longjmp: every integer here, temporaries included, is a
// userdata on the Lua stack that the collector frees, so an error leaks nothing.
#include "pkcs11/bindings/bignum.h"

#include "pkcs11/bindings/lua_userdata.h"
#include "pkcs11/bindings/random_source.h"

#include <cstring>

namespace {

// Does arbitrary-precision integer arithmetic for Lua scripts with mbed TLS. A call reads its
// arguments through operand or check_mpi, lets the library compute into a fresh userdata from
// new_mpi, gives a zero result its one form with normalise, and leaves the number on the stack or,
// with the raw flag, its bytes. A converted argument replaces the text in its own stack slot, so
// it stays reachable during the computation and the other arguments keep their positions.
// luaopen_bignum has to run first, because it registers the metatable under the name that new_mpi
// and check_mpi use.
constexpr char kNumberType[] = "MPI_NUMBER";
constexpr lua_Number kMaxShift = 1 << 20;
// Two primes of the right size and a usable exponent come within a few tries; this many failing
// means something other than bad luck.
constexpr int kKeyGenerationTries = 100;

// The dependency may leave a zero result with a negative sign; zero has one form here.
void normalise(mbedtls_mpi* x) {
    // The comparison takes a negative zero for 0 too. Left as it is, such a zero would print as
    // -00, since pushDigits looks at the sign alone.
    if (mbedtls_mpi_cmp_int(x, 0) == 0)
        x->s = 1;
}

bool isDigit(char c, bool hex) {
    return (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
}

// Reads [+|-] (0x hex digits | decimal digits) into x; false for anything else. The digits are
// checked here: the dependency's reader takes an empty text and a second sign.
bool readText(mbedtls_mpi* x, const char* text, size_t length) {
    // For "-0x1F" the sign moves at to 1, the prefix moves it to 3, the digits "1F" are read in
    // base 16 as 31, and the sign set near the end makes it -31.
    size_t at = 0;
    const bool negative = length > 0 && text[0] == '-';
    if (length > 0 && (text[0] == '-' || text[0] == '+'))
        at = 1;
    const bool hex = length - at > 2 && text[at] == '0' && (text[at + 1] == 'x');
    if (hex)
        at += 2;
    // No digits are left in an empty text or a lone sign. The strlen test refuses a text with a
    // zero byte inside, which the zero-terminated reader would cut short.
    if (at == length || std::strlen(text) != length)
        return false;
    for (size_t i = at; i < length; ++i)
        if (!isDigit(text[i], hex))
            return false;
    if (mbedtls_mpi_read_string(x, hex ? 16 : 10, text + at) != 0)
        return false;
    if (negative)
        x->s = -1;
    normalise(x);
    return true;
}

// Replaces the text or number at index by a new integer read from it (raw: a text's big-endian
// bytes).
mbedtls_mpi* convert(lua_State* L, int index, bool raw, bool isCreate) {
    // The index has to be counted from the bottom of the stack, because new_mpi pushes a value
    // before the slot is replaced.
    const int type = lua_type(L, index);
    if (type != LUA_TSTRING && type != LUA_TNUMBER) {
        luaL_argerror(L, index, "bad BIGNUMBER");
        return nullptr;
    }
    // A Lua number is its value whatever the raw flag: only texts can hold raw bytes.
    raw = raw && type == LUA_TSTRING;
    size_t length;
    // lua_tolstring turns a number in the slot into its text, so 12 is read as "12", while 1.5 is
    // refused at its dot.
    const char* text = lua_tolstring(L, index, &length);
    mbedtls_mpi* x = new_mpi(L);
    bool good;
    if (raw)
        good =
            mbedtls_mpi_read_binary(x, reinterpret_cast<const unsigned char*>(text), length) == 0;
    else
        good = readText(x, text, length);
    if (!good) {
        if (!isCreate)
            luaL_argerror(L, index, "bad BIGNUMBER");
        luaL_error(L, raw ? "Invalid raw data!" : "Invalid String data!");
    }
    // Moves the integer into the argument's slot and pops it, so the stack is as high as before
    // and later arguments can still be found by index.
    lua_replace(L, index);
    return x;
}

// An operand: a big number as it is, a text or number converted as create does.
mbedtls_mpi* operand(lua_State* L, int index, bool raw) {
    // A big number is handed out without a copy, so the functions here write their result to a new
    // integer and leave the operand as it was.
    if (void* x = nexa::lua::TestUserdata(L, index, kNumberType))
        return static_cast<mbedtls_mpi*>(x);
    return convert(L, index, raw, false);
}

bool rawFlag(lua_State* L, int index) {
    return lua_toboolean(L, index) != 0;
}

// Pushes the magnitude as big-endian bytes of minimal length (zero: the empty text).
void pushRaw(lua_State* L, const mbedtls_mpi* x) {
    const size_t size = mbedtls_mpi_size(x);
    auto* out = static_cast<unsigned char*>(lua_newuserdata(L, size ? size : 1));
    if (mbedtls_mpi_write_binary(x, out, size) != 0)
        luaL_error(L, "Error converting to RAW buffer");
    // The sign is not written: 256 and -256 both give the bytes 01 00.
    lua_pushlstring(L, reinterpret_cast<const char*>(out), size);
    lua_remove(L, -2);
}

// The result object on top, or its raw form in its place.
int result(lua_State* L, bool raw) {
    if (raw) {
        pushRaw(L, check_mpi(L, -1));
        lua_remove(L, -2);
    }
    return 1;
}

int operationFailed(lua_State* L, const char* name) {
    return luaL_error(L, "Error executing operation: %s", name);
}

int bnCreate(lua_State* L) {
    const int type = lua_type(L, 1);
    if (type != LUA_TSTRING && type != LUA_TNUMBER)
        return luaL_argerror(L, 1, "bad BIGNUMBER");
    convert(L, 1, rawFlag(L, 2), true);
    lua_settop(L, 1);
    return 1;
}

// Hex: upper-case, two digits per byte, zero as 00; decimal as the dependency writes it.
void pushDigits(lua_State* L, const mbedtls_mpi* x, bool decimal) {
    luaL_Buffer out;
    luaL_buffinit(L, &out);
    if (decimal) {
        // A number whose decimal text does not fit this buffer raises the error, while the hex
        // form below is built byte by byte without such a bound.
        char digits[MBEDTLS_MPI_RW_BUFFER_SIZE];
        size_t written = 0;
        if (mbedtls_mpi_write_string(x, 10, digits, sizeof digits, &written) != 0)
            luaL_error(L, "Error executing operation: TOSTRING");
        luaL_addstring(&out, digits);
    } else {
        static constexpr char kHex[] = "0123456789ABCDEF";
        if (x->s < 0)
            luaL_addchar(&out, '-');
        const size_t size = mbedtls_mpi_size(x);
        if (size == 0)
            luaL_addstring(&out, "00");
        // Goes from the highest byte to the lowest, picking byte i out of its limb. For 0x1FF the
        // size is 2, byte 1 is 01 and byte 0 is FF, so the text is 01FF.
        for (size_t i = size; i-- > 0;) {
            const unsigned byte = unsigned(x->p[i / sizeof(mbedtls_mpi_uint)] >>
                                           (8 * (i % sizeof(mbedtls_mpi_uint)))) &
                                  0xFF;
            luaL_addchar(&out, kHex[byte >> 4]);
            luaL_addchar(&out, kHex[byte & 15]);
        }
    }
    luaL_pushresult(&out);
}

int bnToString(lua_State* L) {
    const mbedtls_mpi* x = check_mpi(L, 1);
    // For -255 the full form is bignum.create("-0xFF"), or bignum.create("-255") with base 10; the
    // bare form is -FF or -255.
    const bool decimal = lua_isnumber(L, 2) && lua_tonumber(L, 2) == 10;
    const bool bare = lua_toboolean(L, 3) != 0;
    if (bare) {
        pushDigits(L, x, decimal);
        return 1;
    }
    lua_pushliteral(L, "bignum.create(\"");
    if (!decimal)
        lua_pushstring(L, x->s < 0 ? "-0x" : "0x");
    // A shallow copy that shares the limbs with x, so it must not be freed. Its positive sign
    // keeps pushDigits from writing a second minus after the 0x.
    mbedtls_mpi magnitude = *x;
    magnitude.s = 1;
    pushDigits(L, decimal ? x : &magnitude, decimal);
    lua_pushliteral(L, "\")");
    lua_concat(L, decimal ? 3 : 4);
    return 1;
}

int bnSizeof(lua_State* L) {
    lua_pushinteger(L, lua_Integer(mbedtls_mpi_size(operand(L, 1, false))));
    return 1;
}

template <int (*Op)(mbedtls_mpi*, const mbedtls_mpi*, const mbedtls_mpi*)>
int binary(lua_State* L, const char* name) {
    // Has to be read before new_mpi: in a call with two arguments the new integer lands in slot 3
    // and would count as a true flag.
    const bool raw = rawFlag(L, 3);
    const mbedtls_mpi* a = operand(L, 1, raw);
    const mbedtls_mpi* b = operand(L, 2, raw);
    mbedtls_mpi* x = new_mpi(L);
    if (Op(x, a, b) != 0)
        return operationFailed(L, name);
    normalise(x);
    return result(L, raw);
}

int bnAdd(lua_State* L) {
    return binary<mbedtls_mpi_add_mpi>(L, "ADD");
}
int bnSub(lua_State* L) {
    return binary<mbedtls_mpi_sub_mpi>(L, "SUB");
}
int bnMul(lua_State* L) {
    return binary<mbedtls_mpi_mul_mpi>(L, "MUL");
}

// The quotient truncated toward zero and the remainder with the dividend's sign.
int bnDiv(lua_State* L) {
    const bool raw = rawFlag(L, 3);
    const mbedtls_mpi* a = operand(L, 1, raw);
    const mbedtls_mpi* b = operand(L, 2, raw);
    mbedtls_mpi* q = new_mpi(L);
    mbedtls_mpi* r = new_mpi(L);
    if (mbedtls_mpi_cmp_int(b, 0) == 0 || mbedtls_mpi_div_mpi(q, r, a, b) != 0)
        return operationFailed(L, "DIV");
    normalise(q);
    normalise(r);
    return 2;
}

int bnQuotient(lua_State* L) {
    // Cuts off a third argument so that bnDiv sees no raw flag; popping the remainder then leaves
    // the one value an operator yields.
    lua_settop(L, 2);
    bnDiv(L);
    lua_pop(L, 1);
    return 1;
}

int bnPowmod(lua_State* L) {
    const bool raw = rawFlag(L, 4);
    const mbedtls_mpi* base = operand(L, 1, raw);
    const mbedtls_mpi* exponent = operand(L, 2, raw);
    const mbedtls_mpi* modulus = operand(L, 3, raw);
    mbedtls_mpi* x = new_mpi(L);
    // mbed TLS refuses a negative exponent and a modulus that is even or not positive, which ends
    // in the POWMOD error.
    if (mbedtls_mpi_exp_mod(x, base, exponent, modulus, nullptr) != 0)
        return operationFailed(L, "POWMOD");
    normalise(x);
    return result(L, raw);
}

// Lua passes the operand of a unary minus twice, and the second one is ignored here. Zero times -1
// may come out negative, so the result is normalised as well.
int bnUnm(lua_State* L) {
    const mbedtls_mpi* a = operand(L, 1, false);
    mbedtls_mpi* minusOne = new_mpi(L);
    mbedtls_mpi* x = new_mpi(L);
    if (mbedtls_mpi_lset(minusOne, -1) != 0 || mbedtls_mpi_mul_mpi(x, a, minusOne) != 0)
        return operationFailed(L, "UNM");
    normalise(x);
    return 1;
}

// Holds turns the sign of the comparison into the answer, so one body serves three functions.
// Lua's == does not call __eq for a number against a text; bignum.eq converts the text and
// compares.
template <bool (*Holds)(int)>
int compare(lua_State* L) {
    const bool raw = rawFlag(L, 3);
    const mbedtls_mpi* a = operand(L, 1, raw);
    const mbedtls_mpi* b = operand(L, 2, raw);
    lua_pushboolean(L, Holds(mbedtls_mpi_cmp_mpi(a, b)));
    return 1;
}

bool isEqual(int c) {
    return c == 0;
}
bool isLess(int c) {
    return c < 0;
}
bool isLessOrEqual(int c) {
    return c <= 0;
}

template <bool Left>
int shift(lua_State* L) {
    const mbedtls_mpi* a = check_mpi(L, 1);
    const lua_Number count = luaL_optnumber(L, 2, 1);
    // Written as a negated test so that NaN fails it. The cast comes after the range tests, and
    // 1.5 is refused because it casts to 1.
    if (!(count >= 0 && count <= kMaxShift && count == lua_Number(size_t(count))))
        return luaL_argerror(L, 2, "shift count must be a whole number from 0 to 1048576");
    mbedtls_mpi* x = new_mpi(L);
    if (mbedtls_mpi_copy(x, a) != 0 ||
        (Left ? mbedtls_mpi_shift_l(x, size_t(count)) : mbedtls_mpi_shift_r(x, size_t(count))) != 0)
        return operationFailed(L, Left ? "LSHIFT" : "RSHIFT");
    // The right shift works on the magnitude: -5 by 1 gives -2, and -1 by 1 gives a zero whose
    // sign has to be cleared.
    normalise(x);
    return 1;
}

int bnRawMethod(lua_State*) {
    return 0;
}

int bnCollect(lua_State* L) {
    mbedtls_mpi_free(check_mpi(L, 1));
    return 0;
}

int randomSource(void*, unsigned char* out, size_t length) {
    nexa::lua::RandomBytes(out, length);
    return 0;
}

[[noreturn]] void generationFailed(lua_State* L, int code) {
    luaL_error(L, "Key pair generation failed: %d", code);
    __builtin_unreachable();
}

void check(lua_State* L, int code) {
    if (code != 0)
        generationFailed(L, code);
}

// Two primes whose product has exactly nBits bits: the dependency makes every k-bit prime at least
// 2^(k - 1/2), so a product of (nBits + 1) / 2 and nBits / 2 bits reaches 2^(nBits - 1).
int bnRsaGenKey(lua_State* L) {
    const lua_Integer nBits = luaL_optinteger(L, 1, 1024);
    const lua_Integer e = luaL_optinteger(L, 2, 65537);
    luaL_argcheck(L, nBits >= 128, 1, "Invalid nBits");
    // An even exponent shares the factor 2 with (P - 1)(Q - 1) and has no inverse.
    luaL_argcheck(L, e >= 3 && e % 2 == 1, 2, "Invalid exponent");
    if (nBits > MBEDTLS_MPI_MAX_BITS)
        generationFailed(L, MBEDTLS_ERR_MPI_BAD_INPUT_DATA);
    // The integers now take slots 1 to 12 in the order they are made. The first eight are
    // returned, so that order is the interface, and helpers must come after QP.
    lua_settop(L, 0);
    mbedtls_mpi* N = new_mpi(L);
    mbedtls_mpi* E = new_mpi(L);
    mbedtls_mpi* D = new_mpi(L);
    mbedtls_mpi* P = new_mpi(L);
    mbedtls_mpi* Q = new_mpi(L);
    mbedtls_mpi* DP = new_mpi(L);
    mbedtls_mpi* DQ = new_mpi(L);
    mbedtls_mpi* QP = new_mpi(L);
    mbedtls_mpi* P1 = new_mpi(L);
    mbedtls_mpi* Q1 = new_mpi(L);
    mbedtls_mpi* H = new_mpi(L);
    mbedtls_mpi* G = new_mpi(L);
    check(L, mbedtls_mpi_lset(E, mbedtls_mpi_sint(e)));
    bool found = false;
    for (int tries = 0; !found && tries < kKeyGenerationTries; ++tries) {
        // An odd size gives P the extra bit: 1025 is split into 513 and 512.
        check(L, mbedtls_mpi_gen_prime(P, size_t(nBits + 1) / 2, 0, randomSource, nullptr));
        check(L, mbedtls_mpi_gen_prime(Q, size_t(nBits) / 2, 0, randomSource, nullptr));
        // P is kept the larger prime, and equal primes are thrown away because N would be a
        // square.
        if (mbedtls_mpi_cmp_mpi(P, Q) < 0)
            mbedtls_mpi_swap(P, Q);
        if (mbedtls_mpi_cmp_mpi(P, Q) == 0)
            continue;
        check(L, mbedtls_mpi_mul_mpi(N, P, Q));
        if (mbedtls_mpi_bitlen(N) != size_t(nBits))
            continue;
        check(L, mbedtls_mpi_sub_int(P1, P, 1));
        check(L, mbedtls_mpi_sub_int(Q1, Q, 1));
        check(L, mbedtls_mpi_mul_mpi(H, P1, Q1));
        check(L, mbedtls_mpi_gcd(G, E, H));
        found = mbedtls_mpi_cmp_int(G, 1) == 0;
    }
    if (!found)
        generationFailed(L, MBEDTLS_ERR_MPI_NOT_ACCEPTABLE);
    // In small numbers: P 11, Q 5 and E 3 give H 40, D 27 (3 * 27 = 2 * 40 + 1), DP 27 mod 10 = 7,
    // DQ 27 mod 4 = 3 and QP 9 (5 * 9 = 4 * 11 + 1).
    check(L, mbedtls_mpi_inv_mod(D, E, H));
    check(L, mbedtls_mpi_mod_mpi(DP, D, P1));
    check(L, mbedtls_mpi_mod_mpi(DQ, D, Q1));
    check(L, mbedtls_mpi_inv_mod(QP, Q, P));
    lua_settop(L, 8);
    // Rounds up to whole bytes: 1024 bits give 128, 1025 give 129.
    lua_pushinteger(L, lua_Integer((mbedtls_mpi_bitlen(N) + 7) / 8));
    return 9;
}

const luaL_Reg kNumberMethods[] = {
    {"__gc", bnCollect},
    {"__tostring", bnToString},
    {"tostring", bnToString},
    {"raw", bnRawMethod},
    {"__add", bnAdd},
    {"__sub", bnSub},
    {"__mul", bnMul},
    {"__div", bnQuotient},
    {"powmod", bnPowmod},
    {"__unm", bnUnm},
    {"__eq", compare<isEqual>},
    {"__lt", compare<isLess>},
    {"__le", compare<isLessOrEqual>},
    {"rshift", shift<false>},
    {"lshift", shift<true>},
    {nullptr, nullptr},
};

const luaL_Reg kBignumFunctions[] = {
    {"create", bnCreate},
    {"sizeof", bnSizeof},
    {"tostring", bnToString},
    {"add", bnAdd},
    {"sub", bnSub},
    {"mul", bnMul},
    {"div", bnDiv},
    {"powmod", bnPowmod},
    {"unm", bnUnm},
    {"eq", compare<isEqual>},
    {"lt", compare<isLess>},
    {"le", compare<isLessOrEqual>},
    {"rsa_gen_key", bnRsaGenKey},
    {nullptr, nullptr},
};

}  // namespace

extern "C" {

mbedtls_mpi* new_mpi(lua_State* L) {
    auto* x =
        static_cast<mbedtls_mpi*>(nexa::lua::NewUserdata(L, sizeof(mbedtls_mpi), kNumberType));
    // The fields have to be set before another Lua call can start the collector, since bnCollect
    // would free whatever pointer they held.
    mbedtls_mpi_init(x);
    return x;
}

mbedtls_mpi* check_mpi(lua_State* L, int index) {
    if (void* x = nexa::lua::TestUserdata(L, index, kNumberType))
        return static_cast<mbedtls_mpi*>(x);
    luaL_argerror(L, index, "bad BIGNUMBER");
    return nullptr;
}

int luaopen_bignum(lua_State* L) {
    nexa::lua::RegisterType(L, kNumberType, kNumberMethods);
    luaL_register(L, "bignum", kBignumFunctions);
    return 1;
}

}  // extern "C"
