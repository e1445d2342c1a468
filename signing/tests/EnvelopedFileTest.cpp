// Enveloped files for softhsm2's encryption certificate, opened by openssl cms -decrypt with the
// key as PEM, and envelopes made by openssl cms -encrypt opened with the token's key; the layout
// judged by asn1crypto.
#include "SigningTestSupport.h"
#include "cvCrypto.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <map>

namespace {

using Bytes = std::vector<unsigned char>;

// Gives each test a token with an encryption certificate and key under the id e5, and a second
// certificate for another key that is not added as a signer. encode() and decode() run the library
// with that id, while theirs() makes envelopes with openssl for whichever certificate is given.
// Both library calls need an OpenSession that has logged in, so the tests open one before calling
// them. encode() reports failure as -1 and decode() as 1.
class EnvelopedFileTest : public testing::Test {
protected:
    void SetUp() override {
        CertificateProfile encryption;
        encryption.usages = "key_encipherment,data_encipherment";
        // The id here must agree with the id member, which is what the library calls use to find
        // the key.
        recipient = token.addSigner("e5", encryption);
        other = token.certify(token.key(2048, 70), encryption);
    }

    std::string file(const std::string& name) const { return token.file(name); }

    int encode(const std::string& in, const std::string& out) const {
        return cvEncodeSC(in.c_str(), out.c_str(), id.data(), id.size());
    }

    int decode(const std::string& in, const std::string& out) const {
        return cvDecodeSC(in.c_str(), out.c_str(), nullptr, id.data(), id.size());
    }

    // openssl cms -encrypt of the file for the certificate with the cipher option.
    std::string theirs(const std::string& path, const std::string& certificate,
                       const std::string& cipher) const {
        // The name comes from the path and the cipher, not from the recipient. A second call for
        // the same file and cipher overwrites the first envelope, so its bytes must be used or
        // copied before then.
        const std::string envelope = path + cipher + ".p7e";
        peer({"openssl", "cms", "-encrypt", "-binary", "-outform", "DER", cipher, "-in", path,
              "-out", envelope, certificate});
        return envelope;
    }

    SigningToken token;
    SignerFiles recipient;
    SignerFiles other;
    const Bytes id = hexBytes("e5");
};

}  // namespace

TEST_F(EnvelopedFileTest, OurEnvelopesOpenWithOpensslAndTheToken) {
    std::mt19937_64 rng = peerkit::seededGenerator();
    OpenSession session;
    // An empty file, exactly one cipher block, many whole blocks, and a length that leaves one
    // byte over.
    for (const size_t n : {size_t(0), size_t(8), size_t(4096), size_t(100001)}) {
        SCOPED_TRACE(n);
        const std::string path =
            token.document("plain.bin", peerkit::randomBytes<std::string>(rng, n));
        const std::string envelope = file("plain.bin.p7e");
        ASSERT_EQ(encode(path, envelope), 0) << cvGetErrorText();
        // openssl opens the envelope with the private key from its file, so this check does not
        // depend on the token; the decode below then goes through the token.
        peer({"openssl", "cms", "-decrypt", "-inform", "DER", "-in", envelope, "-recip",
              recipient.certificatePem, "-inkey", recipient.key, "-out", file("theirs.out")});
        EXPECT_EQ(peerkit::run({"cmp", path, file("theirs.out")}).status, 0);
        ASSERT_EQ(decode(envelope, file("ours.out")), 0) << cvGetErrorText();
        EXPECT_EQ(peerkit::run({"cmp", path, file("ours.out")}).status, 0);
        // The script prints a name and a value on each line, and the cut is at the first space.
        std::map<std::string, std::string> facts;
        for (const std::string& line : linesOf(peerScript({"enveloped", envelope})))
            facts[line.substr(0, line.find(' '))] = line.substr(line.find(' ') + 1);
        // The expected layout: enveloped data for one recipient, the key encrypted with RSA and
        // the content with triple DES in CBC mode. A 2048-bit key gives 256 encrypted bytes.
        // Padding always adds 1 to 8 bytes, so 8 bytes become 8 / 8 * 8 + 8 = 16, and 100001
        // become 100008.
        const std::map<std::string, std::string> expected = {
            {"contentType", "1.2.840.113549.1.7.3"},
            {"version", "v0"},
            {"recipients", "1"},
            {"recipientVersion", "v0"},
            {"rid", "issuer_and_serial_number"},
            {"keyEncryption", "1.2.840.113549.1.1.1/0500"},
            {"encryptedKeyLength", "256"},
            {"eContentType", "1.2.840.113549.1.7.1"},
            {"contentEncryption", "1.2.840.113549.3.7"},
            {"ivLength", "8"},
            {"encryptedLength", std::to_string(n / 8 * 8 + 8)},
        };
        // A fact the script did not print reads as an empty string and fails the comparison.
        for (const auto& [name, value] : expected)
            EXPECT_EQ(facts[name], value) << name;
    }
}

