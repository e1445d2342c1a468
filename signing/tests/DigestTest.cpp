// Digests against sha1sum, sha256sum and openssl dgst; Base64 against openssl base64 and
// coreutils base64.
#include "SigningTestSupport.h"
#include "cvCrypto.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// The hex digest a peer prints first on its line.
std::string peerDigest(const std::string& algorithm, const std::string& path) {
    // Any name other than SHA1 and SHA256 falls through to RIPEMD-160. The -r option makes openssl
    // print the digest first, as the coreutils tools do, so one cut at the first space serves all
    // three.
    std::vector<std::string> argv;
    if (algorithm == "SHA1")
        argv = {"sha1sum", path};
    else if (algorithm == "SHA256")
        argv = {"sha256sum", path};
    else
        argv = {"openssl", "dgst", "-ripemd160", "-r", path};
    const std::string line = peer(argv);
    return line.substr(0, line.find(' '));
}

std::string encodedByUs(const std::string& bytes) {
    // More than the encoding needs: 48 bytes become 64 characters and a newline, and the extra 64
    // covers very short inputs.
    std::string out(2 * bytes.size() + 64, '\0');
    // Goes in as the capacity and comes back as the number of bytes written, which the resize
    // below relies on.
    size_t length = out.size();
    EXPECT_EQ(cvBufferToBase64(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                               reinterpret_cast<unsigned char*>(out.data()), &length, "e"),
              0);
    out.resize(length);
    return out;
}

std::string decodedByUs(const std::string& text) {
    // Decoding turns four characters into at most three bytes, so the text's own size is always
    // room enough.
    std::string out(text.size(), '\0');
    size_t length = out.size();
    EXPECT_EQ(cvBufferToBase64(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                               reinterpret_cast<unsigned char*>(out.data()), &length, "D"),
              0)
        << cvGetErrorText();
    out.resize(length);
    return out;
}

}  // namespace

TEST(DigestTest, DigestsOfFilesAndBuffersAreThePeers) {
    peerkit::TempDir dir;
    std::mt19937_64 rng = peerkit::seededGenerator();
    // An empty input, both sides of the 8 KiB boundary, and one megabyte.
    for (size_t size : {size_t(0), size_t(8192), size_t(8193), size_t(1) << 20}) {
        const std::string bytes = peerkit::randomBytes<std::string>(rng, size);
        const std::string path = (dir / ("data" + std::to_string(size))).string();
        peerkit::writeFile(path, bytes);
        for (const char* algorithm : {"SHA1", "SHA256", "RIPEMD160"}) {
            SCOPED_TRACE(std::string(algorithm) + " of " + std::to_string(size) + " bytes");
            const std::string expected = peerDigest(algorithm, path);
            // A byte past the output tells that nothing is written beyond the digest.
            std::string hexFromFile(expected.size() + 1, 'X');
            std::string hexFromBuffer(expected.size() + 1, 'X');
            // Two hex digits stand for one byte: for SHA256 that is 64 / 2 = 32 bytes, plus the
            // marker.
            std::string binary(expected.size() / 2 + 1, 'X');
            auto out = [](std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); };
            const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
            // The path and the buffer are alternatives: the unused one is passed as null.
            EXPECT_EQ(cvDigest(path.c_str(), nullptr, 0, algorithm, out(hexFromFile), "HEX"), 0);
            EXPECT_EQ(cvDigest(nullptr, in, size, algorithm, out(hexFromBuffer), "HEX"), 0);
            EXPECT_EQ(cvDigest(nullptr, in, size, algorithm, out(binary), "BIN"), 0);
            EXPECT_EQ(hexFromFile, expected + "X");
            EXPECT_EQ(hexFromBuffer, expected + "X");
            // The marker is cut off before the comparison and checked by itself on the next line
            // but one of the loop's end.
            EXPECT_EQ(peerkit::hex(binary.substr(0, binary.size() - 1)), expected);
            EXPECT_EQ(binary.back(), 'X');
        }
    }
}

TEST(DigestTest, TheFormatIsCheckedBeforeTheAlgorithm) {
    unsigned char out[64];
    const unsigned char abc[] = {'a', 'b', 'c'};
    // A stale error is planted so that the 0 read after the next call shows that the call itself
    // cleared it.
    cvSetLastError(1);
    // Both the algorithm and the format are unacceptable here, and the answer names the format.
    // The next call keeps the algorithm and corrects the format, and only then is the algorithm
    // reported.
    EXPECT_EQ(cvDigest(nullptr, abc, 3, "MD5", out, "TXT"), 0x90000021);
    EXPECT_EQ(cvGetLastError(), 0u) << "a bad format is returned, not stored";
    EXPECT_EQ(cvDigest(nullptr, abc, 3, "MD5", out, "HEX"), -1);
    EXPECT_EQ(cvGetLastError(), 0x90000020u);
    EXPECT_STREQ(cvGetErrorText(), "Algoritmo errato o mancante");
    EXPECT_EQ(cvDigest("/nonexistent/file", nullptr, 0, "SHA256", out, "HEX"), -1);
    EXPECT_EQ(cvGetLastError(), 0x90000008u);
}

