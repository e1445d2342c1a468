// Base64 encoding, the lenient and strict decoders, and the case-insensitive search.
#include "base64.h"
#include "findNoCase.h"
#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

using namespace peerkit;

namespace {

// Takes off the line break that a command may print at the end; the encoder writes none.
std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

}  // namespace

TEST(Base64, EncodingMatchesOpenssl) {
    // The lengths cover every remainder modulo 3, and so each kind of padding. 47 to 49 lie around
    // 48 bytes, which fill one 64-character line.
    for (uint32_t n : {1u, 2u, 3u, 4u, 5u, 47u, 48u, 49u, 1000u, 4099u}) {
        Bytes bytes = randomBytes(n);
        std::string expected =
            trimmed(runOk({"openssl", "base64", "-A"}, std::string(bytes.begin(), bytes.end())));
        std::unique_ptr<char[]> text(base64Encode(bytes.data(), n));
        ASSERT_TRUE(text);
        EXPECT_EQ(std::string(text.get()), expected) << n;
        size_t len = std::strlen(text.get());
        // Each started group of 3 bytes becomes 4 characters: n = 4 gives (4 + 2) / 3 = 2 groups
        // and 8 characters.
        EXPECT_EQ(len, 4 * ((n + 2) / 3));
        // The encoder puts a second zero after the terminator, so its array must hold at least len
        // + 2 characters.
        EXPECT_EQ(text[len + 1], '\0');
    }
}

TEST(Base64, EncodingPaddingAndEmptyInput) {
    const unsigned char abc[] = {'a', 'b', 'c'};
    // Empty input still gives an allocated empty string, whereas a null pointer gives null, so
    // callers can tell the two apart.
    struct Case {
        uint32_t n;
        const char* text;
    } cases[] = {{0, ""}, {1, "YQ=="}, {2, "YWI="}, {3, "YWJj"}};
    for (const auto& c : cases) {
        std::unique_ptr<char[]> text(base64Encode(abc, c.n));
        ASSERT_TRUE(text);
        EXPECT_STREQ(text.get(), c.text);
        EXPECT_EQ(text[std::strlen(c.text) + 1], '\0');
    }
    EXPECT_EQ(base64Encode(nullptr, 3), nullptr);
}

TEST(Base64, LenientDecodingOfOpensslLines) {
    for (uint32_t n : {1u, 2u, 3u, 100u, 5000u}) {
        Bytes bytes = randomBytes(n);
        // openssl breaks lines after 64 characters.
        std::string text = runOk({"openssl", "base64"}, std::string(bytes.begin(), bytes.end()));
        uint32_t out = 0;
        std::unique_ptr<unsigned char[]> decoded(
            base64Decode(text.data(), uint32_t(text.size()), &out));
        ASSERT_TRUE(decoded) << n;
        EXPECT_EQ(Bytes(decoded.get(), decoded.get() + out), bytes);
        // The text form takes its length from the terminator and must agree with the form that is
        // given one.
        std::unique_ptr<unsigned char[]> again(base64DecodeText(text.c_str(), &out));
        ASSERT_TRUE(again);
        EXPECT_EQ(Bytes(again.get(), again.get() + out), bytes);
    }
}

TEST(Base64, LenientDecoderSkipsWhatIsNotInTheAlphabet) {
    // Leftover bits short of a byte are dropped: two characters carry 12 bits and give one byte,
    // while a single one carries 6 and gives none. Padding is skipped wherever it stands.
    struct Case {
        const char* text;
        const char* decoded;  // null: no result
    } cases[] = {
        {"YW\r\nJj", "abc"}, {" Y W J j ", "abc"},    {"YQ==", "a"},  {"YQ", "a"},
        {"YWI", "ab"},       {"YWJjZ", "abc"},  // a lone sixth-bit group adds nothing
        {"Y=W=J=j", "abc"},  {"\r\n==\r\n", nullptr}, {"Y", nullptr},
    };
    for (const auto& c : cases) {
        // Starts at a value no case expects, so a decoder that left the length unset would be
        // noticed.
        uint32_t out = 12345;
        std::unique_ptr<unsigned char[]> decoded(
            base64Decode(c.text, uint32_t(std::strlen(c.text)), &out));
        if (!c.decoded) {
            EXPECT_FALSE(decoded) << c.text;
            continue;
        }
        ASSERT_TRUE(decoded) << c.text;
        EXPECT_EQ(std::string((const char*)decoded.get(), out), c.decoded) << c.text;
    }
    // With no input the result is null and the caller's length keeps its old value.
    uint32_t untouched = 77;
    EXPECT_EQ(base64Decode("YQ==", 0, &untouched), nullptr);
    EXPECT_EQ(untouched, 77u);
    EXPECT_EQ(base64Decode(nullptr, 4, &untouched), nullptr);
    EXPECT_EQ(base64Decode("YQ==", 4, nullptr), nullptr);
    EXPECT_EQ(base64DecodeText(nullptr, &untouched), nullptr);
}

