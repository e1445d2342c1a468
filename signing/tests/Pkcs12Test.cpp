// Signing and enveloping with PKCS#12 files made by openssl pkcs12 -export (default PBES2 and
// -legacy RC2-40), judged by openssl smime -verify and openssl cms -decrypt, the layout of the
// signer by asn1crypto through openssl asn1parse.
#include "SigningTestSupport.h"
#include "cvCrypto.h"
#include "pkcs12Dump.h"

#include <gtest/gtest.h>

#include <openssl/pkcs12.h>

namespace {

// The space and the ampersand would break code that splits or escapes the password on its way to
// the file.
constexpr const char* password = "pa&ss 12";

// Builds two PKCS#12 files from the same key and certificates, so a test that passes for one and
// fails for the other points at the format of the file and not at its contents.
class Pkcs12Test : public testing::Test {
protected:
    void SetUp() override {
        owner = token.certify(token.key(2048, 80));
        // The order fixes the indices: files[0] is the modern file and files[1] the legacy one.
        // The wrong-password checks use files[0] for signing and files[1] for enveloping, so
        // between them they touch both formats.
        for (const bool legacy : {false, true}) {
            const std::string path = file(legacy ? "legacy.p12" : "modern.p12");
            // With -certfile the CA's certificate goes in beside the owner's, which makes two
            // certificates per file. The one that matches the key gets the local key ID, and the
            // dump test tells the two apart by it.
            std::vector<std::string> argv = {"openssl",
                                             "pkcs12",
                                             "-export",
                                             "-inkey",
                                             owner.key,
                                             "-in",
                                             owner.certificatePem,
                                             "-certfile",
                                             token.caCertificate(),
                                             "-passout",
                                             std::string("pass:") + password,
                                             "-out",
                                             path};
            // OpenSSL 3 keeps RC2-40 in its legacy provider, which this flag loads.
            if (legacy)
                argv.push_back("-legacy");
            peer(argv);
            files.push_back(path);
        }
    }

    std::string file(const std::string& name) const { return token.file(name); }

    // The paths in files lie in the token's folder, so they are good only while the token lives.
    SigningToken token;
    SignerFiles owner;
    std::vector<std::string> files;
};

}  // namespace

TEST_F(Pkcs12Test, DocumentsAreSignedWithTheFilesKey) {
    // Random bytes hold zeros and bare line ends, so a signer that treated the document as text
    // would change it and fail the comparison with cmp.
    std::mt19937_64 rng = peerkit::seededGenerator();
    const std::string path =
        token.document("document.bin", peerkit::randomBytes<std::string>(rng, 1000));
    for (const std::string& p12 : files) {
        SCOPED_TRACE(p12);
        const std::string envelope = p12 + ".p7m";
        ASSERT_EQ(cvSignp12(p12.c_str(), password, path.c_str(), envelope.c_str()), 0)
            << cvGetErrorText();
        // -noverify leaves out the check of the certificate chain but still checks the signature.
        // The content it writes is compared with the document; the second run then repeats the
        // check with the chain up to the test CA.
        peer({"openssl", "smime", "-verify", "-noverify", "-binary", "-inform", "DER", "-in",
              envelope, "-out", file("content")});
        EXPECT_EQ(peerkit::run({"cmp", path, file("content")}).status, 0);
        peer({"openssl", "smime", "-verify", "-binary", "-inform", "DER", "-in", envelope,
              "-CAfile", token.caCertificate(), "-out", file("content")});
        // The printed structure pins the layout: a SHA-1 digest, no signed attributes, so the
        // signature covers the content directly, and plain rsaEncryption as the signature
        // algorithm. The search for ABSENT depends on the indentation openssl prints.
        const std::string parsed =
            peer({"openssl", "cms", "-cmsout", "-print", "-inform", "DER", "-in", envelope});
        EXPECT_NE(parsed.find("algorithm: sha1"), std::string::npos);
        EXPECT_NE(parsed.find("signedAttrs:\n          <ABSENT>"), std::string::npos) << parsed;
        EXPECT_NE(parsed.find("algorithm: rsaEncryption"), std::string::npos);
    }
    EXPECT_EQ(cvSignp12(files[0].c_str(), "sbagliata", path.c_str(), file("wrong.p7m").c_str()),
              -1);
    EXPECT_FALSE(std::filesystem::exists(file("wrong.p7m")));
    // The text checked below belongs to this call, the last one to fail, and not to the wrong
    // password before it.
    EXPECT_EQ(
        cvSignp12(file("missing.p12").c_str(), password, path.c_str(), file("wrong.p7m").c_str()),
        -1);
    EXPECT_STREQ(cvGetErrorText(), "Errore nell'apertura del file di input");
}