TEST_F(EnvelopedFileTest, OpensslEnvelopesOpenInTheCipherTheyName) {
    const std::string path = token.document("plain.txt", "testo riservato\r\n");
    OpenSession session;
    // encode() writes triple DES, but decode() has to follow the cipher named in the envelope,
    // including AES with its different key and block sizes.
    for (const char* cipher : {"-des3", "-aes-256-cbc", "-aes-128-cbc"}) {
        SCOPED_TRACE(cipher);
        ASSERT_EQ(decode(theirs(path, recipient.certificatePem, cipher), file("out")), 0)
            << cvGetErrorText();
        EXPECT_EQ(peerkit::readFile<std::string>(file("out")), "testo riservato\r\n");
    }
}

TEST_F(EnvelopedFileTest, EnvelopesTheTokenCannotOpenLeaveTheTargetAlone) {
    std::mt19937_64 rng = peerkit::seededGenerator();
    const std::string path =
        token.document("plain.bin", peerkit::randomBytes<std::string>(rng, 5000));
    const std::string ours = theirs(path, recipient.certificatePem, "-aes-256-cbc");
    // The last block flipped: its padding no longer holds.
    std::string flipped = peerkit::readFile<std::string>(ours);
    flipped[flipped.size() - 1] ^= 0x5A;
    peerkit::writeFile(file("flipped.p7e"), flipped);
    // des-ede3-cbc's identifier turned into one no library knows (1.2.840.113549.3.127).
    std::string unknown =
        peerkit::readFile<std::string>(theirs(path, recipient.certificatePem, "-des3"));
    // The explicit length covers the eight content bytes of the identifier, whose last one is the
    // 7 in 1.2.840.113549.3.7.
    const std::string des3Oid("\x2A\x86\x48\x86\xF7\x0D\x03\x07", 8);
    // Without a match, the index below would be computed from npos.
    ASSERT_NE(unknown.find(des3Oid), std::string::npos);
    // Both 7 and 127 fit in one byte of an identifier, so the DER lengths stay right and only the
    // cipher becomes unknown.
    unknown[unknown.find(des3Oid) + 7] = 0x7F;
    peerkit::writeFile(file("unknown.p7e"), unknown);
    peerkit::writeFile(file("garbage.p7e"), "non una busta");
    // A valid message of the wrong kind: it must be refused with the same code as plain garbage.
    peer({"openssl", "cms", "-sign", "-binary", "-nodetach", "-in", path, "-signer",
          recipient.certificatePem, "-inkey", recipient.key, "-outform", "DER", "-out",
          file("signed.p7m")});
    struct Case {
        std::string name;
        std::string envelope;
        uint64_t code;
        const char* text;
    };
    // A wrong recipient and damaged content share one code, so the caller cannot tell them apart;
    // an unknown cipher has its own. The triple DES envelope made here reuses the file name of the
    // one read above, whose altered bytes are already saved elsewhere.
    const Case cases[] = {
        {"another recipient", theirs(path, other.certificatePem, "-des3"), 0x90000042,
         "Errore nella decifratura"},
        {"a flipped last block", file("flipped.p7e"), 0x90000042, "Errore nella decifratura"},
        {"an unknown cipher", file("unknown.p7e"), 0x90000041, "Metodo di cifratura sconosciuto"},
        {"no envelope", file("garbage.p7e"), 0x90000006, "Unable to load PKCS7 object"},
        {"a signed envelope", file("signed.p7m"), 0x90000006, "Unable to load PKCS7 object"},
        {"no file", file("missing.p7e"), 0x90000008, "Error in function 'BIO_read_filename'"},
    };
    const std::string target = token.document("target.bin", "contenuto precedente");
    OpenSession session;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each envelope is decoded twice, first onto a file with earlier content that must
        // survive, then to a path that does not exist and must not be created.
        EXPECT_EQ(decode(c.envelope, target), 1);
        EXPECT_EQ(cvGetLastError(), c.code);
        EXPECT_STREQ(cvGetErrorText(), c.text);
        EXPECT_EQ(peerkit::readFile<std::string>(target), "contenuto precedente");
        // Checked before the second call too, so a file left by an earlier case is not blamed on
        // this one.
        EXPECT_FALSE(std::filesystem::exists(file("fresh.bin")));
        EXPECT_EQ(decode(c.envelope, file("fresh.bin")), 1);
        EXPECT_FALSE(std::filesystem::exists(file("fresh.bin"))) << "no output";
    }
}

