/*
 * Checks the DES and triple-DES block functions in three ways: against fixed answers, against
 * openssl on the same keys and blocks, and against each other where two keyings must agree. Keys
 * and blocks travel as raw bytes in std::string; hex serves the tables, openssl's key argument and
 * readable failures. A context has to be keyed before it goes to an encrypt or decrypt call, and
 * contexts are locals, so no key carries over between tests. The helpers work one 8-byte block at
 * a time without chaining, which the last test leaves to peerkit::chainBlocks.
 */
#include "pkcs11/core/des.h"
#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using peerkit::fromHex;
using peerkit::hex;

const unsigned char* bytes(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// Sets up the key again on each call, so calls are independent of each other. The block functions
// get bare pointers without a length: key and block must each hold at least 8 bytes.
std::string desEncrypt(const std::string& key, const std::string& block) {
    des_context ctx;
    des_set_key(&ctx, bytes(key));
    unsigned char out[8];
    des_encrypt(&ctx, bytes(block), out);
    return std::string(reinterpret_cast<char*>(out), 8);
}

// ECB over whole blocks: data.size() must be a multiple of 8, or the last step would read and
// write past the end. The output is sized up front because the block functions write straight into
// it.
std::string des3Crypt(const des3_context& ctx, const std::string& data, bool encrypt) {
    std::string out(data.size(), '\0');
    for (size_t i = 0; i < data.size(); i += 8) {
        auto* o = reinterpret_cast<unsigned char*>(out.data() + i);
        if (encrypt)
            des3_encrypt(&ctx, bytes(data) + i, o);
        else
            des3_decrypt(&ctx, bytes(data) + i, o);
    }
    return out;
}

// The callers compare the whole output with as many bytes as they sent in, so a padding block
// added by openssl would show as a mismatch.
std::string opensslEcb(const std::string& cipher, const std::string& keyHex,
                       const std::string& data) {
    const peerkit::Bytes out =
        peerkit::opensslEnc({"-" + cipher, "-K", keyHex}, peerkit::bytesOf(data));
    return std::string(out.begin(), out.end());
}

// Known answers of NIST SP 800-20 (TDEA with K1 = K2 = K3, that is single DES): variable
// plaintext, variable key, permutation operation and substitution table tests.
struct KnownAnswer {
    const char *key, *plain, *cipher;
};
const KnownAnswer kSp80020[] = {
    {"0101010101010101", "8000000000000000", "95F8A5E5DD31D900"},
    {"0101010101010101", "4000000000000000", "DD7F121CA5015619"},
    {"0101010101010101", "2000000000000000", "2E8653104F3834EA"},
    {"0101010101010101", "1000000000000000", "4BD388FF6CD81D4F"},
    {"0101010101010101", "0000000000000001", "166B40B44ABA4BD6"},
    {"8001010101010101", "0000000000000000", "95A8D72813DAA94D"},
    {"4001010101010101", "0000000000000000", "0EEC1487DD8C26D5"},
    {"2001010101010101", "0000000000000000", "7AD16FFB79C45926"},
    {"1046913489980131", "0000000000000000", "88D55E54F54C97B4"},
    {"1007103489988020", "0000000000000000", "0C0CC00C83EA48FD"},
    {"10071034C8980120", "0000000000000000", "83BC8EF3A6570183"},
    {"7CA110454A1A6E57", "01A1D6D039776742", "690F5B0D9A26939B"},
    {"0131D9619DC1376E", "5CD54CA83DEF57DA", "7A389D10354BD271"},
    {"07A1133E4A0B2686", "0248D43806F67172", "868EBB51CAB4599A"},
    {"3849674C2602319E", "51454B582DDF440A", "7178876E01F19B2A"},
    {"04B915BA43FEB5B6", "42FD443059577FA2", "AF37FB421F8C4095"},
};

std::string upper(std::string s) {
    for (auto& c : s)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

TEST(Des, Sp80020KnownAnswersInBothDirectionsAndBothCiphers) {
    for (const auto& kat : kSp80020) {
        SCOPED_TRACE(kat.key);
        const std::string key = fromHex<std::string>(kat.key),
                          plain = fromHex<std::string>(kat.plain),
                          cipher = fromHex<std::string>(kat.cipher);
        // hex() yields lower case while the table is in upper case, so the result is raised before
        // comparing.
        EXPECT_EQ(upper(hex(desEncrypt(key, plain))), kat.cipher);

        des_context ctx;
        des_set_key(&ctx, bytes(key));
        unsigned char back[8];
        des_decrypt(&ctx, bytes(cipher), back);
        EXPECT_EQ(hex(std::string(reinterpret_cast<char*>(back), 8)), hex(plain));

        des3_context ctx3;
        // Triple DES encrypts with the first key, decrypts with the second and encrypts with the
        // third. With equal keys the first two steps cancel out, so the single-DES table must hold
        // here too.
        des3_set_3keys(&ctx3, bytes(key), bytes(key), bytes(key));
        EXPECT_EQ(upper(hex(des3Crypt(ctx3, plain, true))), kat.cipher);
        EXPECT_EQ(hex(des3Crypt(ctx3, cipher, false)), hex(plain));
    }
}

TEST(Des, KeyingOptionsAndInPlaceOperation) {
    auto rng = peerkit::seededGenerator();
    for (int i = 0; i < 50; ++i) {
        const std::string k1 = peerkit::randomBytes<std::string>(rng, 8),
                          k2 = peerkit::randomBytes<std::string>(rng, 8);
        const std::string block = peerkit::randomBytes<std::string>(rng, 8);
        des3_context two, three, same;
        des3_set_2keys(&two, bytes(k1), bytes(k2));
        // The two-key form uses the first key again as the third, so k1, k2, k1 must give the same
        // cipher.
        des3_set_3keys(&three, bytes(k1), bytes(k2), bytes(k1));
        des3_set_3keys(&same, bytes(k1), bytes(k1), bytes(k1));
        EXPECT_EQ(des3Crypt(two, block, true), des3Crypt(three, block, true));
        EXPECT_EQ(des3Crypt(same, block, true), desEncrypt(k1, block));

        unsigned char buffer[8];
        std::memcpy(buffer, block.data(), 8);
        // Input and output are the same buffer, so the functions must have read the whole block
        // before they write. The decryption below brings back the original block, which the
        // single-DES round then starts from.
        des3_encrypt(&two, buffer, buffer);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 8), des3Crypt(two, block, true));
        des3_decrypt(&two, buffer, buffer);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 8), block);

        des_context single;
        des_set_key(&single, bytes(k1));
        des_encrypt(&single, buffer, buffer);
        des_decrypt(&single, buffer, buffer);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 8), block);
    }
}

