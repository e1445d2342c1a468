// PKCS#8 private keys against openssl (pkcs8 -topk8, rsa -check, rsa -traditional) and asn1crypto:
// plain and encrypted forms round-trip byte for byte, PEM files pass between us and openssl, and
// keys of algorithms not read here are refused.
#include "AlgorithmIdentifier.h"
#include "Asn1TestSupport.h"
#include "Attributes.h"
#include "DeviceTestSupport.h"
#include "EncryptedPrivateKeyInfo.h"
#include "Key.h"
#include "PrivateKeyInfo.h"
#include "RSAPrivateKey.h"
#include "SecureBuffer.h"
#include "UTF8.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>

using namespace peerkit;

namespace {

std::string textOf(char* text) {
    std::unique_ptr<char[]> owned(text);
    return owned ? owned.get() : "";
}

std::string rsaKey(const TempDir& dir) {
    const std::string pem = dir.file("rsa.pem");
    runOk({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out",
           pem});
    return pem;
}

Bytes pkcs8Der(const TempDir& dir, const std::string& keyPem, std::vector<std::string> extra) {
    const std::string out = dir.file("pkcs8.der");
    std::vector<std::string> args{"openssl",  "pkcs8", "-topk8", "-in", keyPem,
                                  "-outform", "DER",   "-out",   out};
    args.insert(args.end(), extra.begin(), extra.end());
    runOk(args);
    return readFile(out);
}

std::string modulusOf(const std::string& keyPem) {
    return runOk({"openssl", "rsa", "-in", keyPem, "-noout", "-modulus"});
}

struct Fd {
    explicit Fd(int fd) : fd(fd) {}
    ~Fd() {
        if (fd >= 0)
            close(fd);
    }
    int fd;
};

}  // namespace

TEST(Pkcs8, PlainKeysRoundTripWithOpensslAndAsn1crypto) {
    TempDir dir;
    const std::string pem = rsaKey(dir);
    const Bytes plain = pkcs8Der(dir, pem, {"-nocrypt"});
    PrivateKeyInfo info;
    ASSERT_EQ(decodeAll(info, plain), 1);
    EXPECT_EQ(toHex(encodeAll(info)), toHex(plain));
    EXPECT_EQ(textOf(info.getPrivateKeyAlgorithmText()), "1.2.840.113549.1.1.1");
    ASSERT_NE(info.peekPrivateKey(), nullptr);
    EXPECT_EQ(info.peekPrivateKey()->getKeyType(), 1);
    std::unique_ptr<PrivateKeyInfo> copy(info.clone());
    EXPECT_EQ(toHex(encodeAll(*copy)), toHex(plain));

    // asn1crypto adds an attribute ([0] IMPLICIT SET OF Attribute).
    writeFile(dir / "plain.der", plain);
    const Bytes withAttributes =
        fromHex(runOk({"/usr/bin/python3", "-c",
                       "import sys\nfrom asn1crypto import keys, core\n"
                       "k = keys.PrivateKeyInfo.load(open(sys.argv[1], 'rb').read())\n"
                       "k['attributes'] = [{'type': '1.2.840.113549.1.9.20', "
                       "'values': [core.BMPString('signing key')]}]\n"
                       "print(k.dump(force=True).hex())",
                       dir.file("plain.der")}));
    PrivateKeyInfo attributed;
    ASSERT_EQ(decodeAll(attributed, withAttributes), 1);
    std::unique_ptr<Attributes> attributes(attributed.getAttributes());
    ASSERT_NE(attributes, nullptr);
    EXPECT_EQ(attributes->getCount(), 1);
    EXPECT_EQ(toHex(encodeAll(attributed)), toHex(withAttributes));
}