TEST_F(Pkcs12Test, FilesAreEnvelopedForTheFilesCertificate) {
    const std::string path = token.document("plain.txt", "riservato\n");
    for (const std::string& p12 : files) {
        SCOPED_TRACE(p12);
        const std::string envelope = p12 + ".p7e";
        // The arguments are ordered differently from cvSignp12: input and output come first here,
        // then the PKCS#12 file and its password. All four are plain strings, so a swap compiles
        // without complaint.
        ASSERT_EQ(cvEncodeP12(path.c_str(), envelope.c_str(), p12.c_str(), password), 0)
            << cvGetErrorText();
        // Opening the envelope with the owner's certificate and key shows that it was addressed to
        // the owner and not to the CA, whose certificate is in the same file.
        peer({"openssl", "cms", "-decrypt", "-inform", "DER", "-in", envelope, "-recip",
              owner.certificatePem, "-inkey", owner.key, "-out", file("out")});
        EXPECT_EQ(peerkit::readFile<std::string>(file("out")), "riservato\n");
    }
    EXPECT_EQ(cvEncodeP12(path.c_str(), file("wrong.p7e").c_str(), files[1].c_str(), "sbagliata"),
              -1);
    EXPECT_FALSE(std::filesystem::exists(file("wrong.p7e")));
}

TEST_F(Pkcs12Test, DumpsListCertificatesAndEncipheredKeys) {
    for (const std::string& p12 : files) {
        SCOPED_TRACE(p12);
        BIO* in = BIO_new_file(p12.c_str(), "rb");
        PKCS12* parsed = d2i_PKCS12_bio(in, nullptr);
        BIO_free(in);
        ASSERT_NE(parsed, nullptr);
        struct Case {
            int flags;
            int certificates;
            bool key;
        };
        // The two local key ID filters split the pair of certificates: the owner's has the ID and
        // the CA's has none, so each filter gives one and no filter gives two.
        for (const Case c : {Case{0, 2, true}, Case{cvDumpNoKeys, 2, false},
                             Case{cvDumpNoKeys | cvDumpWithLocalKeyId, 1, false},
                             Case{cvDumpNoKeys | cvDumpWithoutLocalKeyId, 1, false},
                             Case{cvDumpNoCertificates | cvDumpInformation, 0, true}}) {
            SCOPED_TRACE(c.flags);
            BIO* out = BIO_new(BIO_s_mem());
            ASSERT_EQ(cvDumpPkcs12(out, parsed, password, c.flags), 1);
            char* text = nullptr;
            const std::string listing(text, size_t(BIO_get_mem_data(out, &text)));
            BIO_free(out);
            size_t certificates = 0;
            // The search restarts one character past the last hit, otherwise it would find the
            // same certificate forever. BEGIN is part of the pattern so that the END line does not
            // count a certificate twice.
            for (size_t at = 0; (at = listing.find("BEGIN CERTIFICATE", at)) != std::string::npos;
                 ++at)
                ++certificates;
            EXPECT_EQ(certificates, size_t(c.certificates));
            // This header marks a key enciphered in the traditional PEM form, so it must appear
            // exactly in the cases that ask for the key.
            EXPECT_EQ(listing.find("DEK-Info: DES-EDE3-CBC,") != std::string::npos, c.key);
            // With the CA's certificate filtered out, the listing has to open with the owner's
            // subject and name the test CA as issuer.
            if (c.flags == (cvDumpNoKeys | cvDumpWithLocalKeyId)) {
                EXPECT_EQ(listing.substr(0, 8), "subject=");
                EXPECT_NE(listing.find("\nissuer=/C=IT/O=Prove di firma/CN=Autorita di prova\n"),
                          std::string::npos);
            }
            if (c.key) {
                peerkit::writeFile(file("dumped.pem"), listing);
                // The key opens with the file's password and is the owner's.
                EXPECT_EQ(peer({"openssl", "pkey", "-in", file("dumped.pem"), "-passin",
                                std::string("pass:") + password, "-pubout"}),
                          peerkit::readFile<std::string>(owner.publicKey));
            }
        }
        // The structure parsed once serves this dump too; a wrong password is reported as 0, where
        // the dumps above return 1.
        BIO* out = BIO_new(BIO_s_mem());
        EXPECT_EQ(cvDumpPkcs12(out, parsed, "sbagliata", 0), 0);
        BIO_free(out);
        PKCS12_free(parsed);
    }
}

TEST_F(Pkcs12Test, TheToolTakesThePasswordOnStandardInput) {
    const std::string path = token.document("document.txt", "firmato col file\n");
    for (const std::string& p12 : files) {
        SCOPED_TRACE(p12);
        // The newline ends the line on standard input and is not part of the password. The tool's
        // result is compared as a pair of exit status and printed text.
        EXPECT_EQ(
            signingTool({"p12sign", p12, path, file("tool.p7m")}, std::string(password) + "\n"),
            std::make_pair(0, std::string("OK")));
        EXPECT_EQ(peer({"openssl", "smime", "-verify", "-noverify", "-binary", "-inform", "DER",
                        "-in", file("tool.p7m")}),
                  "firmato col file\n");
        EXPECT_EQ(
            signingTool({"p12encrypt", p12, path, file("tool.p7e")}, std::string(password) + "\n")
                .first,
            0);
        EXPECT_EQ(peer({"openssl", "cms", "-decrypt", "-inform", "DER", "-in", file("tool.p7e"),
                        "-recip", owner.certificatePem, "-inkey", owner.key}),
                  "firmato col file\n");
        // The wrong password gives exit status 1 and leaves no output file.
        EXPECT_EQ(signingTool({"p12sign", p12, path, file("wrong.p7m")}, "sbagliata\n").first, 1);
        EXPECT_FALSE(std::filesystem::exists(file("wrong.p7m")));
    }
}