TEST(DigestTest, Base64IsOpensslsAndCoreutilsReadsItBack) {
    std::mt19937_64 rng = peerkit::seededGenerator();
    // An output line holds 48 input bytes as 64 characters. The sizes 47, 48 and 49 give a padded
    // line, an exactly full one and one that spills over; 96 fills two lines, and 1, 2 and 3 cover
    // each padding length.
    for (size_t size : {1, 2, 3, 47, 48, 49, 96, 1000, 8193}) {
        SCOPED_TRACE(size);
        const std::string bytes = peerkit::randomBytes<std::string>(rng, size);
        const std::string text = encodedByUs(bytes);
        EXPECT_EQ(text, peer({"openssl", "base64", "-e"}, bytes));
        EXPECT_EQ(peer({"base64", "-d"}, text), bytes);
        EXPECT_EQ(decodedByUs(text), bytes);
    }
}

TEST(DigestTest, Base64DecodesLinesOfAnyLengthWithOrWithoutTheLastNewline) {
    std::mt19937_64 rng = peerkit::seededGenerator();
    // A multiple of three, so there is no padding: 102 / 3 * 4 = 136 characters.
    const std::string bytes = peerkit::randomBytes<std::string>(rng, 102);
    // 136 characters on one line.
    std::string line = peer({"base64", "-w", "0"}, bytes);
    ASSERT_EQ(line.size(), 136u);
    // One long line without and with its newline, then lines of 76 and 60 characters, again
    // without and with the last newline.
    const std::string cases[] = {line, line + "\n", line.substr(0, 76) + "\n" + line.substr(76),
                                 peer({"base64", "-w", "76"}, bytes)};
    for (const std::string& text : cases)
        EXPECT_EQ(decodedByUs(text), bytes) << text;
}

TEST(DigestTest, Base64RefusesWhatDoesNotFit) {
    const std::string bytes = "ventiquattro byte esatti";
    std::string out(40, 'X');
    // One byte short: 24 bytes encode to 32 characters, and the newline needs a 33rd.
    size_t length = 32;
    auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    auto* into = reinterpret_cast<unsigned char*>(out.data());
    EXPECT_EQ(cvBufferToBase64(in, bytes.size(), into, &length, "e"), -1);
    EXPECT_EQ(cvGetLastError(), 0x9000003Du);
    // A refusal for lack of room comes before any output: neither the buffer nor the length has
    // changed.
    EXPECT_EQ(out, std::string(40, 'X'));
    EXPECT_EQ(length, 32u);
    length = 33;
    EXPECT_EQ(cvBufferToBase64(in, bytes.size(), into, &length, "E"), 0);
    EXPECT_EQ(length, 33u) << "32 characters and the newline";
    length = 5;
    // Empty input succeeds with no output at all, not even a newline.
    EXPECT_EQ(cvBufferToBase64(in, 0, into, &length, "e"), 0);
    EXPECT_EQ(length, 0u);
    length = 64;
    // An unknown mode letter gives -1 and stores the code, whereas cvDigest returns that same code
    // for a bad format and stores nothing.
    EXPECT_EQ(cvBufferToBase64(in, bytes.size(), into, &length, "x"), -1);
    EXPECT_EQ(cvGetLastError(), 0x90000021u);
}

TEST(DigestTest, Base64FilesRoundTripThroughThePeers) {
    peerkit::TempDir dir;
    std::mt19937_64 rng = peerkit::seededGenerator();
    // Not a multiple of three and not a whole number of 48-byte lines, so the file ends in a
    // short, padded line.
    const std::string bytes = peerkit::randomBytes<std::string>(rng, 100000);
    const std::string plain = (dir / "plain").string();
    const std::string coded = (dir / "coded").string();
    const std::string back = (dir / "back").string();
    peerkit::writeFile(plain, bytes);
    ASSERT_EQ(cvBase64File(plain.c_str(), coded.c_str(), "e"), 0);
    EXPECT_EQ(peerkit::readFile<std::string>(coded),
              peer({"openssl", "base64", "-e", "-in", plain}));
    // Decodes the file written by the call above, which was already compared with openssl's, so a
    // mismatch below points at the decoder.
    ASSERT_EQ(cvBase64File(coded.c_str(), back.c_str(), "d"), 0);
    EXPECT_EQ(peerkit::readFile<std::string>(back), bytes);
    EXPECT_EQ(cvBase64File((dir / "missing").c_str(), back.c_str(), "d"), -1);
    EXPECT_EQ(cvGetLastError(), 0x90000008u);
}
