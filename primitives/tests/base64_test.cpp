// Base64 against the published vectors: encoding of whole groups and of the padded tail, and
// the group decoding, which takes only the alphabet.
#include "primitives/base64.h"
#include "primitives/cpu_features.h"
#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using namespace nexa::primitives;
using peerkit::fromHex;

// Each vector is checked both ways: its bytes are encoded and compared with the text, then the
// text is decoded four characters at a time and compared with the bytes.
TEST(Base64, PublishedVectors) {
    for (const auto& v : peerkit::readVectors("base64.vec")) {
        SCOPED_TRACE(v.at("Out"));
        const std::string in = fromHex<std::string>(v.at("In")), text = v.at("Out");
        const auto* b = reinterpret_cast<const uint8_t*>(in.data());
        std::string out(text.size(), '\0');
        char* end = base64EncodeGroups(b, in.size() / 3, out.data());
        // The tail is the one or two bytes left after the whole groups, written where those ended:
        // for 5 bytes, one group, then 2 bytes from offset 3.
        if (in.size() % 3 != 0)
            end = base64EncodeTail(b + in.size() - in.size() % 3, in.size() % 3, end);
        EXPECT_EQ(std::string(out.data(), end), text);

        for (size_t at = 0; at < text.size(); at += 4) {
            const uint32_t v = base64DecodeGroup(text.data() + at);
            // The search starts at this group and may find padding in a later one, hence the
            // bound. With "Zm9vYg==" the first '=' is at 6: not below 4 for the first group, but
            // below 8 for the second.
            if (text.find('=', at) < at + 4) {
                EXPECT_TRUE(v & base64GroupInvalid) << "padding is not in the alphabet";
                continue;
            }
            ASSERT_FALSE(v & base64GroupInvalid);
            // The first decoded byte is in bits 16 to 23, the last in the low eight.
            const char group[] = {char(v >> 16), char(v >> 8), char(v)};
            EXPECT_EQ(std::string(group, 3), in.substr(at / 4 * 3, 3));
        }
    }
}

TEST(Base64, EveryCharacterOutsideTheAlphabetIsMarked) {
    int inAlphabet = 0;
    for (int c = 0; c < 256; ++c) {
        const char group[] = {'A', 'A', 'A', char(c)};
        const bool valid = !(base64DecodeGroup(group) & base64GroupInvalid);
        EXPECT_EQ(valid, base64Values[c] != base64NotInAlphabet) << c;
        if (valid) {
            // 'A' stands for 0, so the three leading ones add nothing and the group's value is the
            // last character's own index.
            EXPECT_EQ(base64Alphabet[base64DecodeGroup(group)], char(c));
            ++inAlphabet;
        }
    }
    EXPECT_EQ(inAlphabet, 64);
}

// Every length around the vector steps, and every byte value in every place of a group: the
// CPU's extension path gives the portable path's text.
TEST(Base64, ExtensionPathMatchesPortableCode) {
    std::mt19937_64 rng = peerkit::seededGenerator();
    std::string all;
    // In group k the bytes are k, 255 - k and (21k + 14) mod 256; 21 is odd, so the third also
    // takes all 256 values. Group 1 is 1, 254, 35.
    for (int i = 0; i < 3 * 256; ++i)
        all.push_back(char(i % 3 == 0 ? i / 3 : i % 3 == 1 ? 255 - i / 3 : (i * 7) % 256));
    std::vector<std::string> inputs{all};
    for (size_t n = 0; n <= 200; ++n)
        inputs.push_back(peerkit::randomBytes<std::string>(rng, n));
    inputs.push_back(peerkit::randomBytes<std::string>(rng, 100000));
    auto encode = [](const std::string& in) {
        // Only whole groups are encoded, so one or two leftover bytes are ignored and inputs under
        // three bytes give empty text.
        std::string out(4 * (in.size() / 3), '\0');
        base64EncodeGroups(reinterpret_cast<const uint8_t*>(in.data()), in.size() / 3, out.data());
        return out;
    };
    for (const std::string& in : inputs) {
        const std::string fast = encode(in);
        useCpuExtensions(false);
        const std::string portable = encode(in);
        // The switch outlasts the call, so it goes back on before the next input's fast encoding.
        useCpuExtensions(true);
        EXPECT_EQ(fast, portable) << in.size();
    }
}

}  // namespace