TEST_F(EnvelopedFileTest, BothDirectionsNeedALogin) {
    const std::string path = token.document("plain.txt", "testo\n");
    // The session is opened without a login, and both directions then fail with the same stored
    // code, though with different return values.
    OpenSession session(false);
    EXPECT_EQ(encode(path, file("out.p7e")), -1);
    EXPECT_EQ(cvGetLastError(), 0x90000034u);
    EXPECT_EQ(decode(theirs(path, recipient.certificatePem, "-des3"), file("out")), 1);
    EXPECT_EQ(cvGetLastError(), 0x90000034u);
    EXPECT_FALSE(std::filesystem::exists(file("out.p7e")));
}

TEST_F(EnvelopedFileTest, TheTokenDeciphersAWholeKeyBlockIntoRoomEnough) {
    // Twenty-four characters, the size of a triple DES key.
    const std::string key = token.document("key.bin", "0123456789abcdef01234567");
    peer({"openssl", "pkeyutl", "-encrypt", "-certin", "-inkey", recipient.certificatePem, "-in",
          key, "-out", file("key.enc")});
    const Bytes encrypted = fileBytes(file("key.enc"));
    // An RSA block is as long as the modulus, 2048 / 8 = 256 bytes, whatever the length of the key
    // inside.
    ASSERT_EQ(encrypted.size(), 256u);
    FILE* pem = fopen(recipient.publicKey.c_str(), "r");
    ASSERT_NE(pem, nullptr);
    // The key returned belongs to the test and is freed at its end.
    EVP_PKEY* publicKey = PEM_read_PUBKEY(pem, nullptr, nullptr, nullptr);
    fclose(pem);
    OpenSession session;
    unsigned char out[266];
    // The result is the length of the recovered key once the padding is gone, 24, and not the 256
    // of the block.
    EXPECT_EQ(
        cvTokenDecryptKey(out, encrypted.data(), encrypted.size(), publicKey, id.data(), id.size()),
        24);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 24), "0123456789abcdef01234567");
    // The capacity passed is 8, less than the 24 bytes needed, so the call must refuse even though
    // the array itself is larger.
    EXPECT_EQ(cvTokenDecrypt(encrypted.data(), encrypted.size(), out, 8, id.data(), id.size()), -1)
        << "no room for the key";
    // An id under which the fixture has put no key.
    const Bytes stranger = hexBytes("e6");
    EXPECT_EQ(cvTokenDecrypt(encrypted.data(), encrypted.size(), out, sizeof out, stranger.data(),
                             stranger.size()),
              -1);
    // cvTokenDecrypt tells of these failures only by its return value; a caller that looks at the
    // last error alone would miss them.
    EXPECT_EQ(cvGetLastError(), 0u) << "nothing stored";
    EVP_PKEY_free(publicKey);
}

TEST_F(EnvelopedFileTest, TheToolEnvelopesForTheTokensEncryptionCertificate) {
    std::mt19937_64 rng = peerkit::seededGenerator();
    const std::string path =
        token.document("plain.bin", peerkit::randomBytes<std::string>(rng, 4096));
    // The newline ends the PIN as a line of the tool's input.
    const std::string pin = std::string(userPin) + "\n";
    // No key id is passed: the tool has to find the encryption certificate on the token by itself.
    EXPECT_EQ(signingTool({"encrypt", softhsmModule, path, file("tool.p7e")}, pin),
              std::make_pair(0, std::string("OK")));
    EXPECT_EQ(signingTool({"decrypt", softhsmModule, file("tool.p7e"), file("tool.out")}, pin),
              std::make_pair(0, std::string("OK")));
    EXPECT_EQ(peerkit::run({"cmp", path, file("tool.out")}).status, 0);
    // A wrong PIN ends with status 1 and its own message, and must leave no output file behind.
    EXPECT_EQ(
        signingTool({"decrypt", softhsmModule, file("tool.p7e"), file("wrong.out")}, "0000\n"),
        std::make_pair(1, std::string("PIN errato")));
    EXPECT_FALSE(std::filesystem::exists(file("wrong.out")));
}