TEST(Pkcs8, KeysOfOtherAlgorithmsAndDamagedFormsFail) {
    TempDir dir;
    runOk({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
           dir.file("ec.pem")});
    PrivateKeyInfo ec;
    EXPECT_EQ(decodeAll(ec, pkcs8Der(dir, dir.file("ec.pem"), {"-nocrypt"})), 0);

    const Bytes plain = pkcs8Der(dir, rsaKey(dir), {"-nocrypt"});
    // Something after the key that is not the attributes is not this structure's: still 1.
    Bytes trailing = plain;
    trailing.insert(trailing.end(), {0x05, 0x00});
    Buffer in;
    in.assign(trailing.data(), uint32_t(trailing.size()));
    PrivateKeyInfo tolerant;
    EXPECT_EQ(tolerant.decode(&in), 1);
    for (size_t cut = 0; cut < plain.size(); cut += 7) {
        PrivateKeyInfo prefix;
        EXPECT_EQ(decodeAll(prefix, Bytes(plain.begin(), plain.begin() + long(cut))), 0) << cut;
    }
    for (size_t at = 0; at < plain.size(); ++at) {
        Bytes flipped = plain;
        flipped[at] ^= 0xFF;
        Buffer damaged;
        damaged.assign(flipped.data(), uint32_t(flipped.size()));
        PrivateKeyInfo info;
        info.decode(&damaged);
    }
}

