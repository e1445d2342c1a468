// The Lua interpreter raises errors with longjmp: no object with a destructor may be alive in
// these functions when a luaL_check* or luaL_error call can leave them.
#include "pkcs11/bindings/bin.h"

#include "pkcs11/bindings/lua_userdata.h"
#include "pkcs11/core/base64.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Gives Lua scripts 32-bit flag words and functions that unpack, pack, checksum, compare, reverse
// and Base64-code byte strings. A flag word is a userdata holding one uint32_t: check_flags finds
// it, and the operators put their result in a new word from new_flags, leaving the operands
// unchanged. The byte-string functions keep no state between calls and build longer output in a
// scratch userdata that the collector frees. luaopen_bin must run before new_flags, which looks up
// the metatable it registers.
constexpr char kFlagsType[] = "flags";

constexpr std::array<uint16_t, 256> makeCrcTable() {
    std::array<uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        // Starts with the byte in the upper half of the register. For i = 1 seven plain shifts
        // give 0x8000, the eighth shifts out a set bit and mixes in 0x1021, and the cast drops
        // what went above 16 bits, so entry 1 is 0x1021.
        unsigned crc = i << 8;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1;
        table[i] = uint16_t(crc);
    }
    return table;
}

constexpr auto kCrcTable = makeCrcTable();

// A Lua number as an unsigned 32-bit value: clamped to [0, 4294967295], fraction dropped.
uint32_t clampToWord(lua_Number n) {
    // The negated test sends NaN to 0 as well. Both bounds are handled before the cast, which is
    // undefined for a value outside the type.
    if (!(n > 0))
        return 0;
    if (n >= 4294967295.0)
        return 0xFFFFFFFFu;
    return uint32_t(n);
}

int flagsNew(lua_State* L) {
    uint32_t value;
    // Also true for a text that Lua can read as a number, so the parser below gets the other
    // texts.
    if (lua_isnumber(L, 1)) {
        value = clampToWord(lua_tonumber(L, 1));
    } else {
        size_t length;
        const char* text = luaL_checklstring(L, 1, &length);
        int base = 10;
        const char* digits = text;
        // With "0b101" the base is 2 and the digits start behind the prefix, which gives 5. Three
        // characters are the least that can hold a prefix and a digit.
        if (length >= 3 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
            base = 16;
            digits = text + 2;
        } else if (length >= 3 && text[0] == '0' && (text[1] == 'b' || text[1] == 'B')) {
            base = 2;
            digits = text + 2;
        }
        char* end = nullptr;
        errno = 0;
        const unsigned long parsed = std::strtoul(digits, &end, base);
        // strtoul stops at the first character that is no digit, a zero byte included, so anything
        // left over refuses the text.
        if (end != text + length)
            return luaL_argerror(L, 1, "bad string value");
        value = parsed > 0xFFFFFFFFul ? 0xFFFFFFFFu : uint32_t(parsed);
    }
    *new_flags(L) = value;
    return 1;
}

int flagsToString(lua_State* L) {
    const uint32_t value = *check_flags(L, 1);
    char text[32];
    snprintf(text, sizeof text, "flags(0x%08lX)", static_cast<unsigned long>(value));
    lua_pushstring(L, text);
    return 1;
}

uint32_t bitOr(uint32_t a, uint32_t b) {
    return a | b;
}
uint32_t bitAnd(uint32_t a, uint32_t b) {
    return a & b;
}
// Clears bits instead of subtracting: 6 - 2 is 4, and 4 - 2 stays 4.
uint32_t bitAndNot(uint32_t a, uint32_t b) {
    return a & ~b;
}
uint32_t bitXor(uint32_t a, uint32_t b) {
    return a ^ b;
}

// The binary operators: both operands must be flag words; the result is a new one.
template <uint32_t (*Op)(uint32_t, uint32_t)>
int flagsOperator(lua_State* L) {
    const uint32_t a = *check_flags(L, 1), b = *check_flags(L, 2);
    *new_flags(L) = Op(a, b);
    return 1;
}

int flagsNot(lua_State* L) {
    const uint32_t a = *check_flags(L, 1);
    *new_flags(L) = ~a;
    return 1;
}

int flagsEqual(lua_State* L) {
    const uint32_t a = *check_flags(L, 1), b = *check_flags(L, 2);
    lua_pushboolean(L, a == b);
    return 1;
}

