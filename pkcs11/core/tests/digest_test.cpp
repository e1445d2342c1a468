/*
 * Compares the SHA functions and MD5 with fixed digests and with the answers of Perl, Python's
 * hashlib and openssl. The helpers usha and md5 each run one complete hash, from reset through
 * input to result, and return lower-case hex, so the tests compare plain strings. The same message
 * is often fed whole and in random pieces, and both must give the same digest. Tests with an
 * outside judge send their messages in one batch or one run each and read the digests back in the
 * order they were sent. One test also switches the CPU extensions, a setting that stays in force
 * for later calls.
 */
#include "pkcs11/core/md5.h"
#include "pkcs11/core/sha.h"
#include "primitives/cpu_features.h"
#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using peerkit::fromHex;
using peerkit::hex;

// The order matters: the algorithm lists given to Perl, hashlib and openssl, and the size tables
// in the last test, follow it position by position.
const SHAversion kVariants[] = {USHA_SHA1, USHA_SHA224, USHA_SHA256, USHA_SHA384, USHA_SHA512};

const uint8_t* bytes(const std::string& s) {
    return reinterpret_cast<const uint8_t*>(s.data());
}

// The digest of data fed in the given piece lengths (the rest in one piece), then final bits.
std::string usha(SHAversion variant, const std::string& data,
                 const std::vector<size_t>& pieces = {}, uint8_t bits = 0, unsigned bitCount = 0) {
    USHAContext ctx;
    // EXPECT is used throughout because ASSERT returns without a value and so does not compile in
    // a function that returns a string.
    EXPECT_EQ(USHAReset(&ctx, variant), shaSuccess);
    size_t at = 0;
    for (size_t piece : pieces) {
        // Pieces may add up to more than the data, so each is cut to what is left. With 250 bytes
        // and pieces 150 and 180, the second becomes 100; later ones would become 0.
        piece = std::min(piece, data.size() - at);
        EXPECT_EQ(USHAInput(&ctx, bytes(data) + at, unsigned(piece)), shaSuccess);
        at += piece;
    }
    // Feeds what the pieces left over. This is often nothing, so an input of length 0 must succeed
    // as well.
    EXPECT_EQ(USHAInput(&ctx, bytes(data) + at, unsigned(data.size() - at)), shaSuccess);
    // Called even for messages of whole bytes, where bitCount is 0; that call must succeed and
    // leave the digest as it is.
    EXPECT_EQ(USHAFinalBits(&ctx, bits, bitCount), shaSuccess);
    uint8_t digest[USHAMaxHashSize];
    EXPECT_EQ(USHAResult(&ctx, digest), shaSuccess);
    // The buffer has room for the longest digest, and a shorter variant's digest is taken from its
    // start; the bytes behind it are not initialized and must not be compared.
    return hex(std::string(reinterpret_cast<char*>(digest), size_t(USHAHashSize(variant))));
}

// The same feeding scheme as usha, but with no status checks and no final bits. MD5Final takes the
// digest first and the context second.
std::string md5(const std::string& data, const std::vector<size_t>& pieces = {}) {
    MD5_CTX ctx;
    MD5Init(&ctx);
    size_t at = 0;
    for (size_t piece : pieces) {
        piece = std::min(piece, data.size() - at);
        MD5Update(&ctx, reinterpret_cast<const unsigned char*>(data.data()) + at, unsigned(piece));
        at += piece;
    }
    MD5Update(&ctx, reinterpret_cast<const unsigned char*>(data.data()) + at,
              unsigned(data.size() - at));
    unsigned char digest[16];
    MD5Final(digest, &ctx);
    return hex(std::string(reinterpret_cast<char*>(digest), 16));
}

// Piece lengths from 0 to 199, so empty inputs, parts of a block and runs over several blocks all
// can occur. The last piece may overshoot: for a total of 250, the draws 120, 90 and 60 sum to
// 270, and usha and md5 cut the 60 to 40. A total of 0 gives an empty list.
std::vector<size_t> randomPieces(std::mt19937_64& rng, size_t total) {
    std::vector<size_t> pieces;
    for (size_t at = 0; at < total;) {
        const size_t piece = rng() % 200;
        pieces.push_back(piece);
        at += piece;
    }
    return pieces;
}

