// MD5, SHA-256, AES and RC4 against openssl and python3-cryptography.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "primitive_types/primt_crypto.h"
#include "primitives/cpu_features.h"
#include "testing/peerkit/peerkit.h"

using namespace peerkit;

namespace {

// Compares the library's digests and ciphers with independent implementations run as child
// processes, on random data from a seeded generator and on published vectors. The helpers md5 and
// sha256 feed a message in pieces of a chosen size, while openssl_digest and openssl_enc supply
// the expected bytes. Most tests split their input over several calls, because the state carried
// from one call to the next is where block code goes wrong. The switches between CPU instructions
// and portable code belong to no context, so a test that turns them off has to turn them on again.
const unsigned char* u(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// The message goes to the program's standard input. With -r the digest is printed first and the
// input's name after it, so the first word is the result.
std::string openssl_digest(const std::string& algo, const std::string& data) {
    ProgramResult out = run({"openssl", "dgst", "-" + algo, "-r"}, data);
    EXPECT_EQ(out.status, 0);
    return firstWord(out.output);
}

// The piece size must not be 0, or the loop would never advance. An empty message makes no update
// call at all, so final directly follows init. 1000 bytes in pieces of 63 make 15 full updates and
// a last one of 55.
std::string md5(const std::string& data, size_t piece) {
    rvpdf_md5_ctx ctx;
    rvpdf_md5_init(&ctx);
    for (size_t at = 0; at < data.size(); at += piece)
        rvpdf_md5_update(&ctx, u(data) + at, unsigned(std::min(piece, data.size() - at)));
    unsigned char digest[16];
    rvpdf_md5_final(&ctx, digest);
    return hex(digest, 16);
}

// Has the same signature as md5, so that both fit the table of function pointers in
// PublishedVectorsOnEveryCpuPath.
std::string sha256(const std::string& data, size_t piece) {
    rvpdf_sha256_ctx ctx;
    rvpdf_sha256_init(&ctx);
    for (size_t at = 0; at < data.size(); at += piece)
        rvpdf_sha256_update(&ctx, u(data) + at, unsigned(std::min(piece, data.size() - at)));
    unsigned char digest[32];
    rvpdf_sha256_final(&ctx, digest);
    return hex(digest, 32);
}

TEST(Digests, AgreeWithOpenssl) {
    auto rng = seededGenerator();
    // Both digests pad with one marker byte and an 8-byte length. 55 bytes therefore just fill a
    // 64-byte block, 56 force a second one, and 64 leave the padding a block of its own.
    std::vector<std::string> messages = {"",
                                         "abc",
                                         std::string(55, 'a'),
                                         std::string(56, 'b'),
                                         std::string(64, 'c'),
                                         randomBytes<std::string>(rng, 1000),
                                         randomBytes<std::string>(rng, 4097)};
    for (const std::string& m : messages) {
        std::string want_md5 = openssl_digest("md5", m);
        std::string want_sha = openssl_digest("sha256", m);
        // 100000 exceeds the longest message and so means one call; 63 and 64 fall just short of a
        // block and exactly on one.
        for (size_t piece : {size_t(100000), size_t(1), size_t(63), size_t(64)}) {
            EXPECT_EQ(md5(m, piece), want_md5) << m.size() << " in pieces of " << piece;
            EXPECT_EQ(sha256(m, piece), want_sha) << m.size() << " in pieces of " << piece;
        }
    }
    // Known values for "abc", which hold without relying on the openssl program.
    EXPECT_EQ(md5("abc", 3), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(sha256("abc", 3), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The published vectors shared by every layer, on portable code and on the CPU's extensions.
TEST(Digests, PublishedVectorsOnEveryCpuPath) {
    const std::map<std::string, std::string (*)(const std::string&, size_t)> digests = {
        {"MD5", md5}, {"SHA-256", sha256}};
    // Counts the vectors seen for each digest. Sections with other names are skipped, so without
    // the count a renamed section would let the test pass having checked nothing.
    std::map<std::string, int> met;
    for (const auto& v : peerkit::readVectors("hash.vec")) {
        auto digest = digests.find(v.at("Section"));
        if (digest == digests.end())
            continue;
        ++met[digest->first];
        const std::string in = peerkit::fromHex<std::string>(v.at("In"));
        for (bool extensions : {false, true}) {
            SCOPED_TRACE(digest->first + (extensions ? " extensions " : " portable ") + v.at("In"));
            nexa::primitives::useCpuExtensions(extensions);
            // The size plus 1 gives the whole input in one call and stays above 0 even when the
            // input is empty.
            for (size_t piece : {size_t(1), size_t(63), size_t(65), in.size() + 1})
                EXPECT_EQ(digest->second(in, piece), v.at("Out")) << "pieces of " << piece;
        }
        nexa::primitives::useCpuExtensions(true);
    }
    EXPECT_EQ(met.size(), digests.size());
}

TEST(Digests, FinalClearsTheContext) {
    rvpdf_sha256_ctx ctx;
    rvpdf_sha256_init(&ctx);
    rvpdf_sha256_update(&ctx, u("abc"), 3);
    unsigned char digest[32];
    rvpdf_sha256_final(&ctx, digest);
    rvpdf_sha256_ctx zero;
    // The comparison covers the whole struct, padding included, so final has to clear it as one
    // block of memory, not field by field.
    memset(&zero, 0, sizeof zero);
    EXPECT_EQ(memcmp(&ctx, &zero, sizeof ctx), 0);
}

// Key and IV are passed in hex. An empty iv leaves the -iv option out, which is how the ECB calls
// use it.
std::string openssl_enc(const std::string& cipher, bool decrypt, const std::string& key,
                        const std::string& iv, const std::string& data) {
    std::vector<std::string> options = {"-" + cipher, "-K", hex(key)};
    if (decrypt)
        options.push_back("-d");
    if (!iv.empty())
        options.insert(options.end(), {"-iv", hex(iv)});
    const Bytes out = opensslEnc(options, bytesOf(data));
    return std::string(out.begin(), out.end());
}

TEST(Aes, AgreesWithOpenssl) {
    auto rng = seededGenerator();
    for (int bits : {128, 192, 256}) {
        SCOPED_TRACE(bits);
        std::string key = randomBytes<std::string>(rng, size_t(bits / 8));
        std::string iv = randomBytes<std::string>(rng, 16);
        std::string plain = randomBytes<std::string>(rng, 48);
        std::string name = "aes-" + std::to_string(bits);
        rvpdf_aes_ctx enc, dec;
        ASSERT_EQ(rvpdf_aes_setkey_enc(&enc, u(key), bits), 0);
        ASSERT_EQ(rvpdf_aes_setkey_dec(&dec, u(key), bits), 0);
        // The number of rounds: 128 bits give 10, 192 give 12 and 256 give 14.
        EXPECT_EQ(enc.nr, bits / 32 + 6);

        // ECB, block by block.
        std::string ecb = openssl_enc(name + "-ecb", false, key, "", plain);
        std::string out(48, 0), back(48, 0);
        // Decryption starts from openssl's ciphertext and not from out, so an error made alike in
        // both directions cannot cancel itself.
        for (int i = 0; i < 48; i += 16) {
            rvpdf_aes_crypt_ecb(&enc, RVPDF_AES_ENCRYPT, u(plain) + i,
                                reinterpret_cast<unsigned char*>(&out[i]));
            rvpdf_aes_crypt_ecb(&dec, RVPDF_AES_DECRYPT, u(ecb) + i,
                                reinterpret_cast<unsigned char*>(&back[i]));
        }
        EXPECT_EQ(out, ecb);
        EXPECT_EQ(back, plain);

        // CBC in two calls of 32 and 16 bytes continues one chain.
        std::string cbc = openssl_enc(name + "-cbc", false, key, iv, plain);
        // The cipher calls move the chaining value on in this buffer, so it is a copy of iv and is
        // loaded afresh before each new chain.
        unsigned char ivbuf[16];
        memcpy(ivbuf, iv.data(), 16);
        rvpdf_aes_crypt_cbc(&enc, RVPDF_AES_ENCRYPT, 32, ivbuf, u(plain),
                            reinterpret_cast<unsigned char*>(&out[0]));
        rvpdf_aes_crypt_cbc(&enc, RVPDF_AES_ENCRYPT, 16, ivbuf, u(plain) + 32,
                            reinterpret_cast<unsigned char*>(&out[32]));
        EXPECT_EQ(out, cbc);
        memcpy(ivbuf, iv.data(), 16);
        // The split is now 16 and 32 bytes, the reverse of the one used for encryption, so the
        // chain is cut at another block.
        rvpdf_aes_crypt_cbc(&dec, RVPDF_AES_DECRYPT, 16, ivbuf, u(cbc),
                            reinterpret_cast<unsigned char*>(&back[0]));
        rvpdf_aes_crypt_cbc(&dec, RVPDF_AES_DECRYPT, 32, ivbuf, u(cbc) + 16,
                            reinterpret_cast<unsigned char*>(&back[16]));
        EXPECT_EQ(back, plain);

        // CFB-128 over an odd length, in two calls.
        std::string plain_odd = plain.substr(0, 37);
        std::string cfb = openssl_enc(name + "-cfb", false, key, iv, plain_odd);
        std::string cfb_out(37, 0), cback(37, 0);
        // Position within the current 16-byte block of key stream, kept between calls. The first
        // 20 bytes end 4 into the second block, and the next call must go on from there.
        int off = 0;
        memcpy(ivbuf, iv.data(), 16);
        rvpdf_aes_crypt_cfb128(&enc, RVPDF_AES_ENCRYPT, 20, &off, ivbuf, u(plain_odd),
                               reinterpret_cast<unsigned char*>(&cfb_out[0]));
        rvpdf_aes_crypt_cfb128(&enc, RVPDF_AES_ENCRYPT, 17, &off, ivbuf, u(plain_odd) + 20,
                               reinterpret_cast<unsigned char*>(&cfb_out[20]));
        EXPECT_EQ(cfb_out, cfb);
        off = 0;
        memcpy(ivbuf, iv.data(), 16);
        // CFB runs the block cipher forwards in both directions, so decryption takes the
        // encryption key schedule too.
        rvpdf_aes_crypt_cfb128(&enc, RVPDF_AES_DECRYPT, 37, &off, ivbuf, u(cfb),
                               reinterpret_cast<unsigned char*>(&cback[0]));
        EXPECT_EQ(cback, plain_odd);
    }
}

// Decryption of many blocks, in pieces that split the interleaved groups, on the AES instructions
// (where the CPU has them) and on the tables.
TEST(Aes, CbcDecryptionAgreesOnEveryPath) {
    auto rng = seededGenerator();
    for (bool cpu : {true, false}) {
        rvpdf_aes_use_cpu(cpu);
        for (int bits : {128, 192, 256}) {
            SCOPED_TRACE(std::to_string(bits) + (cpu ? " cpu" : " tables"));
            std::string key = randomBytes<std::string>(rng, size_t(bits / 8));
            std::string iv = randomBytes<std::string>(rng, 16);
            // 37 blocks, decrypted below as 5 and then 32, so the second call starts at byte 80.
            std::string plain = randomBytes<std::string>(rng, 16 * 37);
            std::string cbc =
                openssl_enc("aes-" + std::to_string(bits) + "-cbc", false, key, iv, plain)
                    .substr(0, plain.size());
            rvpdf_aes_ctx dec;
            ASSERT_EQ(rvpdf_aes_setkey_dec(&dec, u(key), bits), 0);
            unsigned char ivbuf[16];
            memcpy(ivbuf, iv.data(), 16);
            std::string back = cbc;
            unsigned char* p = reinterpret_cast<unsigned char*>(&back[0]);
            // In place, as the filters decrypt.
            rvpdf_aes_crypt_cbc(&dec, RVPDF_AES_DECRYPT, 16 * 5, ivbuf, p, p);
            // In place, each ciphertext block is overwritten by its plaintext although the next
            // block still needs it for chaining. The code must save it first, also across the
            // border between the two calls.
            rvpdf_aes_crypt_cbc(&dec, RVPDF_AES_DECRYPT, 16 * 32, ivbuf, p + 80, p + 80);
            EXPECT_EQ(back, plain);
        }
    }
    rvpdf_aes_use_cpu(true);
}

TEST(Aes, OtherKeyLengthsLeaveTheContextAlone) {
    rvpdf_aes_ctx ctx;
    // A fill pattern that is not zero makes any write to the context visible, clearing included.
    // The refused lengths are 100 and 64 bits.
    memset(&ctx, 0x5A, sizeof ctx);
    rvpdf_aes_ctx before = ctx;
    unsigned char key[32] = {};
    EXPECT_EQ(rvpdf_aes_setkey_dec(&ctx, key, 100), -1);
    EXPECT_EQ(rvpdf_aes_setkey_enc(&ctx, key, 64), -1);
    EXPECT_EQ(memcmp(&ctx, &before, sizeof ctx), 0);
}

TEST(Rc4, AgreesWithPythonCryptography) {
    auto rng = seededGenerator();
    std::string plain = randomBytes<std::string>(rng, 300);
    for (size_t keylen : {5, 10, 16}) {
        std::string key = randomBytes<std::string>(rng, keylen);
        // The module that holds ARC4 differs between releases of the Python library, so the script
        // tries one place and falls back to the other. Key and data travel as hex arguments, and
        // the result comes back as one line of hex.
        std::string script =
            "import sys\n"
            "try:\n"
            "    from cryptography.hazmat.decrepit.ciphers.algorithms import ARC4\n"
            "except ImportError:\n"
            "    from cryptography.hazmat.primitives.ciphers.algorithms import ARC4\n"
            "from cryptography.hazmat.primitives.ciphers import Cipher\n"
            "key = bytes.fromhex(sys.argv[1]); data = bytes.fromhex(sys.argv[2])\n"
            "enc = Cipher(ARC4(key), mode=None).encryptor()\n"
            "print((enc.update(data) + enc.finalize()).hex())\n";
        ProgramResult rc4 = run({"/usr/bin/python3", "-c", script, hex(key), hex(plain)});
        ASSERT_EQ(rc4.status, 0);
        // Drops the line end that print adds, so that only the hex digits are compared.
        std::string want = rc4.output.substr(0, rc4.output.find('\n'));
        rvpdf_arc4_ctx ctx;
        rvpdf_arc4_init(&ctx, u(key), unsigned(keylen));
        std::string out(plain.size(), 0);
        // In two pieces: the context carries the key stream on.
        rvpdf_arc4_encrypt(&ctx, reinterpret_cast<unsigned char*>(&out[0]), u(plain), 100);
        rvpdf_arc4_encrypt(&ctx, reinterpret_cast<unsigned char*>(&out[100]), u(plain) + 100, 200);
        EXPECT_EQ(hex(out), want) << keylen;
    }
}

}  // namespace