// Text keys are properties (a number key counts as text); a flag-word key is a subset test.
int flagsIndex(lua_State* L) {
    const uint32_t value = *check_flags(L, 1);
    const int keyType = lua_type(L, 2);
    if (keyType == LUA_TSTRING || keyType == LUA_TNUMBER) {
        const char* key = lua_tostring(L, 2);
        if (std::strcmp(key, "asbool") == 0) {
            lua_pushboolean(L, value != 0);
        } else if (std::strcmp(key, "asnumber") == 0) {
            lua_pushnumber(L, lua_Number(value));
        } else if (std::strcmp(key, "ashex") == 0) {
            char text[16];
            snprintf(text, sizeof text, "%08lX", static_cast<unsigned long>(value));
            lua_pushstring(L, text);
        } else {
            return luaL_argerror(L, 2, "bad property!");
        }
        return 1;
    }
    const uint32_t subset = *check_flags(L, 2);
    // For the value 7 the subset 5 holds, as 7 & 5 is 5; for 6 it does not, as 6 & 5 is 4. An
    // empty subset holds for any word.
    lua_pushboolean(L, (value & subset) == subset);
    return 1;
}

int binUnpack(lua_State* L) {
    const int argumentCount = lua_gettop(L);
    size_t formatLength, dataLength;
    const char* format = luaL_checklstring(L, 1, &formatLength);
    const unsigned char* data =
        reinterpret_cast<const unsigned char*>(luaL_checklstring(L, 2, &dataLength));
    bool bigEndian = true;
    // A number is truncated first, so 0.5 selects little-endian just as 0 does. A third argument
    // of another type leaves the big-endian default.
    if (argumentCount == 3) {
        if (lua_type(L, 3) == LUA_TBOOLEAN)
            bigEndian = lua_toboolean(L, 3) != 0;
        else if (lua_type(L, 3) == LUA_TNUMBER)
            bigEndian = std::trunc(lua_tonumber(L, 3)) != 0;
    }
    size_t at = 0;
    int results = 0;
    // Takes the format in pairs of % and a letter. The continue after %> or %< goes on to the next
    // pair without reading data.
    for (size_t i = 0; i < formatLength; i += 2) {
        if (format[i] != '%')
            return luaL_error(L, "invalid option to `unpack' %c", format[i]);
        const char option = i + 1 < formatLength ? format[i + 1] : '\0';
        size_t size;
        switch (option) {
        case '>':
            bigEndian = true;
            continue;
        case '<':
            bigEndian = false;
            continue;
        case 'd':
            size = 8;
            break;
        case 'f':
        case 'l':
        case 'L':
            size = 4;
            break;
        case 'h':
        case 'H':
            size = 2;
            break;
        case 'b':
        case 'B':
            size = 1;
            break;
        default:
            return luaL_error(L, "invalid option to `unpack' %c", option);
        }
        // at does not exceed dataLength, so the subtraction cannot wrap.
        if (dataLength - at < size)
            return luaL_error(L, "buffer too short to `unpack'");
        uint64_t raw = 0;
        // The bytes 12 34 become 0x1234 when big-endian and 0x3412 when little-endian. From here
        // on the value is a host integer, so the decoding below need not know the order.
        for (size_t j = 0; j < size; ++j)
            raw |= uint64_t(data[at + j]) << (8 * (bigEndian ? size - 1 - j : j));
        at += size;
        lua_Number value;
        switch (option) {
        case 'd': {
            double d;
            std::memcpy(&d, &raw, sizeof d);
            value = d;
            break;
        }
        case 'f': {
            const uint32_t bits = uint32_t(raw);
            float f;
            std::memcpy(&f, &bits, sizeof f);
            value = f;
            break;
        }
        case 'l':
            value = int32_t(uint32_t(raw));
            break;
        case 'L':
            value = uint32_t(raw);
            break;
        case 'h':
            // The signed type gives the sign: FF FF is -1 with h and 65535 with H.
            value = int16_t(uint16_t(raw));
            break;
        case 'H':
            value = uint16_t(raw);
            break;
        case 'b':
            value = int8_t(uint8_t(raw));
            break;
        default:
            value = uint8_t(raw);
            break;
        }
        // Lua guarantees a C function 20 free slots, and a long format can yield more results than
        // that.
        luaL_checkstack(L, 1, "too many results to unpack");
        lua_pushnumber(L, value);
        ++results;
    }
    return results;
}

// Writes the low byte first: 0x1234 with size 2 gives 34 12. A size above 4 counts as 4, and size
// 0 gives an empty text.
int binToBin(lua_State* L) {
    const uint32_t value = clampToWord(lua_tonumber(L, 1));
    uint32_t size = clampToWord(luaL_optnumber(L, 2, 4));
    if (size > 4)
        size = 4;
    char bytes[4];
    for (uint32_t i = 0; i < size; ++i)
        bytes[i] = char((value >> (8 * i)) & 0xff);
    lua_pushlstring(L, bytes, size);
    return 1;
}

int binCrc16(lua_State* L) {
    size_t length;
    const char* data = luaL_checklstring(L, 1, &length);
    const uint16_t crc = Crc16(data, length);
    if (lua_toboolean(L, 2)) {
        const char bytes[2] = {char(crc >> 8), char(crc & 0xff)};
        lua_pushlstring(L, bytes, 2);
    } else {
        lua_pushnumber(L, crc);
    }
    return 1;
}

