// Secure messaging of 200-byte command APDUs: sm.sm_encode + sm.sm_decode from a Lua loop, beside
// the same wrapping and unwrapping written over OpenSSL's EVP des-ede3-cbc and des-cbc (the retail
// MAC), in alternating rounds of the same run. Both sides' outputs are compared first.
#include "pkcs11/bindings/sm.h"
#include "pkcs11/core/secure_messaging.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;
// Pairs per side in one round. The Lua loop and the EVP loop both run this many, so their rates
// compare directly.
constexpr int kPairs = 4000;

// Owns one cipher context and frees it at scope exit. evp() makes a new one per call, so its
// allocation is part of the timed EVP side.
struct CipherCtx {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx{EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free};
};

// One pass of cipher from a zero IV. Padding is off, so in must be a multiple of 8 bytes and the
// output has the same length. The cipher reads as much of key as it needs: 24 bytes for des-ede3,
// 8 for single DES, which lets retailMac pass key + 8 and key + 16.
Bytes evp(const EVP_CIPHER* cipher, const unsigned char* key, const Bytes& in, bool encrypt) {
    CipherCtx c;
    const unsigned char iv[8] = {};
    Bytes out(in.size() + 8);
    int n = 0, m = 0;
    EVP_CipherInit_ex(c.ctx.get(), cipher, nullptr, key, iv, encrypt);
    EVP_CIPHER_CTX_set_padding(c.ctx.get(), 0);
    EVP_CipherUpdate(c.ctx.get(), out.data(), &n, in.data(), int(in.size()));
    EVP_CipherFinal_ex(c.ctx.get(), out.data() + n, &m);
    out.resize(size_t(n + m));
    return out;
}

// Retail MAC: DES-CBC with K1 over the zero-padded data, then D(K2), E(K3) of the last block.
Bytes retailMac(const unsigned char* key, Bytes data) {
    // Rounds up to whole blocks, adding nothing to data that already fits: 219 bytes become 224,
    // 16 stay 16. The data must not be empty, as the last block is taken from the end of the
    // chain; headerBlock always supplies 16 bytes.
    data.resize((data.size() + 7) / 8 * 8, 0);
    Bytes chain = evp(EVP_des_cbc(), key, data, true);
    Bytes last(chain.end() - 8, chain.end());
    last = evp(EVP_des_ecb(), key + 8, last, false);
    return evp(EVP_des_ecb(), key + 16, last, true);
}

// The first 16 MAC bytes, shared by both directions: nonce, masked class byte, INS, P1, P2 and
// four zeros to fill the second block. Class 0x00 becomes 0x0C.
Bytes headerBlock(const unsigned char* nonce, const Bytes& apdu) {
    Bytes block(nonce, nonce + 8);
    block.push_back((apdu[0] & 0xF0) | 0x0C);
    block.insert(block.end(), apdu.begin() + 1, apdu.begin() + 4);
    block.insert(block.end(), 4, 0);
    return block;
}

Bytes evpEncode(const unsigned char* key, const unsigned char* nonce, const Bytes& apdu) {
    Bytes padded(apdu.begin() + 5, apdu.begin() + 5 + apdu[4]);
    // The 0x80 mark is added even when the data fills its last block, so that evpDecode can find
    // the end: 195 bytes grow to 196, then to 200 with zeros.
    padded.push_back(0x80);
    padded.resize((padded.size() + 7) / 8 * 8, 0);
    const Bytes cipher = evp(EVP_des_ede3_cbc(), key, padded, true);
    Bytes do87 = {0x87, static_cast<unsigned char>(cipher.size() + 1), 0x01};
    do87.insert(do87.end(), cipher.begin(), cipher.end());
    Bytes macInput = headerBlock(nonce, apdu);
    macInput.insert(macInput.end(), do87.begin(), do87.end());
    const Bytes mac = retailMac(key, macInput);
    // The length byte counts DO 87 plus the 10 bytes of DO 8E (tag, length, 8 MAC bytes): 203 + 10
    // = 213 for the benchmark's APDU, 219 bytes in all with header and Le.
    Bytes out = {static_cast<unsigned char>((apdu[0] & 0xF0) | 0x0C), apdu[1], apdu[2], apdu[3],
                 static_cast<unsigned char>(do87.size() + 10)};
    out.insert(out.end(), do87.begin(), do87.end());
    out.push_back(0x8E);
    out.push_back(0x08);
    out.insert(out.end(), mac.begin(), mac.end());
    out.push_back(0x00);
    return out;
}

// The response's DO 87 at its start and DO 8E after it: the plain data when the MAC holds.
Bytes evpDecode(const unsigned char* key, const unsigned char* nonce, const Bytes& apdu,
                const Bytes& response) {
    // Tag and length bytes plus the value: 2 + 201 = 203 here. The MAC value then starts at 205,
    // past the two bytes 8E 08.
    const size_t objectLength = 2 + response[1];
    Bytes macInput = headerBlock(nonce, apdu);
    macInput.insert(macInput.end(), response.begin(), response.begin() + objectLength);
    const Bytes mac = retailMac(key, macInput);
    if (!std::equal(mac.begin(), mac.end(), response.begin() + objectLength + 2))
        return {};
    Bytes plain = evp(EVP_des_ede3_cbc(), key,
                      Bytes(response.begin() + 3, response.begin() + objectLength), false);
    // Drops the filler back to the last 0x80, then the mark itself: 200 bytes become 195.
    while (!plain.empty() && plain.back() != 0x80)
        plain.pop_back();
    if (!plain.empty())
        plain.pop_back();
    return plain;
}

