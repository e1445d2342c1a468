// The codec's own interface: what its trace records may show, and the padding rules the library
// above it relies on. Its wrapping is judged byte for byte by the python3 wrapper through the
// library sm (pkcs11/bindings/tests/sm_test.cpp).
#include "pkcs11/core/secure_messaging.h"
#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace fs = std::filesystem;

namespace {

using Owned = std::unique_ptr<unsigned char, decltype(&free)>;

// Writes two upper-case digits and a space for each byte, the last one included: the bytes 3A 0F
// give "3A 0F " with a trailing space. A search for the result therefore matches only text that
// has a space after the final byte too.
std::string upperHexPairs(const std::string& bytes) {
    std::string out;
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned char b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
        out += ' ';
    }
    return out;
}

// Views the string's own bytes without a copy, so the pointer lasts only as long as the string
// stays alive and unchanged. The length is lost and has to be passed beside it.
const unsigned char* u(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// A protected response made by the python3 wrapper.
std::string response(const std::string& key, const std::string& nonce, const std::string& apdu,
                     const std::string& data, const char* form) {
    // Starts one python3 process per call and exchanges one line with it. The same key goes out
    // twice, in the places of the MAC key and the encryption key, to match callers that pass one
    // key for both.
    peerkit::ChildProcess reference(
        {"/usr/bin/python3", NEXA_SOURCE_DIR "/testing/secure-messaging/sm_reference.py"});
    reference.send("response " + peerkit::hex(key) + " " + peerkit::hex(key) + " " +
                   peerkit::hex(nonce) + " " + peerkit::hex(apdu) + " " + peerkit::hex(data) + " " +
                   form);
    return peerkit::fromHex<std::string>(reference.readLine());
}

// The card's data stays out of the trace log: the keys are known to whoever has a module, so a
// cipher text in the log would be as readable as the plain text. MAC and nonce may show.
TEST(SecureMessagingTrace, NamesLengthsNotCardData) {
    peerkit::TempDir dir;
    setenv("NEXA_TRACE_DIR", dir.path().c_str(), 1);
    const std::string key = peerkit::randomBytes<std::string>(24);
    const std::string nonce = peerkit::randomBytes<std::string>(8);
    // The length is given because the literal contains zero bytes, at which a plain C string would
    // end. The last byte, 0x40, is 64, the size of the secret below.
    const std::string apdu("\x00\xB0\x00\x00\x40", 5);
    const std::string secret = peerkit::randomBytes<std::string>(64);
    for (const char* form : {"enc", "plain", "enc-badmac"}) {
        SCOPED_TRACE(form);
        const std::string wrapped = response(key, nonce, apdu, secret, form);
        size_t length = 0;
        // Starting at -1, a flag that the decoder left untouched would fail the checks on 0 and 1
        // below.
        int macOk = -1, valid = -1;
        Owned plain(securemessaging_decode(u(key), u(key), u(nonce), u(apdu), u(wrapped),
                                           wrapped.size(), &length, &macOk, &valid),
                    free);
        ASSERT_TRUE(plain);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(plain.get()), length), secret);
        // A wrong MAC is reported through the flag alone: the decoder still returns the deciphered
        // data, so a caller has to look at macOk.
        EXPECT_EQ(macOk, std::string(form) == "enc-badmac" ? 0 : 1);
        EXPECT_EQ(valid, 1);
    }
    unsetenv("NEXA_TRACE_DIR");

    std::string text;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        text += peerkit::decipherTraceLog(entry.path(), NEXA_LOG_KEY, NEXA_LOG_IV);
    // These matches also prove that a log was written and deciphered. On an empty text the
    // searches below, which expect to find nothing, would pass for no reason.
    EXPECT_NE(text.find("MAC: verifying following MAC:"), std::string::npos) << text;
    EXPECT_NE(text.find("DECRYPT: decrypted data: 64"), std::string::npos) << text;
    EXPECT_NE(text.find(upperHexPairs(nonce)), std::string::npos) << text;
    // Neither the plain text nor any eight bytes of a payload object, in any form.
    const std::string wrapped = response(key, nonce, apdu, secret, "enc");
    // Skips the three bytes ahead of the cipher text and takes 64 from there. Each of the two
    // strings then gives eight pieces, at offsets 0, 8 and so on up to 56.
    for (const std::string& data : {secret, wrapped.substr(3, 64)})
        for (size_t at = 0; at + 8 <= data.size(); at += 8) {
            const std::string piece = data.substr(at, 8);
            // A leak could show as a hex dump or as raw bytes, so each piece is searched for in
            // both forms.
            EXPECT_EQ(text.find(upperHexPairs(piece)), std::string::npos) << at;
            EXPECT_EQ(text.find(piece), std::string::npos) << at;
        }
}