// Named after their length in bits: 56 and 112 bytes. Each is just too long for its padding to fit
// into the same block: 56 + 1 + 8 is 65 against a block of 64, and 112 + 1 + 16 is 129 against
// 128, so a second block is needed.
const std::string k448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
const std::string k896 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopq"
    "rsmnopqrstnopqrstu";

TEST(Sha, Fips1802Vectors) {
    struct Vector {
        SHAversion variant;
        std::string message;
        // How often message is repeated to form the data: 1000 times 1000 letters makes the
        // message of one million "a".
        int repeat;
        const char* digest;
    };
    const Vector vectors[] = {
        {USHA_SHA1, "abc", 1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {USHA_SHA1, k448, 1, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {USHA_SHA1, std::string(1000, 'a'), 1000, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {USHA_SHA224, "abc", 1, "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
        {USHA_SHA224, k448, 1, "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525"},
        {USHA_SHA224, std::string(1000, 'a'), 1000,
         "20794655980c91d8bbb4c1ea97618a4bf03f42581948b2ee4ee7ad67"},
        {USHA_SHA256, "abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {USHA_SHA256, k448, 1, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {USHA_SHA256, std::string(1000, 'a'), 1000,
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {USHA_SHA384, "abc", 1,
         "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca13"
         "4c825a7"},
        {USHA_SHA384, k896, 1,
         "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa9"
         "1746039"},
        {USHA_SHA384, std::string(1000, 'a'), 1000,
         "9d0e1809716474cb086e834e310a4a1ced149e9c00f248527972cec5704c2a5b07b8b3dc38ecc4ebae97ddd87"
         "f3d8985"},
        {USHA_SHA512, "abc", 1,
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a"
         "3feebbd454d44"
         "23643ce80e2a9ac94fa54ca49f"},
        {USHA_SHA512, k896, 1,
         "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec"
         "4b5433ac7d3"
         "29eeb6dd26545e96e55b874be909"},
        {USHA_SHA512, std::string(1000, 'a'), 1000,
         "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce"
         "577c31beb00"
         "9c5c2c49aa2e4eadb217ad8cc09b"},
    };
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.digest);
        std::string data;
        for (int i = 0; i < v.repeat; ++i)
            data += v.message;
        // One piece per repetition, so the long message arrives in 1000 calls. As 1000 is a
        // multiple of neither 64 nor 128, most calls leave a partial block that the context must
        // carry over: the first leaves 40 bytes with blocks of 64 and 104 with blocks of 128.
        EXPECT_EQ(usha(v.variant, data, std::vector<size_t>(size_t(v.repeat), v.message.size())),
                  v.digest);
    }
}

// RFC 4634's messages that end inside a byte.
TEST(Sha, FinalBitsVectorsOfRfc4634) {
    struct Vector {
        SHAversion variant;
        std::string prefix;
        // The extra bits sit at the top of the byte: 0x98 with count 5 stands for the bits 10011,
        // and 0x80 with count 3 for 100.
        uint8_t bits;
        unsigned count;
        const char* digest;
    };
    const Vector vectors[] = {
        {USHA_SHA1, "", 0x98, 5, "29826b003b906e660eff4027ce98af3531ac75ba"},
        {USHA_SHA1, fromHex<std::string>("49b2aec2594bbe3a3b117542d94ac8"), 0x80, 3,
         "6239781e03729919c01955b3ffa8acb60b988340"},
        {USHA_SHA224, "", 0x68, 5, "e3b048552c3c387bcab37f6eb06bb79b96a4aee5ff27f51531a9551c"},
        {USHA_SHA256, "", 0x68, 5,
         "d6d3e02a31a84a8caa9718ed6c2057be09db45e7823eb5079ce7a573a3760f95"},
        {USHA_SHA384, "", 0x10, 5,
         "8d17be79e32b6718e07d8a603eb84ba0478f7fcfd1bb93995f7d1149e09143ac1ffcfc56820e469f3878d957a"
         "15a3fe4"},
        {USHA_SHA512, "", 0xB0, 5,
         "d4ee29a9e90985446b913cf1d1376c836f4be2c1cf3cada0720a6bf4857d886a7ecb3c4e4c0fa8c7f95214e41"
         "dc1b0d21b22a8"
         "4cc03bf8ce4845f34dd5bdbad4"},
    };
    for (const auto& v : vectors)
        EXPECT_EQ(usha(v.variant, v.prefix, {}, v.bits, v.count), v.digest);
}

// Perl's Digest::SHA takes bit-length messages as well and judges the rest.
TEST(Sha, RandomBitMessagesAgreeWithDigestSha) {
    auto rng = peerkit::seededGenerator();
    struct Case {
        std::string data;
        uint8_t bits;
        unsigned count;
    };
    std::vector<Case> cases;
    std::string input;
    for (int i = 0; i < 60; ++i) {
        // Up to 299 whole bytes, then 1 to 7 bits. The byte is random in full, so the bits below
        // the counted ones are noise that both sides have to ignore. Initializers in braces are
        // evaluated left to right, which keeps the order of the draws fixed.
        Case c{peerkit::randomBytes<std::string>(rng, rng() % 300), uint8_t(rng()),
               unsigned(1 + rng() % 7)};
        // Perl's split drops a leading empty field: an empty message travels as "-".
        input += (c.data.empty() ? "-" : hex(c.data)) + " " + hex(std::string(1, char(c.bits))) +
                 " " + std::to_string(c.count) + "\n";
        cases.push_back(c);
    }
    // Perl prints one line per case with five digests in the order of kVariants. A missing
    // Digest::SHA module makes perl exit with an error, which the status check reports.
    const auto judge = peerkit::run({"perl", "-MDigest::SHA", "-ne",
                                     "my ($d, $b, $n) = split; $d = '' if $d eq '-'; for my $a (1, "
                                     "224, 256, 384, 512) { my $s = Digest::SHA->new($a); "
                                     "$s->add(pack('H*', $d)); $s->add_bits(pack('H*', $b), $n); "
                                     "print $s->hexdigest, ' ' } print \"\\n\""},
                                    input);
    ASSERT_EQ(judge.status, 0);
    std::istringstream lines(judge.output);
    // The output is one stream of words, with >> skipping spaces and line ends alike. Cases and
    // variants must therefore be walked in the order they were sent, with one read per digest, or
    // the later comparisons would be shifted.
    for (const auto& c : cases) {
        SCOPED_TRACE(hex(c.data) + " " + hex(std::string(1, char(c.bits))) + " " +
                     std::to_string(c.count));
        for (SHAversion variant : kVariants) {
            std::string expected;
            lines >> expected;
            EXPECT_EQ(usha(variant, c.data, randomPieces(rng, c.data.size()), c.bits, c.count),
                      expected);
        }
    }
}

// Every length from 0 to 1000 bytes (so every block boundary), whole and in random pieces.
TEST(Digests, AllLengthsUpTo1000AgreeWithHashlib) {
    auto rng = peerkit::seededGenerator();
    std::vector<std::string> messages;
    std::string input;
    for (size_t length = 0; length <= 1000; ++length) {
        messages.push_back(peerkit::randomBytes<std::string>(rng, length));
        // An empty message is simply an empty line here: bytes.fromhex turns it into no bytes, so
        // it needs no placeholder as it does for Perl.
        input += hex(messages.back()) + "\n";
    }
    const auto judge = peerkit::run({"/usr/bin/python3", "-c",
                                     "import hashlib, sys\n"
                                     "for line in sys.stdin:\n"
                                     "    d = bytes.fromhex(line.strip())\n"
                                     "    print(' '.join(hashlib.new(n, d).hexdigest() for n in "
                                     "('md5', 'sha1', 'sha224', 'sha256', 'sha384', 'sha512')))\n"},
                                    input);
    ASSERT_EQ(judge.status, 0);
    std::istringstream lines(judge.output);
    for (const auto& m : messages) {
        SCOPED_TRACE(m.size());
        // Each message has six digests on its line: MD5 comes first and is read here, the five SHA
        // digests follow in the loop over kVariants.
        std::string expected;
        lines >> expected;
        EXPECT_EQ(md5(m), expected);
        EXPECT_EQ(md5(m, randomPieces(rng, m.size())), expected);
        for (SHAversion variant : kVariants) {
            lines >> expected;
            EXPECT_EQ(usha(variant, m), expected);
            EXPECT_EQ(usha(variant, m, randomPieces(rng, m.size())), expected);
        }
    }
}

TEST(Digests, AgreeWithOpensslDgstAtBlockBoundaries) {
    auto rng = peerkit::seededGenerator();
    const char* names[] = {"-sha1", "-sha224", "-sha256", "-sha384", "-sha512"};
    // Lengths on both sides of the point where padding needs another block. With blocks of 64, 55
    // + 1 + 8 just fits and 56 does not; with blocks of 128, 111 + 1 + 16 just fits and 112 does
    // not. 64 and 128 fill a block exactly.
    for (size_t length : {0, 55, 56, 64, 111, 112, 128, 1000}) {
        const std::string data = peerkit::randomBytes<std::string>(rng, length);
        for (size_t i = 0; i < 5; ++i) {
            const auto out = peerkit::run({"openssl", "dgst", names[i], "-r"}, data);
            ASSERT_EQ(out.status, 0);
            // With -r openssl prints the digest first, then a space and the source of the input,
            // so the text up to the first space is the digest.
            EXPECT_EQ(usha(kVariants[i], data), out.output.substr(0, out.output.find(' ')))
                << names[i] << length;
        }
        const auto out = peerkit::run({"openssl", "dgst", "-md5", "-r"}, data);
        EXPECT_EQ(md5(data), out.output.substr(0, out.output.find(' ')));
    }
}

// The published vectors shared by every layer, on portable code and on the CPU's extensions;
// RIPEMD-160 is not offered here.
TEST(Digests, PublishedVectorsOnEveryCpuPath) {
    // Translates the section names of the vector file. MD5 is missing because it has its own
    // functions and is handled apart below.
    const std::map<std::string, SHAversion> variants = {{"SHA-1", USHA_SHA1},
                                                        {"SHA-224", USHA_SHA224},
                                                        {"SHA-256", USHA_SHA256},
                                                        {"SHA-384", USHA_SHA384},
                                                        {"SHA-512", USHA_SHA512}};
    auto rng = peerkit::seededGenerator();
    // Counts the vectors used per section, for the check at the end.
    std::map<std::string, int> met;
    for (const auto& v : peerkit::readVectors("hash.vec")) {
        const std::string& section = v.at("Section");
        if (section != "MD5" && variants.count(section) == 0)
            continue;
        ++met[section];
        const std::string in = fromHex<std::string>(v.at("In"));
        for (bool extensions : {false, true}) {
            SCOPED_TRACE(section + (extensions ? " extensions " : " portable ") + v.at("In"));
            // Must come before the hashing, since it is meant to decide which code the calls below
            // run on.
            nexa::primitives::useCpuExtensions(extensions);
            const std::vector<size_t> pieces = randomPieces(rng, in.size());
            if (section == "MD5") {
                EXPECT_EQ(md5(in), v.at("Out"));
                EXPECT_EQ(md5(in, pieces), v.at("Out"));
            } else {
                EXPECT_EQ(usha(variants.at(section), in), v.at("Out"));
                EXPECT_EQ(usha(variants.at(section), in, pieces), v.at("Out"));
            }
        }
        // Leaves the extensions switched on for the tests that run later in the same process.
        nexa::primitives::useCpuExtensions(true);
    }
    // The five SHA sections and MD5 must each have occurred. Without this, a section missing from
    // the file or spelled differently would be skipped and the test would still pass.
    EXPECT_EQ(met.size(), variants.size() + 1);
}

TEST(Md5, EmptyTextAndOneShot) {
    unsigned char digest[16];
    // The one-shot function reports success as 1, unlike the USHA functions with their shaSuccess.
    // A length of 0 is a valid message with a digest of its own.
    EXPECT_EQ(MD5(reinterpret_cast<const unsigned char*>(""), 0, digest), 1);
    EXPECT_EQ(hex(std::string(reinterpret_cast<char*>(digest), 16)),
              "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(MD5(reinterpret_cast<const unsigned char*>("abc"), 3, digest), 1);
    EXPECT_EQ(hex(std::string(reinterpret_cast<char*>(digest), 16)),
              "900150983cd24fb0d6963f7d28e17f72");
}

// Walks one context through its states: refused arguments must leave it usable, a result closes it
// for input, input after that puts it into an error state, and a reset opens it again. The order
// of the calls is what is tested, so they can't be rearranged.
TEST(Sha, ResultCodes) {
    USHAContext ctx;
    uint8_t digest[USHAMaxHashSize], again[USHAMaxHashSize];
    EXPECT_EQ(USHAReset(&ctx, SHAversion(5)), shaBadParam);
    EXPECT_EQ(USHAReset(nullptr, USHA_SHA256), shaNull);
    for (SHAversion variant : kVariants) {
        SCOPED_TRACE(int(variant));
        ASSERT_EQ(USHAReset(&ctx, variant), shaSuccess);
        // A null pointer with a length above 0 is refused, yet the context stays good: the input
        // right after it must succeed.
        EXPECT_EQ(USHAInput(&ctx, nullptr, 3), shaNull);
        EXPECT_EQ(USHAInput(&ctx, bytes("abc"), 3), shaSuccess);
        // Asking for the result without a buffer must not use up the hash either, as the next call
        // still gets it.
        EXPECT_EQ(USHAResult(&ctx, nullptr), shaNull);
        ASSERT_EQ(USHAResult(&ctx, digest), shaSuccess);
        // The result may be fetched again and must be the same, so finishing the hash must not
        // happen twice.
        ASSERT_EQ(USHAResult(&ctx, again), shaSuccess);
        EXPECT_EQ(hex(std::string(reinterpret_cast<char*>(digest), size_t(USHAHashSize(variant)))),
                  hex(std::string(reinterpret_cast<char*>(again), size_t(USHAHashSize(variant)))));
        EXPECT_EQ(USHAFinalBits(&ctx, 0x80, 1), shaStateError);
        EXPECT_EQ(USHAInput(&ctx, bytes("x"), 1), shaStateError);
        // The same call succeeded twice above. It fails now because the refused input before it
        // left the context in its error state.
        EXPECT_EQ(USHAResult(&ctx, digest), shaStateError);

        ASSERT_EQ(USHAReset(&ctx, variant), shaSuccess);
        // Final bits are less than a byte: 8 of them would be a whole byte, which belongs in
        // USHAInput. The reset above is needed, or the state error would hide this code.
        EXPECT_EQ(USHAFinalBits(&ctx, 0, 8), shaBadParam);
    }
    // Both tables run parallel to kVariants. The last check ties the size in bytes to the one in
    // bits, such as 20 * 8 = 160 for SHA-1.
    const int blockSizes[] = {64, 64, 64, 128, 128}, hashBits[] = {160, 224, 256, 384, 512};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(USHABlockSize(kVariants[i]), blockSizes[i]);
        EXPECT_EQ(USHAHashSizeBits(kVariants[i]), hashBits[i]);
        EXPECT_EQ(USHAHashSize(kVariants[i]) * 8, hashBits[i]);
    }
}

}  // namespace