std::string text(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

// Takes a copy, so sorting leaves the caller's order alone. v must not be empty; of 31 rounds it
// picks the sixteenth value.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    // In OpenSSL 3 single DES lives in the legacy provider. Loading a provider explicitly stops
    // the default one from loading by itself, so it is loaded here too, for des-ede3-cbc.
    OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER_load(nullptr, "default");
    // The fixed seed gives the same key, nonce and data in every run.
    std::mt19937_64 rng(7);
    auto random = [&rng](size_t n) {
        Bytes b(n);
        for (auto& x : b)
            x = static_cast<unsigned char>(rng());
        return b;
    };
    const Bytes key = random(24), nonce = random(8);
    Bytes apdu = {0x00, 0xD6, 0x00, 0x00, 195};
    const Bytes data = random(195);
    apdu.insert(apdu.end(), data.begin(), data.end());

    // The card's answer: the data back under secure messaging, made by the EVP side.
    Bytes response = evpEncode(key.data(), nonce.data(), apdu);
    // Without its 5-byte header the command reads as a response: DO 87, then DO 8E. The trailing
    // Le becomes 0x90 and 0x00 follows, forming the status word. The MAC still holds, since it
    // covers only the header block and DO 87.
    response.erase(response.begin(), response.begin() + 5);
    response.back() = 0x90;
    response.push_back(0x00);

    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    lua_pushcfunction(L, luaopen_sm);
    lua_call(L, 0, 0);
    auto setGlobal = [L](const char* name, const Bytes& b) {
        lua_pushlstring(L, reinterpret_cast<const char*>(b.data()), b.size());
        lua_setglobal(L, name);
    };
    setGlobal("apdu", apdu);
    setGlobal("nonce", nonce);
    setGlobal("key", key);
    setGlobal("response", response);
    lua_pushinteger(L, kPairs);
    lua_setglobal(L, "pairs_count");

    // Outputs compared before anything is timed.
    if (luaL_dostring(L,
                      "local d, p, m = sm.sm_decode(response, apdu, nonce, key) "
                      "return sm.sm_encode(apdu, nonce, key), d, p and m") != 0 ||
        !lua_toboolean(L, -1)) {
        std::fprintf(stderr, "our side failed: %s\n", lua_tostring(L, -1));
        return 1;
    }
    // The chunk's three results lie at -3, -2 and -1. They are copied out with their lengths, as
    // they may hold zero bytes, before the stack is cleared and Lua may collect them.
    const std::string ourEncoded(lua_tostring(L, -3), lua_objlen(L, -3));
    const std::string ourDecoded(lua_tostring(L, -2), lua_objlen(L, -2));
    lua_settop(L, 0);
    if (ourEncoded != text(evpEncode(key.data(), nonce.data(), apdu)) || ourDecoded != text(data) ||
        text(evpDecode(key.data(), nonce.data(), apdu, response)) != text(data)) {
        std::fprintf(stderr, "results differ\n");
        return 1;
    }

    const char* loop =
        "for i = 1, pairs_count do "
        "local w = sm.sm_encode(apdu, nonce, key) "
        "local d = sm.sm_decode(response, apdu, nonce, key) end";
    std::vector<double> ours, theirs;
    for (int round = 0; round < 31; ++round) {
        auto start = Clock::now();
        if (luaL_dostring(L, loop) != 0)
            return 1;
        ours.push_back(kPairs / std::chrono::duration<double>(Clock::now() - start).count());

        start = Clock::now();
        // Each pair must add 219 + 195 = 414 bytes. A failed MAC check returns an empty result, so
        // the total falls short and the run ends with 1.
        size_t sink = 0;
        for (int i = 0; i < kPairs; ++i) {
            sink += evpEncode(key.data(), nonce.data(), apdu).size();
            sink += evpDecode(key.data(), nonce.data(), apdu, response).size();
        }
        theirs.push_back(kPairs / std::chrono::duration<double>(Clock::now() - start).count());
        if (sink != size_t(kPairs) * (ourEncoded.size() + data.size()))
            return 1;
    }
    lua_close(L);
    auto range = [](const std::vector<double>& v) {
        return std::make_pair(*std::min_element(v.begin(), v.end()),
                              *std::max_element(v.begin(), v.end()));
    };
    const auto [ourLow, ourHigh] = range(ours);
    const auto [theirLow, theirHigh] = range(theirs);
    std::printf("sm_encode+sm_decode (Lua):  %8.0f pairs/s (%.0f-%.0f)\n", median(ours), ourLow,
                ourHigh);
    std::printf("same over EVP:              %8.0f pairs/s (%.0f-%.0f)\n", median(theirs), theirLow,
                theirHigh);
    // A ratio of rates, not times: above 1 means the Lua side handles more pairs per second.
    std::printf("ours / OpenSSL:             %8.2fx\n", median(ours) / median(theirs));
    return 0;
}