// 1,000 random key/block pairs per cipher, ten blocks per key and openssl run.
TEST(Des, RandomKeysAndBlocksAgreeWithOpenssl) {
    auto rng = peerkit::seededGenerator();
    for (int run = 0; run < 100; ++run) {
        // Random bytes with no parity adjustment: the low bit of each key byte takes no part in
        // DES, and key setup has to accept it as it comes.
        const std::string k1 = peerkit::randomBytes<std::string>(rng, 8),
                          k2 = peerkit::randomBytes<std::string>(rng, 8),
                          k3 = peerkit::randomBytes<std::string>(rng, 8);
        const std::string blocks = peerkit::randomBytes<std::string>(rng, 80);

        des3_context ctx3;
        des3_set_3keys(&ctx3, bytes(k1), bytes(k2), bytes(k3));
        const std::string ours3 = des3Crypt(ctx3, blocks, true);
        // ASSERT rather than EXPECT: the first mismatch ends the test instead of starting openssl
        // for the remaining runs.
        ASSERT_EQ(hex(ours3), hex(opensslEcb("des-ede3", hex(k1 + k2 + k3), blocks)));
        ASSERT_EQ(des3Crypt(ctx3, ours3, false), blocks);

        std::string ours1;
        // desEncrypt takes one block, so the 80 bytes are cut into ten pieces and the results
        // joined, which is just what ECB does.
        for (size_t i = 0; i < blocks.size(); i += 8)
            ours1 += desEncrypt(k1, blocks.substr(i, 8));
        ASSERT_EQ(hex(ours1), hex(opensslEcb("des-ecb", hex(k1), blocks)));

        // The two-key cipher is compared in runs 0, 5, ... 95, that is 20 runs with 200 blocks.
        if (run % 5 == 0) {
            des3_context ctx2;
            des3_set_2keys(&ctx2, bytes(k1), bytes(k2));
            ASSERT_EQ(hex(des3Crypt(ctx2, blocks, true)),
                      hex(opensslEcb("des-ede", hex(k1 + k2), blocks)));
        }
    }
}

// The published vectors shared by every layer: single DES and triple DES with one key three
// times, ECB and CBC over the block functions.
TEST(Des, PublishedVectors) {
    for (const auto& v : peerkit::readVectors("des.vec")) {
        SCOPED_TRACE(v.at("Section") + " " + v.at("Key"));
        const std::string key = fromHex<std::string>(v.at("Key")),
                          in = fromHex<std::string>(v.at("In"));
        const std::string out = fromHex<std::string>(v.at("Out"));
        // Not each vector has an IV, and at() throws on a missing field, so count() is asked
        // first.
        const std::string iv = v.count("IV") ? fromHex<std::string>(v.at("IV")) : "";
        des_context single;
        des_set_key(&single, bytes(key));
        des3_context triple;
        des3_set_3keys(&triple, bytes(key), bytes(key), bytes(key));
        // Pairs of encrypt and decrypt. The lambdas hold references to single and triple, so both
        // contexts must be keyed and stay alive while the loop runs.
        const std::pair<peerkit::BlockFunction, peerkit::BlockFunction> ciphers[] = {
            {[&](const unsigned char* i, unsigned char* o) { des_encrypt(&single, i, o); },
             [&](const unsigned char* i, unsigned char* o) { des_decrypt(&single, i, o); }},
            {[&](const unsigned char* i, unsigned char* o) { des3_encrypt(&triple, i, o); },
             [&](const unsigned char* i, unsigned char* o) { des3_decrypt(&triple, i, o); }},
        };
        for (const auto& [encrypt, decrypt] : ciphers) {
            EXPECT_EQ(hex(peerkit::chainBlocks(encrypt, 8, in, iv, true)), v.at("Out"));
            EXPECT_EQ(hex(peerkit::chainBlocks(decrypt, 8, out, iv, false)), v.at("In"));
        }
    }
}

}  // namespace
