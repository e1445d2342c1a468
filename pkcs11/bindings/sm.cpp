// The Lua interpreter raises errors with longjmp: no object with a destructor may be alive in
// these functions when a luaL_check* or luaL_error call can leave them. Keys and plain texts made
// here live in scratch holders, which the collector wipes should an error come first.
#include "pkcs11/bindings/sm.h"

#include "pkcs11/bindings/lua_userdata.h"
#include "pkcs11/bindings/random_source.h"
#include "pkcs11/core/module_conf.h"
#include "pkcs11/core/secure_messaging.h"

#include <array>
#include <cstdint>
#include <string_view>

namespace {

using nexa::lua::NewScratch;
using nexa::lua::ReleaseScratch;
using nexa::lua::Scratch;
using Key = std::array<unsigned char, 24>;

// The built-in keys are kept as two arrays whose XOR is the key, so that no key stands in the
// module's file as it is. The hex texts of the build only feed these constant expressions.
constexpr int hexValue(char c) {
    // Upper and lower case give the same digit: 'c' is 'c' - 'a' + 10 = 12, and 'C' is 12 too.
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c - 'A' + 10;
}

// Reads 48 digits, the high half of a byte first: "3A" becomes 3 * 16 + 10 = 58. Characters after
// the 48th are not looked at.
constexpr Key parseKey(std::string_view hex) {
    Key key{};
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = (unsigned char)(hexValue(hex[2 * i]) * 16 + hexValue(hex[2 * i + 1]));
    return key;
}

// One step of SplitMix64. The arithmetic is unsigned, so overflow wraps modulo 2^64, and the
// addition at the start keeps a zero input from giving zero.
constexpr uint64_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Folds the characters in one after another, so their order counts too. The cast keeps a character
// above 127 from being sign-extended where char is signed, which would change the seed.
constexpr uint64_t seedOf(std::string_view text, uint64_t seed) {
    for (char c : text)
        seed = mix(seed ^ (unsigned char)c);
    return seed;
}

// The innermost call runs first, so the text of key 21 goes in first and that of the default key
// last. A change to one text thus changes the masks of all four keys, while the same texts give
// the same arrays in a later build.
constexpr uint64_t kSeed =
    seedOf(NEXA_SM_KEY, seedOf(NEXA_SM_KEY10, seedOf(NEXA_SM_KEY20, seedOf(NEXA_SM_KEY21, 1))));

// A byte is the top eight bits of the generator's next state. Without feeding the state back, all
// 24 bytes would be equal.
constexpr Key maskOf(uint64_t seed) {
    Key mask{};
    for (size_t i = 0; i < mask.size(); ++i) {
        seed = mix(seed);
        mask[i] = (unsigned char)(seed >> 56);
    }
    return mask;
}

// XOR undoes itself, which is what smAskKeys relies on: 0x5A ^ 0x3C = 0x66 is stored, and 0x66 ^
// 0x3C gives 0x5A again.
constexpr Key xorOf(const Key& a, const Key& b) {
    Key out{};
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = a[i] ^ b[i];
    return out;
}

// The small number mixed into kSeed gives the masks different starting states. A rest is of use
// only with the mask it was made from, so the two must be changed together.
constexpr Key kDefaultMask = maskOf(kSeed ^ 1);
constexpr Key kDefaultRest = xorOf(parseKey(NEXA_SM_KEY), kDefaultMask);
constexpr Key kKey10Mask = maskOf(kSeed ^ 2);
constexpr Key kKey10Rest = xorOf(parseKey(NEXA_SM_KEY10), kKey10Mask);
// The keys of ids 20 and 21 share one array.
constexpr Key kSharedMask = maskOf(kSeed ^ 3);
constexpr Key kKey20Rest = xorOf(parseKey(NEXA_SM_KEY20), kSharedMask);
constexpr Key kKey21Rest = xorOf(parseKey(NEXA_SM_KEY21), kSharedMask);

// The pointers refer to constants of static storage, so an entry owns nothing and can be returned
// by value.
struct KeyEntry {
    const char* setting;
    const Key* mask;
    const Key* rest;
};

// An id other than 10, 20 and 21 is no error: it gets the default key, as does the 0 that
// smAskKeys puts in for an absent argument.
KeyEntry keyEntry(lua_Integer id) {
    switch (id) {
    case 10:
        return {"smkey10", &kKey10Mask, &kKey10Rest};
    case 20:
        return {"smkey20", &kSharedMask, &kKey20Rest};
    case 21:
        return {"smkey21", &kSharedMask, &kKey21Rest};
    default:
        return {"smkey", &kDefaultMask, &kDefaultRest};
    }
}

const unsigned char* bytes(const char* text) {
    return reinterpret_cast<const unsigned char*>(text);
}

// The length counts raw bytes, so a key written as 48 hex digits is refused. luaL_error does not
// return, hence the pointer handed back has 24 readable bytes. They belong to the Lua string and
// stay valid while it is on the stack.
const char* checkKey(lua_State* L, int index) {
    size_t length;
    const char* key = luaL_checklstring(L, index, &length);
    if (length != 24)
        luaL_error(L, "des3 key MUST be 24 bytes!");
    return key;
}

// Pushes a result the codec made; the holder frees it, wiped, also when the push fails.
void pushOwned(lua_State* L, Scratch* holder, unsigned char* data, size_t length) {
    // The holder must own the buffer before the push, because lua_pushlstring allocates and may
    // leave this function with a memory error.
    holder->data = data;
    holder->size = length;
    lua_pushlstring(L, reinterpret_cast<const char*>(data), length);
    ReleaseScratch(holder);
}

int smDes3Mac(lua_State* L) {
    const char* key = checkKey(L, 1);
    size_t length;
    const char* data = luaL_checklstring(L, 2, &length);
    unsigned char mac[8];
    if (!MAC3_ISO9797_mac_padded(bytes(key), bytes(data), length, mac))
        return luaL_error(L, "unable to MAC!");
    lua_pushlstring(L, reinterpret_cast<const char*>(mac), sizeof mac);
    return 1;
}

int smDes3Enc(lua_State* L) {
    const char* key = checkKey(L, 1);
    size_t length;
    const char* data = luaL_checklstring(L, 2, &length);
    // Made before the codec runs: creating the holder can raise a Lua error, and a buffer the
    // codec had already returned would then be lost.
    Scratch* holder = NewScratch(L);
    // length goes in as the size of the data and comes back as the size of the result.
    unsigned char* cipher = ISO9797_enc_padded_TripleDes(bytes(key), bytes(data), &length);
    if (!cipher)
        return luaL_error(L, "unable to encrypt!");
    pushOwned(L, holder, cipher, length);
    return 1;
}

int smDes3Dec(lua_State* L) {
    const char* key = checkKey(L, 1);
    size_t length;
    const char* data = luaL_checklstring(L, 2, &length);
    // 3DES works on blocks of 8 bytes: 16 passes, 20 is refused. A length of 0 passes as well and
    // is left to the codec.
    if (length % 8 != 0)
        return luaL_error(L, "cipher text len must be multiple of 8");
    Scratch* holder = NewScratch(L);
    unsigned char* plain = ISO9797_dec_padded_TripleDes(bytes(key), bytes(data), &length);
    if (!plain)
        return luaL_error(L, "unable to decrypt!");
    pushOwned(L, holder, plain, length);
    return 1;
}

// Checks the argument at index is a text of exactly length bytes.
const unsigned char* checkSized(lua_State* L, int index, size_t length) {
    size_t actual;
    const char* text = luaL_checklstring(L, index, &actual);
    if (actual != length)
        luaL_error(L, "invalid length in a parameter");
    return bytes(text);
}

// The MAC key at index, or the encryption key when it is nil or absent.
const unsigned char* macKeyAt(lua_State* L, int index, const unsigned char* encKey) {
    return lua_isnoneornil(L, index) ? encKey : checkSized(L, index, 24);
}

int smEncode(lua_State* L) {
    size_t length;
    const unsigned char* apdu = bytes(luaL_checklstring(L, 1, &length));
    // The codec gets the apdu pointer without a length, so the four header bytes have to be
    // checked here.
    if (length < 4)
        return luaL_error(L, "ERROR: APDU len must be >= 4, got %d", int(length));
    const unsigned char* nonce = checkSized(L, 2, 8);
    const unsigned char* encKey = checkSized(L, 3, 24);
    const unsigned char* macKey = macKeyAt(L, 4, encKey);

    const unsigned char* data = nullptr;
    size_t dataLength = 0;
    unsigned le = 0;
    // The total length tells the form of the command. Four bytes are a bare header; 00 B0 00 00 10
    // has five, so its last byte is Le = 16; with more, the fifth byte is the data length.
    if (length == 5) {
        le = apdu[4];
    } else if (length > 5) {
        dataLength = apdu[4];
        if (length < 5 + dataLength)
            return luaL_error(L, "invalid APDU specified");
        data = apdu + 5;
        // For data length 2, 7 bytes in all mean no Le, and 8 mean that the last byte is Le.
        if (length == dataLength + 6)
            le = apdu[length - 1];
    }
    Scratch* holder = NewScratch(L);
    size_t outLength = 0;
    unsigned char* wrapped =
        securemessaging_encode(macKey, encKey, nonce, apdu, data, dataLength, le, &outLength);
    if (!wrapped)
        return luaL_error(L, "invalid APDU specified");
    pushOwned(L, holder, wrapped, outLength);
    return 1;
}

// Returns three values on both paths: data, true and the MAC verdict, or the untouched response,
// false and false. A failed MAC raises no error, so the Lua caller must look at the third value.
int smDecode(lua_State* L) {
    size_t length, apduLength;
    const unsigned char* response = bytes(luaL_checklstring(L, 1, &length));
    const unsigned char* apdu = bytes(luaL_checklstring(L, 2, &apduLength));
    const unsigned char* nonce = checkSized(L, 3, 8);
    const unsigned char* encKey = checkSized(L, 4, 24);
    const unsigned char* macKey = macKeyAt(L, 5, encKey);
    if (apduLength < 4)
        return luaL_error(L, "invalid length in a parameter");
    Scratch* holder = NewScratch(L);
    size_t outLength = 0;
    int macOk = 0;
    unsigned char* data = securemessaging_decode(macKey, encKey, nonce, apdu, response, length,
                                                 &outLength, &macOk, nullptr);
    if (!data) {
        lua_pushvalue(L, 1);
        lua_pushboolean(L, 0);
        lua_pushboolean(L, 0);
        return 3;
    }
    pushOwned(L, holder, data, outLength);
    lua_pushboolean(L, 1);
    lua_pushboolean(L, macOk);
    return 3;
}

int smGenRandom(lua_State* L) {
    const lua_Integer count = luaL_optinteger(L, 1, 1);
    // A zero or negative count gives an empty string, not an error.
    const size_t length = count > 0 ? size_t(count) : 0;
    auto* out = static_cast<unsigned char*>(lua_newuserdata(L, length ? length : 1));
    nexa::lua::RandomBytesBelow255(out, length);
    lua_pushlstring(L, reinterpret_cast<const char*>(out), length);
    return 1;
}

// The key of the configuration file when it holds a well-formed one, else the built-in pair's.
int smAskKeys(lua_State* L) {
    const KeyEntry entry = keyEntry(luaL_optinteger(L, 1, 0));
    Scratch* holder = NewScratch(L);
    unsigned char* key = nexa::lua::ScratchAlloc(L, holder, 24);
    // When the setting cannot be used, all 24 bytes are written here, so nothing of a partial read
    // can remain in the key.
    if (!nexa::ReadHexSetting(entry.setting, key, 24))
        for (size_t i = 0; i < 24; ++i)
            key[i] = (*entry.mask)[i] ^ (*entry.rest)[i];
    lua_pushlstring(L, reinterpret_cast<const char*>(key), 24);
    ReleaseScratch(holder);
    return 1;
}

const luaL_Reg kSmFunctions[] = {
    {"des3_mac", smDes3Mac},    {"des3_enc", smDes3Enc}, {"des3_dec", smDes3Dec},
    {"sm_encode", smEncode},    {"sm_decode", smDecode}, {"gen_random", smGenRandom},
    {"sm_ask_keys", smAskKeys}, {nullptr, nullptr},
};

}  // namespace

extern "C" int luaopen_sm(lua_State* L) {
    // luaL_register leaves the library table on the stack, and that is the one value returned.
    luaL_register(L, "sm", kSmFunctions);
    return 1;
}