// Without a nonce the MAC starts at the header block; the library above always passes one.
TEST(SecureMessaging, WithoutNonceEqualsTheWrapper) {
    // One process answers all requests of the loop, so each line sent must be paired with one line
    // read before the next is sent.
    peerkit::ChildProcess reference(
        {"/usr/bin/python3", NEXA_SOURCE_DIR "/testing/secure-messaging/sm_reference.py"});
    const std::string macKey = peerkit::randomBytes<std::string>(24);
    const std::string encKey = peerkit::randomBytes<std::string>(24);
    // No data, part of a block and exactly two 8-byte blocks; in the last case the padding needs a
    // block of its own.
    for (size_t dataLength : {0, 5, 16}) {
        const std::string data = peerkit::randomBytes<std::string>(dataLength);
        const std::string apdu = std::string("\x00\xD6\x00\x00", 4) + char(dataLength) + data;
        size_t length = 0;
        Owned wrapped(securemessaging_encode(u(macKey), u(encKey), nullptr, u(apdu), u(data),
                                             dataLength, 0, &length),
                      free);
        ASSERT_TRUE(wrapped);
        reference.send("encode " + peerkit::hex(macKey) + " " + peerkit::hex(encKey) + " - " +
                       peerkit::hex(apdu));
        EXPECT_EQ(peerkit::hex(wrapped.get(), length), reference.readLine());

        // A "-" stands for the absent nonce, and for empty data as well, since an empty hex string
        // would leave no field between the spaces.
        reference.send("response " + peerkit::hex(macKey) + " " + peerkit::hex(encKey) + " - " +
                       peerkit::hex(apdu) + " " + (data.empty() ? "-" : peerkit::hex(data)) +
                       " enc");
        const std::string answer = peerkit::fromHex<std::string>(reference.readLine());
        int macOk = 0;
        // The last output pointer is null here: a caller that does not want the validity flag may
        // leave it out.
        Owned plain(securemessaging_decode(u(macKey), u(encKey), nullptr, u(apdu), u(answer),
                                           answer.size(), &length, &macOk, nullptr),
                    free);
        ASSERT_TRUE(plain);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(plain.get()), length), data);
        EXPECT_EQ(macOk, 1);
    }
}

TEST(SecureMessaging, PaddingAndLengths) {
    const std::string key = peerkit::randomBytes<std::string>(24);
    const std::string header("\x80\x2A\x9E\x9A", 4);
    // Padding adds 1 to 8 bytes, and 19 more surround the cipher text: 7 data bytes become 8 and
    // give 27, 8 become 16 and give 35. The length byte lc counts total - 6, so 27 gives 21, or
    // 0x15. A requested length of 0 stays 0, others grow by 21 up to a cap of 255: 16 gives 0x25,
    // 233 gives 0xFE, 234 and 255 give 0xFF.
    struct Case {
        size_t dataLength;
        unsigned le;
        size_t total;
        unsigned char lc, leOut;
    };
    for (const Case& c :
         {Case{0, 0, 27, 0x15, 0x00}, Case{8, 16, 35, 0x1D, 0x25}, Case{7, 233, 27, 0x15, 0xFE},
          Case{223, 234, 243, 0xED, 0xFF}, Case{1, 255, 27, 0x15, 0xFF}}) {
        SCOPED_TRACE(c.dataLength);
        const std::string data(c.dataLength, 'd');
        size_t length = 0;
        Owned wrapped(securemessaging_encode(u(key), u(key), nullptr, u(header), u(data),
                                             data.size(), c.le, &length),
                      free);
        ASSERT_TRUE(wrapped);
        ASSERT_EQ(length, c.total);
        const unsigned char* p = wrapped.get();
        EXPECT_EQ(p[0], 0x8C);
        EXPECT_EQ(p[4], c.lc);
        EXPECT_EQ(p[5], 0x87);
        // The object's length covers the cipher text and the 0x01 byte before it: 27 - 18 is 9,
        // for 8 + 1.
        EXPECT_EQ(p[6], c.total - 18);
        EXPECT_EQ(p[7], 0x01);
        EXPECT_EQ(p[length - 11], 0x8E);
        EXPECT_EQ(p[length - 1], c.leOut);
    }
    size_t length = 0;
    // One byte more than the 223 that pass in the table above, and the encoder refuses with null.
    const std::string tooLong(224, 'd');
    EXPECT_EQ(
        securemessaging_encode(u(key), u(key), nullptr, u(header), u(tooLong), 224, 0, &length),
        nullptr);
    // Deciphering cuts at the last 0x80, whatever follows it.
    for (size_t plainLength : {0, 1, 7, 8, 9, 100}) {
        // Data made only of 0x80 bytes looks like padding throughout, so a decoder that stopped at
        // the first marker would return too little.
        const std::string plain(plainLength, '\x80');
        // n is both input and output: the plain length goes in, the padded length comes out, and
        // deciphering turns it back. For 100 bytes it runs 100, 104, 100.
        size_t n = plainLength;
        Owned cipher(ISO9797_enc_padded_TripleDes(u(key), u(plain), &n), free);
        ASSERT_EQ(n, plainLength - plainLength % 8 + 8);
        Owned back(ISO9797_dec_padded_TripleDes(u(key), cipher.get(), &n), free);
        ASSERT_TRUE(back);
        EXPECT_EQ(n, plainLength);
    }
    // Seven bytes are no whole number of blocks, so nothing is deciphered. The key serves merely
    // as readable input.
    size_t seven = 7;
    EXPECT_EQ(ISO9797_dec_padded_TripleDes(u(key), u(key), &seven), nullptr);
    unsigned char mac[8];
    EXPECT_EQ(MAC3_ISO9797_mac_padded(u(key), u(key), 0, mac), 0);
}

}  // namespace
