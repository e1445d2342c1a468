/*
 * Checks the streaming base64 encoder and decoder against the coreutils program, fixed cases and a
 * shared vector file. Two helpers drive the init, block and end calls over a list of piece sizes,
 * so that the same input can go through whole, one byte at a time or in random cuts. The results
 * must not depend on where the cuts fall, which exercises the state carried between calls.
 */
#include "pkcs11/core/base64.h"
#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Feeds data in the given piece sizes; once the list runs out, the remainder goes in as one piece.
// A piece of 0 makes a call with no input. Empty data skips the loop and gets just the closing
// call.
std::string encode(const std::string& data, bool lineBreaks, const std::vector<size_t>& pieces) {
    base64_encodestate state;
    base64_init_encodestate(&state);
    std::string out(data.size() * 2 + 8, '\0');
    size_t written = 0, at = 0;
    for (size_t i = 0; at < data.size(); ++i) {
        const size_t piece =
            std::min(i < pieces.size() ? pieces[i] : data.size(), data.size() - at);
        written +=
            base64_encode_block(data.data() + at, piece, out.data() + written, &state, lineBreaks);
        at += piece;
    }
    written += base64_encode_blockend(out.data() + written, &state, lineBreaks);
    out.resize(written);
    return out;
}

std::string decode(const std::string& text, const std::vector<size_t>& pieces) {
    base64_decodestate state;
    base64_init_decodestate(&state);
    // The extra byte leaves room for the unfinished byte that the decoder stores after the
    // complete ones: "QUJ" gets 3 * 3 / 4 + 1 = 3 bytes, two full and one partial.
    std::string out(text.size() * 3 / 4 + 1, '\0');
    size_t written = 0, at = 0;
    for (size_t i = 0; at < text.size(); ++i) {
        const size_t piece =
            std::min(i < pieces.size() ? pieces[i] : text.size(), text.size() - at);
        written += base64_decode_block(text.data() + at, piece, out.data() + written, &state);
        at += piece;
    }
    out.resize(written);
    return out;
}

std::vector<size_t> randomPieces(std::mt19937_64& rng) {
    std::vector<size_t> pieces;
    // Sizes run from 0 to 8, so empty calls and cuts inside a 3-byte or 4-character group can both
    // occur.
    for (int i = 0; i < 40; ++i)
        pieces.push_back(rng() % 9);
    return pieces;
}

TEST(Base64, RandomDataInPiecesAgreesWithCoreutils) {
    auto rng = peerkit::seededGenerator();
    // The fixed lengths cover every remainder modulo 3 and both sides of 54 and 108, where a
    // 72-character line fills up.
    std::vector<size_t> lengths = {0, 1, 2, 3, 53, 54, 55, 107, 108, 109, 162};
    for (int i = 0; i < 15; ++i)
        lengths.push_back(rng() % 400);
    for (size_t length : lengths) {
        SCOPED_TRACE(length);
        const std::string data = peerkit::randomBytes<std::string>(rng, length);
        const auto oneLine = peerkit::run({"base64", "-w", "0"}, data);
        const auto wrapped = peerkit::run({"base64", "-w", "72"}, data);
        ASSERT_EQ(oneLine.status, 0);
        ASSERT_EQ(wrapped.status, 0);

        EXPECT_EQ(encode(data, false, {}), oneLine.output);
        EXPECT_EQ(encode(data, false, randomPieces(rng)), oneLine.output);
        EXPECT_EQ(encode(data, false, std::vector<size_t>(length, 1)), oneLine.output);

        // Our line breaks follow every 18 groups and the end adds one more: where coreutils ends
        // a full line with its single "\n" (and writes nothing for no input) ours has one more.
        std::string expected = wrapped.output;
        if (length % 54 == 0)
            expected += "\n";
        EXPECT_EQ(encode(data, true, randomPieces(rng)), expected);

        EXPECT_EQ(decode(oneLine.output, randomPieces(rng)), data);
        EXPECT_EQ(decode(wrapped.output, randomPieces(rng)), data);
    }
}

TEST(Base64, LineOf54BytesAndDecoderSkipsWhatIsOutsideTheAlphabet) {
    const std::string data(54, 'x');
    const std::string line = encode(data, false, {});
    ASSERT_EQ(line.size(), 72u);
    EXPECT_EQ(encode(data, true, {}), line + "\n\n");

    // Padding is skipped like other foreign characters and does not end the text, as "=Q=U=J=D="
    // shows. A lone "Q" carries 6 bits, too few for a byte, so nothing comes out.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"YWJjZA==", "abcd"},
        {"YW Jj\nZA", "abcd"},
        {"Y\tW\r\nJ j Z A = =", "abcd"},
        {"QQ==", "A"},
        {"QUI=", "AB"},
        {"QUJD", "ABC"},
        {"=Q=U=J=D=", "ABC"},
        {"", ""},
        {"Q", ""},
        {"!@#$%^&*()", ""},
    };
    for (const auto& [text, plain] : cases) {
        EXPECT_EQ(decode(text, {}), plain) << text;
        EXPECT_EQ(decode(text, std::vector<size_t>(text.size(), 1)), plain) << text;
    }
}

TEST(Base64, DecoderKeepsTheUnfinishedByteAfterTheCompleteOnes) {
    base64_decodestate state;
    base64_init_decodestate(&state);
    char out[4] = {'#', '#', '#', '#'};
    // "QUJ" is 18 bits: two bytes "AB" and two bits of a third byte, kept at out[2] and in state.
    EXPECT_EQ(base64_decode_block("QUJ", 3, out, &state), 2u);
    EXPECT_EQ(std::string(out, 2), "AB");
    EXPECT_NE(out[2], '#');
    // A fresh buffer proves that the two pending bits come from the state and not from the earlier
    // output.
    char rest[2] = {'#', '#'};
    EXPECT_EQ(base64_decode_block("D", 1, rest, &state), 1u);
    EXPECT_EQ(rest[0], 'C');
}

TEST(Base64, SingleValues) {
    EXPECT_EQ(base64_encode_value(0), 'A');
    EXPECT_EQ(base64_encode_value(63), '/');
    EXPECT_EQ(base64_encode_value(64), '=');
    EXPECT_EQ(base64_decode_value('+'), 62);
    EXPECT_EQ(base64_decode_value('='), -1);
    EXPECT_EQ(base64_decode_value('\n'), -1);
}

// The published vectors shared by every layer, whole and a byte or character at a time.
TEST(Base64, PublishedVectors) {
    for (const auto& v : peerkit::readVectors("base64.vec")) {
        SCOPED_TRACE(v.at("Out"));
        const std::string data = peerkit::fromHex<std::string>(v.at("In"));
        // The second list has eight pieces of one; whatever a longer input has left follows in one
        // piece.
        for (const std::vector<size_t>& pieces :
             {std::vector<size_t>{}, std::vector<size_t>(8, 1)}) {
            EXPECT_EQ(encode(data, false, pieces), v.at("Out"));
            EXPECT_EQ(decode(v.at("Out"), pieces), data);
        }
    }
}

}  // namespace