TEST(Pkcs8, PemFilesPassBetweenUsAndOpenssl) {
    TempDir dir;
    const std::string pem = rsaKey(dir);
    PrivateKeyInfo info;
    ASSERT_EQ(decodeAll(info, pkcs8Der(dir, pem, {"-nocrypt"})), 1);
    {
        Fd out(open(dir.file("ours.pem").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
        Buffer work;
        ASSERT_TRUE(info.writePem(out.fd, &work));
    }
    const std::string ours = readFile<std::string>(dir.file("ours.pem"));
    EXPECT_EQ(ours.rfind("-----BEGIN RSA PRIVATE KEY-----\r\n", 0), 0u);
    EXPECT_NE(runOk({"openssl", "rsa", "-check", "-noout", "-in", dir.file("ours.pem")})
                  .find("RSA key ok"),
              std::string::npos);
    EXPECT_EQ(modulusOf(dir.file("ours.pem")), modulusOf(pem));

    runOk({"openssl", "rsa", "-in", pem, "-traditional", "-out", dir.file("traditional.pem")});
    PrivateKeyInfo read;
    Fd in(open(dir.file("traditional.pem").c_str(), O_RDONLY));
    Buffer work;
    ASSERT_TRUE(read.readPem(in.fd, &work));
    EXPECT_EQ(textOf(read.getPrivateKeyAlgorithmText()), "1.2.840.113549.1.1.1");
    EXPECT_EQ(toHex(encodeAll(read)), toHex(encodeAll(info)));
}

TEST(Pkcs8, EncryptedFormsRoundTrip) {
    TempDir dir;
    const std::string pem = rsaKey(dir);
    for (const char* scheme : {"PBE-SHA1-3DES", "PBE-SHA1-2DES", "PBE-SHA1-RC2-40"}) {
        SCOPED_TRACE(scheme);
        const Bytes der = pkcs8Der(dir, pem,
                                   {"-v1", scheme, "-passout", "pass:secret", "-provider", "legacy",
                                    "-provider", "default"});
        EncryptedPrivateKeyInfo info;
        ASSERT_EQ(decodeAll(info, der), 1);
        EXPECT_EQ(toHex(encodeAll(info)), toHex(der));
        std::unique_ptr<EncryptedPrivateKeyInfo> copy(info.clone());
        EXPECT_EQ(toHex(encodeAll(*copy)), toHex(der));
        EXPECT_GT(info.getEncryptedDataLength(), 600u);
        {
            Fd out(open(dir.file("enc.pem").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
            Buffer work;
            ASSERT_TRUE(info.writePem(out.fd, &work));
        }
        // openssl reads our PEM under its own label.
        EXPECT_EQ(readFile<std::string>(dir.file("enc.pem"))
                      .rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----", 0),
                  0u);
        runOk({"openssl", "pkcs8", "-in", dir.file("enc.pem"), "-passin", "pass:secret", "-out",
               dir.file("back.pem"), "-provider", "legacy", "-provider", "default"});
        EXPECT_EQ(modulusOf(dir.file("back.pem")), modulusOf(pem));
        EncryptedPrivateKeyInfo read;
        Fd in(open(dir.file("enc.pem").c_str(), O_RDONLY));
        Buffer work;
        ASSERT_EQ(read.readPem(in.fd, &work), 1);
        EXPECT_EQ(toHex(encodeAll(read)), toHex(der));
    }
    // The data as a BIT STRING is read, and written back as an OCTET STRING.
    const Bytes bits = fromHex("30 0F 30 08 06 06 2A 86 48 86 F7 0D 03 03 01 02 03");
    const Bytes octets = fromHex("30 0E 30 08 06 06 2A 86 48 86 F7 0D 04 02 02 02");
    EncryptedPrivateKeyInfo fromBits;
    ASSERT_EQ(decodeAll(fromBits, bits), 1);
    EXPECT_EQ(fromBits.getEncryptedDataLength(), 2u);
    EXPECT_EQ(toHex(encodeAll(fromBits)), toHex(octets));
    EncryptedPrivateKeyInfo empty;
    EXPECT_EQ(empty.getEncryptedData(), nullptr);
}

TEST(Pkcs8, EncryptedKeysInteroperateWithOpenssl) {
    TempDir dir;
    const std::string pem = rsaKey(dir);
    BuiltInDevice builtIn;
    const UTF8 password("secret");
    const UTF8 wrong("Secret");
    for (const char* scheme :
         {"PBE-SHA1-3DES", "PBE-SHA1-2DES", "PBE-SHA1-RC2-40", "PBE-SHA1-RC2-128"}) {
        SCOPED_TRACE(scheme);
        EncryptedPrivateKeyInfo theirs;
        ASSERT_EQ(decodeAll(theirs, pkcs8Der(dir, pem,
                                             {"-v1", scheme, "-passout", "pass:secret", "-provider",
                                              "legacy", "-provider", "default"})),
                  1);
        SecureBuffer work(&builtIn.device, 10);
        std::unique_ptr<PrivateKeyInfo> opened(theirs.decryptWithPasswordText(&work, &password));
        ASSERT_NE(opened, nullptr) << std::hex << builtIn.device.getLastRv();
        EXPECT_EQ(toHex(encodeAll(*opened)), toHex(pkcs8Der(dir, pem, {"-nocrypt"})));
        EXPECT_EQ(theirs.decryptWithPasswordText(&work, &wrong), nullptr);

        // Ours, under the same scheme and parameters, opens with openssl pkcs8 -passin.
        EncryptedPrivateKeyInfo ours;
        std::unique_ptr<AlgorithmIdentifier> algorithm(theirs.getEncryptionAlgorithm());
        ours.setEncryptionAlgorithm(algorithm.get());
        const Bytes ucs2 = fromHex("0073 0065 0063 0072 0065 0074 0000");
        ours.encryptPrivateKeyInfo(&work, opened.get(), ucs2.data(), unsigned(ucs2.size()));
        ASSERT_GT(ours.getEncryptedDataLength(), 0u);
        writeFile(dir / "ours.der", encodeAll(ours));
        runOk({"openssl", "pkcs8", "-inform", "DER", "-in", dir.file("ours.der"), "-passin",
               "pass:secret", "-out", dir.file("opened.pem"), "-provider", "legacy", "-provider",
               "default"});
        EXPECT_EQ(modulusOf(dir.file("opened.pem")), modulusOf(pem));
    }
    // openssl's default (PBES2) is no scheme here: the toolkit reads no PBES2 parameters, so such a
    // file is refused when read, before any password is tried.
    EncryptedPrivateKeyInfo pbes2;
    EXPECT_EQ(decodeAll(pbes2, pkcs8Der(dir, pem, {"-passout", "pass:secret"})), 0);
}