int binMaskCompare(lua_State* L) {
    size_t la, lb, lm;
    const char* a = luaL_checklstring(L, 1, &la);
    const char* b = luaL_checklstring(L, 2, &lb);
    const char* mask = luaL_checklstring(L, 3, &lm);
    bool equal = la == lb && lb == lm;
    // Bits that are 0 in the mask are ignored: 3F and 3B are equal under F0, as their difference
    // 04 lies outside it. The loop ends at the first byte that differs.
    for (size_t i = 0; equal && i < la; ++i)
        equal = ((a[i] ^ b[i]) & mask[i]) == 0;
    lua_pushboolean(L, equal);
    return 1;
}

int binStrReverse(lua_State* L) {
    size_t length;
    const char* text = luaL_checklstring(L, 1, &length);
    // The scratch space is a userdata, so it is freed even if making the string raises an error;
    // an empty text still asks for one byte.
    char* reversed = static_cast<char*>(lua_newuserdata(L, length ? length : 1));
    for (size_t i = 0; i < length; ++i)
        reversed[i] = text[length - 1 - i];
    lua_pushlstring(L, reversed, length);
    return 1;
}

int binB64Decode(lua_State* L) {
    size_t length;
    const char* text = luaL_checklstring(L, 1, &length);
    // The decoder also stores the bits of an unfinished byte after the complete ones.
    char* out = static_cast<char*>(lua_newuserdata(L, length * 3 / 4 + 1));
    base64_decodestate state;
    base64_init_decodestate(&state);
    const size_t count = base64_decode_block(text, length, out, &state);
    lua_pushlstring(L, out, count);
    return 1;
}

int binB64Encode(lua_State* L) {
    size_t length;
    const char* data = luaL_checklstring(L, 1, &length);
    // Four characters for each group of three bytes begun, and one spare: 4 bytes need 2 * 4 + 1 =
    // 9.
    char* out = static_cast<char*>(lua_newuserdata(L, (length + 2) / 3 * 4 + 1));
    base64_encodestate state;
    base64_init_encodestate(&state);
    size_t count = base64_encode_block(data, length, out, &state, 0);
    // Writes what the first call still holds in state, directly behind its output, so the order of
    // the two calls is fixed.
    count += base64_encode_blockend(out + count, &state, 0);
    lua_pushlstring(L, out, count);
    return 1;
}

// The operators are set operations: + joins, * intersects, - removes, ^ keeps the bits that one
// operand alone has, and unary minus inverts.
const luaL_Reg kFlagsMethods[] = {
    {"__tostring", flagsToString},
    {"__add", flagsOperator<bitOr>},
    {"__mul", flagsOperator<bitAnd>},
    {"__sub", flagsOperator<bitAndNot>},
    {"__pow", flagsOperator<bitXor>},
    {"__unm", flagsNot},
    {"__eq", flagsEqual},
    {"__index", flagsIndex},
    {nullptr, nullptr},
};

const luaL_Reg kBinFunctions[] = {
    {"flags", flagsNew},      {"unpack", binUnpack},    {"mask_compare", binMaskCompare},
    {"tobin", binToBin},      {"crc16", binCrc16},      {"str_reverse", binStrReverse},
    {"b64dec", binB64Decode}, {"b64enc", binB64Encode}, {nullptr, nullptr},
};

}  // namespace

extern "C" {

uint32_t* new_flags(lua_State* L) {
    uint32_t* word = static_cast<uint32_t*>(lua_newuserdata(L, sizeof(uint32_t)));
    *word = 0;
    luaL_getmetatable(L, kFlagsType);
    // Setting nil as the metatable would leave a userdata without a type, so the missing
    // registration is reported here.
    if (lua_isnil(L, -1))
        luaL_error(L, "the library bin must be opened before flag words are made");
    lua_setmetatable(L, -2);
    return word;
}

uint32_t* check_flags(lua_State* L, int index) {
    if (void* word = nexa::lua::TestUserdata(L, index, kFlagsType))
        return static_cast<uint32_t*>(word);
    luaL_argerror(L, index, "bad flags");
    return nullptr;
}

uint16_t Crc16(const void* data, size_t length) {
    uint16_t crc = 0xFFFF;
    if (!data)
        return crc;
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    // The index joins the top byte of the register with the next data byte. For the single byte FE
    // it is FF ^ FE = 1, entry 1 is 0x1021, and 0xFF00 ^ 0x1021 gives 0xEF21.
    for (size_t i = 0; i < length; ++i)
        crc = uint16_t(kCrcTable[((crc >> 8) ^ bytes[i]) & 0xFF] ^ (crc << 8));
    return crc;
}

int luaopen_bin(lua_State* L) {
    nexa::lua::RegisterType(L, kFlagsType, kFlagsMethods);
    luaL_register(L, "bin", kBinFunctions);
    return 1;
}

}  // extern "C"