TEST(Base64, StrictDecoderChecksPadding) {
    struct Case {
        const char* text;
        const char* decoded;  // null: rejected
    } cases[] = {
        {"YQ==", "a"},
        {"YWI=", "ab"},
        {"YWJj", "abc"},
        {"YWJjZA==", "abcd"},
        {"YWJj\r\nZGU=\r\n", "abcde"},
        {"YQ", nullptr},  // two characters without padding
        {"YWI", nullptr},
        {"Y===", nullptr},      // "=" after a single character
        {"YWJjZ===", nullptr},  // the same in a later group
        {"YQ=", nullptr},       // the first of two "=" must be followed by the second
        {"YQ=x=", nullptr},
        {"=YWJj", nullptr},
        {"\r\n", nullptr},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        uint32_t length = uint32_t(text.size());
        // In place, as the buffer decodes.
        bool ok = base64DecodeInPlace(text.data(), (unsigned char*)text.data(), &length);
        if (!c.decoded) {
            EXPECT_FALSE(ok) << c.text;
            // A rejected text sets the length to 0, so the partly overwritten buffer cannot be
            // taken for a result.
            EXPECT_EQ(length, 0u) << c.text;
            continue;
        }
        ASSERT_TRUE(ok) << c.text;
        EXPECT_EQ(text.substr(0, length), c.decoded) << c.text;
    }
    uint32_t length = 4;
    unsigned char out[4];
    EXPECT_FALSE(base64DecodeInPlace(nullptr, out, &length));
    EXPECT_FALSE(base64DecodeInPlace("YQ==", nullptr, &length));
    EXPECT_FALSE(base64DecodeInPlace("YQ==", out, nullptr));
}

TEST(Base64, StrictDecoderInPlaceOverLargeText) {
    Bytes bytes = randomBytes(100000);
    std::unique_ptr<char[]> text(base64Encode(bytes.data(), uint32_t(bytes.size())));
    // 100000 bytes make 33334 groups, so 133336 characters are decoded over themselves.
    uint32_t length = uint32_t(std::strlen(text.get()));
    ASSERT_TRUE(base64DecodeInPlace(text.get(), (unsigned char*)text.get(), &length));
    EXPECT_EQ(Bytes((unsigned char*)text.get(), (unsigned char*)text.get() + length), bytes);
}

// The published vectors shared by every layer, through the encoder and both decoders.
TEST(Base64, PublishedVectors) {
    for (const auto& v : peerkit::readVectors("base64.vec")) {
        // The vector files hold the data as hex under In and the Base64 text as it stands under
        // Out.
        const std::string data = peerkit::fromHex<std::string>(v.at("In")), text = v.at("Out");
        std::unique_ptr<char[]> encoded(
            base64Encode((const unsigned char*)data.data(), uint32_t(data.size())));
        ASSERT_TRUE(encoded);
        EXPECT_EQ(std::string(encoded.get()), text);

        uint32_t length = 0;
        std::unique_ptr<unsigned char[]> decoded(
            base64Decode(text.data(), uint32_t(text.size()), &length));
        ASSERT_TRUE(decoded) << text;
        EXPECT_EQ(std::string((char*)decoded.get(), length), data);

        // Works on a copy, because decoding in place overwrites the text.
        std::string strict = text;
        length = uint32_t(strict.size());
        ASSERT_TRUE(base64DecodeInPlace(strict.data(), (unsigned char*)strict.data(), &length));
        EXPECT_EQ(strict.substr(0, length), data);
    }
}

TEST(FindNoCase, Cases) {
    const char* haystack = "Content-Type: multipart/signed";
    struct Case {
        const char* needle;
        // Offsets count from the start of the haystack: "Content-Type: " is 14 characters long,
        // and "multipart/" adds 10 to reach 24.
        long offset;  // -1: not found
    } cases[] = {
        {"content-type", 0},
        {"MULTIPART", 14},
        {"Signed", 24},
        {"signed!", -1},
        {"", -1},
        {"x", -1},
        {"content-type: multipart/signed and more", -1},
    };
    for (const auto& c : cases) {
        const char* found = findNoCase(haystack, c.needle);
        if (c.offset < 0) {
            EXPECT_EQ(found, nullptr) << c.needle;
        } else {
            EXPECT_EQ(found, haystack + c.offset) << c.needle;
        }
    }
    // The cast picks the const overload; a bare nullptr would fit both and not compile.
    EXPECT_EQ(findNoCase(static_cast<const char*>(nullptr), "a"), nullptr);
    EXPECT_EQ(findNoCase("a", nullptr), nullptr);
    EXPECT_EQ(findNoCase("", "a"), nullptr);
    char mutableText[] = "Mime-Version: 1.0";
    // A writable haystack selects the overload that returns a writable pointer, here just after
    // the 5 characters of "Mime-".
    char* found = findNoCase(mutableText, "VERSION");
    EXPECT_EQ(found, mutableText + 5);
}
