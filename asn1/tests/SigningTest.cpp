// Certificates and CRLs signed by us with a token key (softhsm2's made by pkcs11-tool, or one
// imported into the built-in token): openssl verify and openssl crl accept them, openssl reads our
// PEM and finds the revoked leaf. Signing happens only for what is unsigned, leaves the buffer's
// earlier content as it was, and fails without a key or a known algorithm.
#include "AlgorithmIdentifier.h"
#include "Asn1TestSupport.h"
#include "BigInteger.h"
#include "BitString.h"
#include "Certificate.h"
#include "CertificateList.h"
#include "DeviceTestSupport.h"
#include "Extensions.h"
#include "Name.h"
#include "RSAPrivateKey.h"
#include "RevokedCertificates.h"
#include "Time.h"
#include "Validity.h"
#include "ValueTestSupport.h"
#include "nameTables.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <memory>

using namespace peerkit;

namespace {

// Given to both the body and the outer structure of what gets signed, since X.509 wants the two
// algorithm identifiers to agree.
const char* const sha256WithRsa = "1.2.840.113549.1.1.11";
const char* const sha512WithRsa = "1.2.840.113549.1.1.13";
// Issuer of everything signed here and subject of the CA itself. openssl links leaves and CRLs to
// the CA by this name, so all of them must use the same text.
const char* const caName = "C=IT,O=Nexa Test,CN=Token Root";

// 0x0C is the UTF8String tag, asked for whatever the attribute.
std::unique_ptr<Name> nameOf(const char* text) {
    return std::make_unique<Name>(text, 0x0C, nameOidTable, nameKeyTable, nameTableRows);
}

// Now plus the given days, minus an hour so that openssl sees it as begun.
std::unique_ptr<Time> dayFromNow(int days) {
    std::unique_ptr<Time> time(Time::nowUtc());
    // The hour is taken off every result: dayFromNow(0) is an hour ago and dayFromNow(365) is 364
    // days and 23 hours ahead, so a validity built from the two still spans exactly 365 days.
    time->addDateTime(0, 0, days, -1, 0, 0);
    return time;
}

// valueHex is the complete DER of the extension's value, tag and length included. The extension is
// marked critical whatever its OID.
std::unique_ptr<Extension> extensionOf(const char* oid, const std::string& valueHex) {
    auto extension = std::make_unique<Extension>();
    extension->setExtnId(oid);
    extension->setCritical();
    Bytes value = fromHex(valueHex);
    extension->setExtnValue(value.data(), uint32_t(value.size()));
    return extension;
}

// A v3 body valid for a year; a CA body carries basicConstraints CA:TRUE and keyUsage keyCertSign
// and cRLSign.
std::unique_ptr<TBSCertificate> bodyOf(uint64_t serial, const char* algorithm, const char* issuer,
                                       const char* subject, const SubjectPublicKeyInfo* key,
                                       bool isCa) {
    auto body = std::make_unique<TBSCertificate>();
    body->setSerialNumberWord(serial);
    body->setSignatureOid(algorithm);
    // The Name from nameOf dies at the end of this statement, so the setter has to take a copy and
    // may not keep the pointer. The same holds for the other temporaries passed with get() here.
    body->setIssuer(nameOf(issuer).get());
    body->setSubject(nameOf(subject).get());
    Validity validity;
    validity.setNotBefore(dayFromNow(0).get());
    validity.setNotAfter(dayFromNow(365).get());
    body->setValidity(&validity);
    body->setSubjectPublicKeyInfo(key);
    if (isCa) {
        // A SEQUENCE of three octets holding the BOOLEAN TRUE, with no path length after it.
        Extensions extensions(extensionOf("2.5.29.19", "30 03 01 01 FF").get());
        // A BIT STRING with one unused bit. 0x06 is 0000 0110, and counting from the high end bits
        // 5 and 6 are set: keyCertSign and cRLSign. Without the second, openssl would not accept
        // the CRL when it checks revocation.
        extensions.addCopy(extensionOf("2.5.29.15", "03 02 01 06").get());
        body->setExtensions(&extensions);
    }
    return body;
}

// Leaves the signature unset, which is what makes a later signAndEncode or savePem sign. The body
// may be null; the failure cases below depend on that.
std::unique_ptr<Certificate> unsignedCertificate(const TBSCertificate* body,
                                                 const char* algorithm) {
    auto certificate = std::make_unique<Certificate>();
    certificate->setTbsCertificate(body);
    certificate->setSignatureAlgorithmOid(algorithm);
    return certificate;
}

// A v2 CRL of the CA name, due in 30 days, revoking the given serials.
std::unique_ptr<CertificateList> unsignedCrl(const std::vector<uint64_t>& serials) {
    TBSCertList body;
    // Versions are encoded counting from zero, so 1 means v2.
    body.setVersion(1);
    // One identifier serves for the field inside the body and for the one beside the signature, so
    // the two cannot differ.
    AlgorithmIdentifier algorithm(sha256WithRsa);
    body.setSignature(&algorithm);
    body.setIssuer(nameOf(caName).get());
    body.setThisUpdate(dayFromNow(0).get());
    body.setNextUpdate(dayFromNow(30).get());
    RevokedCertificates entries;
    for (uint64_t serial : serials) {
        RevokedCertificate entry;
        entry.setSerialNumberWord(serial);
        entry.setRevocationDate(dayFromNow(0).get());
        // Added as a copy, because the entry goes out of scope with each turn of the loop.
        entries.addCopy(&entry);
    }
    body.setRevokedCertificates(&entries);
    auto crl = std::make_unique<CertificateList>();
    crl->setTbsCertList(&body);
    crl->setSignatureAlgorithm(&algorithm);
    return crl;
}

// The bytes from the given offset to the end, used to skip what a buffer held before signing. The
// offset must not exceed the buffer's length.
Bytes contentOf(const Buffer& b, uint32_t from = 0) {
    return Bytes(b.getData() + from, b.getData() + b.getLength());
}

// A file descriptor closed at the end of the scope.
struct File {
    // O_CLOEXEC keeps the descriptor out of the openssl processes the tests start; the mode 0600
    // counts only when the flags hold O_CREAT. A failed open is recorded as a test failure and
    // leaves fd at -1, which the destructor skips.
    File(const std::string& path, int flags) : fd(open(path.c_str(), flags | O_CLOEXEC, 0600)) {
        EXPECT_GE(fd, 0) << path;
    }
    ~File() {
        if (fd >= 0)
            close(fd);
    }
    int fd;
};

// A signing key on a token.
struct TokenSigner {
    std::string name;
    // Both pointers are borrowed: the device and the key info must outlive the signer. The key is
    // the public half, used for the CA's body and for checking signatures.
    CryptoDevice* device;
    const SubjectPublicKeyInfo* key;
};

// An RSA key made by openssl, imported into the device's token as a session object with id 07 and
// selected for signing; its public-key info.
std::unique_ptr<SubjectPublicKeyInfo> importedKey(const TempDir& dir, CryptoDevice* device) {
    std::unique_ptr<SubjectPublicKeyInfo> info = opensslRsaPublicKey(dir, "imported", 2048);
    // The private key is taken from imported.pem in the same directory. -traditional asks for the
    // bare PKCS#1 structure, the one RSAPrivateKey decodes, instead of a PKCS#8 wrapping.
    runOk({"openssl", "rsa", "-in", dir.file("imported.pem"), "-traditional", "-outform", "DER",
           "-out", dir.file("imported.der")});
    const Bytes der = readFile(dir.file("imported.der"));
    Buffer in;
    in.assign(der.data(), uint32_t(der.size()));
    RSAPrivateKey key;
    // EXPECT and not ASSERT, here and below, because googletest's fatal assertions only work in
    // functions returning void.
    EXPECT_EQ(key.decode(&in), 1);
    std::vector<Bytes> parts;
    // The order must be that of partTypes below, as values and attribute types are paired by index
    // alone. PKCS#11 takes these numbers as big-endian bytes, hence the way through hexadecimal
    // text.
    for (const BigInteger& part :
         {key.getModulus(), key.getPublicExponent(), key.getPrivateExponent(), key.getPrime1(),
          key.getPrime2(), key.getExponent1(), key.getExponent2(), key.getCoefficient()})
        parts.push_back(fromHex(ownedText(part.getText(16))));
    CK_OBJECT_CLASS objectClass = CKO_PRIVATE_KEY;
    CK_KEY_TYPE keyType = CKK_RSA;
    CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
    unsigned char id = 0x07;
    const CK_ATTRIBUTE_TYPE partTypes[] = {
        CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
        CKA_PRIME_2, CKA_EXPONENT_1,      CKA_EXPONENT_2,       CKA_COEFFICIENT};
    // The attributes only point at the locals above and at the bytes in parts, so none of these
    // may change or go away before createObject returns. CKA_TOKEN false makes it a session
    // object, and CKA_SIGN lets the key be used for signing.
    std::vector<CK_ATTRIBUTE> attributes = {{CKA_CLASS, &objectClass, sizeof objectClass},
                                            {CKA_KEY_TYPE, &keyType, sizeof keyType},
                                            {CKA_TOKEN, &no, sizeof no},
                                            {CKA_SIGN, &yes, sizeof yes},
                                            {CKA_ID, &id, 1}};
    for (size_t i = 0; i < parts.size(); ++i)
        attributes.push_back({partTypes[i], parts[i].data(), parts[i].size()});
    CK_OBJECT_HANDLE handle = 0;
    EXPECT_EQ(device->createObject(attributes.data(), attributes.size(), &handle), CKR_OK);
    // Finds the object by the id it was just created with, so it has to come after createObject.
    // The signing calls name no key and rely on this selection.
    EXPECT_EQ(device->selectPrivateKeyById(&id, 1), 255);
    return info;
}

}  // namespace

// A CA certificate saved as PEM, a leaf signed in one device and one through two (digest on the
// built-in token, signature on the key's token), and a CRL revoking the first leaf: openssl
// accepts the chain and the CRL and finds the first leaf revoked; we verify all of them too.
TEST(Signing, CertificatesAndCrlsWeSignPassOpenssl) {
    SoftHsmSigner softhsm;
    BuiltInDevice builtIn;
    TempDir keyDir;
    std::unique_ptr<SubjectPublicKeyInfo> builtInKey = importedKey(keyDir, &builtIn.device);
    // In the second round the key's device and the built-in one are the same, so the call with two
    // devices below is also tried with one device in both roles.
    const TokenSigner signers[] = {
        {"softhsm2", softhsm.device.device.get(), softhsm.key.get()},
        {"built-in token", &builtIn.device, builtInKey.get()},
    };
    for (const TokenSigner& signer : signers) {
        TempDir dir;
        auto ca = unsignedCertificate(
            bodyOf(1, sha256WithRsa, caName, caName, signer.key, true).get(), sha256WithRsa);
        {
            // The inner scope closes the file before openssl opens it.
            File out(dir.file("ca.pem"), O_WRONLY | O_CREAT | O_TRUNC);
            SecureBuffer work(signer.device, 10);
            // The certificate is still unsigned, so savePem signs it with the device of the work
            // buffer. The signature stays in ca, and encodeAll(*ca) further down gives the same
            // certificate again.
            ASSERT_EQ(ca->savePem(out.fd, &work), 255) << signer.name;
        }
        // RFC 2253 prints the last name component first, so the order is the reverse of caName.
        EXPECT_EQ(runOk({"openssl", "x509", "-in", dir.file("ca.pem"), "-noout", "-subject",
                         "-nameopt", "RFC2253"}),
                  "subject=CN=Token Root,O=Nexa Test,C=IT\n");
        EXPECT_EQ(runOk({"openssl", "verify", "-CAfile", dir.file("ca.pem"), dir.file("ca.pem")}),
                  dir.file("ca.pem") + ": OK\n");

        // Leaf keys made by openssl; the first leaf is signed into a buffer holding other bytes.
        std::unique_ptr<SubjectPublicKeyInfo> leafKey = opensslRsaPublicKey(dir, "leaf", 2048);
        auto leaf = unsignedCertificate(
            bodyOf(0x1001, sha256WithRsa, caName, "C=IT,CN=Leaf One", leafKey.get(), false).get(),
            sha256WithRsa);
        SecureBuffer signedInto(signer.device, 10);
        const Bytes before = bytesOf("earlier content");
        signedInto.appendBytes(before.data(), uint32_t(before.size()));
        ASSERT_EQ(leaf->signAndEncode(&signedInto), 255) << signer.name;
        EXPECT_EQ(Bytes(signedInto.getData(), signedInto.getData() + before.size()), before);
        // The earlier content takes the first 15 bytes; what follows must equal a fresh encoding
        // of the leaf, which shows that the signature was stored in the object as well as written
        // out.
        EXPECT_EQ(contentOf(signedInto, uint32_t(before.size())), encodeAll(*leaf));

        auto second = unsignedCertificate(
            bodyOf(0x1002, sha512WithRsa, caName, "C=IT,CN=Leaf Two", leafKey.get(), false).get(),
            sha512WithRsa);
        Buffer twoDevices;
        // The first device makes the signature, the second the digest.
        ASSERT_EQ(second->signAndEncodeWithDevices(&twoDevices, signer.device, &builtIn.device),
                  255)
            << signer.name;
        EXPECT_EQ(contentOf(twoDevices), encodeAll(*second));

        // 0x1001 is the first leaf. No certificate here has 0xABCDEF, and the second leaf, 0x1002,
        // is left out so that it must still pass.
        auto crl = unsignedCrl({0x1001, 0xABCDEF});
        SecureBuffer crlOut(signer.device, 10);
        ASSERT_EQ(crl->signAndEncode(&crlOut), 255) << signer.name;

        writeFile(dir.file("leaf1.der"), encodeAll(*leaf));
        writeFile(dir.file("leaf2.der"), contentOf(twoDevices));
        writeFile(dir.file("crl.der"), contentOf(crlOut));
        for (const char* name : {"leaf1", "leaf2"}) {
            runOk({"openssl", "x509", "-inform", "DER", "-in", dir.file(std::string(name) + ".der"),
                   "-out", dir.file(std::string(name) + ".pem")});
            EXPECT_EQ(runOk({"openssl", "verify", "-CAfile", dir.file("ca.pem"),
                             dir.file(std::string(name) + ".pem")}),
                      dir.file(std::string(name) + ".pem") + ": OK\n")
                << signer.name;
        }
        // run and not runOk, because the verdict is read from the error stream, where openssl crl
        // writes it.
        ProgramResult crlCheck =
            run({"openssl", "crl", "-inform", "DER", "-in", dir.file("crl.der"), "-CAfile",
                 dir.file("ca.pem"), "-noout"});
        EXPECT_EQ(crlCheck.status, 0) << crlCheck.error;
        EXPECT_EQ(crlCheck.error, "verify OK\n") << signer.name;
        runOk({"openssl", "crl", "-inform", "DER", "-in", dir.file("crl.der"), "-out",
               dir.file("crl.pem")});
        // A refusal is expected, so the exit status must not be zero. The reason is looked for in
        // both streams together, so it does not matter which one carries it.
        ProgramResult revoked =
            run({"openssl", "verify", "-crl_check", "-CAfile", dir.file("ca.pem"), "-CRLfile",
                 dir.file("crl.pem"), dir.file("leaf1.pem")});
        EXPECT_NE(revoked.status, 0);
        EXPECT_NE((revoked.output + revoked.error).find("certificate revoked"), std::string::npos)
            << revoked.output << revoked.error;
        // With -crl_check a missing or unusable CRL would fail this leaf too. Its success shows
        // that the first leaf was refused for its serial and not for the CRL itself.
        EXPECT_EQ(runOk({"openssl", "verify", "-crl_check", "-CAfile", dir.file("ca.pem"),
                         "-CRLfile", dir.file("crl.pem"), dir.file("leaf2.pem")}),
                  dir.file("leaf2.pem") + ": OK\n");

        // And our own verification on the built-in token, over the received bytes.
        for (const Bytes& der : {encodeAll(*ca), encodeAll(*leaf), contentOf(twoDevices)})
            EXPECT_EQ(decodeWithDigest<Certificate>(&builtIn.device, der)
                          ->verifySignature(&builtIn.device, signer.key),
                      255)
                << signer.name;
        EXPECT_EQ(decodeWithDigest<CertificateList>(&builtIn.device, contentOf(crlOut))
                      ->verifySignature(&builtIn.device, signer.key),
                  255)
            << signer.name;
    }
}

// Signing only what is unsigned: a signed structure is encoded as it is, without any device.
// Without a body, a private key or a known algorithm nothing is signed, nothing is appended and no
// signature is kept.
TEST(Signing, SignsOnlyWhenUnsignedAndFailsCleanly) {
    BuiltInDevice withKey;
    TempDir keyDir;
    std::unique_ptr<SubjectPublicKeyInfo> key = importedKey(keyDir, &withKey.device);
    BuiltInDevice withoutKey;
    auto body = bodyOf(5, sha256WithRsa, caName, caName, key.get(), true);

    auto signedOnce = unsignedCertificate(body.get(), sha256WithRsa);
    SecureBuffer first(&withKey.device, 10);
    ASSERT_EQ(signedOnce->signAndEncode(&first), 255);
    // With no device a second signing could not succeed. Equal bytes alone would not prove that
    // none took place, since RSA PKCS#1 v1.5 signatures of the same data come out identical.
    SecureBuffer noDevice(nullptr, 10);
    EXPECT_EQ(signedOnce->signAndEncode(&noDevice), 255);
    EXPECT_EQ(contentOf(noDevice), contentOf(first));
    Buffer plain;
    EXPECT_EQ(signedOnce->signAndEncodeWithDevices(&plain, nullptr, nullptr), 255);
    EXPECT_EQ(contentOf(plain), contentOf(first));
    auto crlOnce = unsignedCrl({1});
    SecureBuffer crlFirst(&withKey.device, 10);
    ASSERT_EQ(crlOnce->signAndEncode(&crlFirst), 255);
    SecureBuffer crlAgain(nullptr, 10);
    EXPECT_EQ(crlOnce->signAndEncode(&crlAgain), 255);
    EXPECT_EQ(contentOf(crlAgain), contentOf(crlFirst));

    // Each case takes away one thing signing needs and leaves the rest in place, so the failure
    // can only come from that one.
    struct Case {
        std::string what;
        CryptoDevice* device;
        const char* algorithm;
        bool withBody;
    } cases[] = {
        {"no private key", &withoutKey.device, sha256WithRsa, true},
        {"unknown algorithm", &withKey.device, "1.2.3.4", true},
        {"no algorithm", &withKey.device, nullptr, true},
        {"no body", &withKey.device, sha256WithRsa, false},
    };
    const Bytes before = bytesOf("kept");
    for (const Case& c : cases) {
        auto certificate = unsignedCertificate(c.withBody ? body.get() : nullptr, sha256WithRsa);
        // Replaces the algorithm set just above, with null in one case. The body keeps
        // sha256WithRsa inside, so only the outer identifier varies.
        certificate->setSignatureAlgorithmOid(c.algorithm);
        auto crl = unsignedCrl({1});
        if (!c.withBody)
            crl->setTbsCertList(nullptr);
        std::unique_ptr<AlgorithmIdentifier> algorithm(
            c.algorithm ? new AlgorithmIdentifier(c.algorithm) : nullptr);
        crl->setSignatureAlgorithm(algorithm.get());

        SecureBuffer one(c.device, 10), two(c.device, 10), three(c.device, 10);
        Buffer four;
        // The casts give the list a single element type; without them it could not be deduced from
        // a mix of SecureBuffer and Buffer pointers.
        for (Buffer* b : {static_cast<Buffer*>(&one), static_cast<Buffer*>(&two),
                          static_cast<Buffer*>(&three), &four})
            b->appendBytes(before.data(), uint32_t(before.size()));
        EXPECT_EQ(certificate->signAndEncode(&one), 0) << c.what;
        // The digest device is a working one that even holds a key. In the "no private key" case
        // this must still fail, as the signature has to come from the first device.
        EXPECT_EQ(certificate->signAndEncodeWithDevices(&four, c.device, &withKey.device), 0)
            << c.what;
        EXPECT_EQ(crl->signAndEncode(&two), 0) << c.what;
        EXPECT_EQ(crl->signAndEncodeWithDevices(&three, c.device, &withKey.device), 0) << c.what;
        for (const Buffer* b : {static_cast<Buffer*>(&one), static_cast<Buffer*>(&two),
                                static_cast<Buffer*>(&three), &four})
            EXPECT_EQ(contentOf(*b), before) << c.what;
        // A signature left behind would make the next call take the certificate for a signed one
        // and encode it.
        EXPECT_EQ(certificate->peekSignature(), nullptr) << c.what;
        EXPECT_EQ(crl->peekSignature(), nullptr) << c.what;

        TempDir dir;
        File out(dir.file("c.pem"), O_WRONLY | O_CREAT | O_TRUNC);
        // The buffer still holds "kept" from above; neither that nor a PEM header may reach the
        // file.
        EXPECT_EQ(certificate->savePem(out.fd, &one), 0) << c.what;
        EXPECT_TRUE(readFile(dir.file("c.pem")).empty()) << c.what;
    }
}

// loadPem reads openssl's PEM and bare Base64 and keeps the digest; text that is no certificate,
// or a cut one, gives 0. savePem reports a write that fails.
TEST(Signing, PemFiles) {
    TempDir dir;
    BuiltInDevice builtIn;
    TestCa ca(dir, "/C=IT/O=Test CA/CN=Pem Root");
    std::unique_ptr<SubjectPublicKeyInfo> caKey = [&] {
        runOk({"openssl", "pkey", "-in", ca.key(), "-pubout", "-outform", "DER", "-out",
               dir.file("ca.pub.der")});
        return publicKeyInfoOf(readFile(dir.file("ca.pub.der")));
    }();
    runOk({"openssl", "x509", "-in", ca.certificate(), "-outform", "DER", "-out",
           dir.file("ca.der")});
    const Bytes der = readFile(dir.file("ca.der"));
    std::string pem = runOk({"openssl", "x509", "-in", ca.certificate()});
    // Drops the BEGIN line, then everything from the END line on, leaving the Base64 with its line
    // breaks.
    std::string bare = pem.substr(pem.find('\n') + 1);
    bare = bare.substr(0, bare.find("-----END"));
    writeFile(dir.file("bare.b64"), bare);
    // Half of the DER in sound Base64 on a single line: the text decodes, but the outer SEQUENCE
    // announces more bytes than follow, so it is the certificate that fails to read.
    writeFile(dir.file("cut.pem"),
              runOk({"openssl", "base64", "-A"},
                    std::string(der.begin(), der.begin() + long(der.size() / 2))));
    writeFile(dir.file("text.pem"), "-----BEGIN CERTIFICATE-----\r\nno base64 at all!\r\n");

    struct Case {
        std::string file;
        int result;
    } cases[] = {{ca.certificate(), 1},
                 {dir.file("bare.b64"), 1},
                 {dir.file("cut.pem"), 0},
                 {dir.file("text.pem"), 0}};
    for (const Case& c : cases) {
        File in(c.file, O_RDONLY);
        SecureBuffer work(&builtIn.device, 10);
        const Bytes leftover = bytesOf("left over");
        // The work buffer starts with foreign bytes, which must not get into the certificate read
        // through it.
        work.appendBytes(leftover.data(), uint32_t(leftover.size()));
        Certificate certificate;
        ASSERT_EQ(certificate.loadPem(in.fd, &work), c.result) << c.file;
        if (!c.result)
            continue;
        EXPECT_EQ(encodeAll(certificate), der);
        // The digest of the body must be kept from loading, since the PEM text and the work buffer
        // are not handed to verifySignature.
        EXPECT_NE(certificate.peekTbsDigest(), nullptr);
        EXPECT_EQ(certificate.verifySignature(&builtIn.device, caKey.get()), 255) << c.file;
    }
    Certificate none;
    SecureBuffer unread(&builtIn.device, 10);
    // Reading from descriptor -1 fails, and that must give 0 just as unreadable text does.
    EXPECT_EQ(none.loadPem(-1, &unread), 0);

    Certificate loaded;
    ASSERT_EQ(decodeAll(loaded, der), 1);
    // No device is needed: the decoded certificate already has its signature, so savePem only
    // encodes it.
    SecureBuffer work(nullptr, 10);
    // On Linux /dev/full opens normally and fails every write with "no space left", so the error
    // arises in the writing itself.
    File full("/dev/full", O_WRONLY);
    EXPECT_EQ(loaded.savePem(full.fd, &work), 0);
    File out(dir.file("again.pem"), O_WRONLY | O_CREAT | O_TRUNC);
    // The same buffer serves again after the failed save, and nothing from that attempt may show
    // up in the new file. Passing the result through openssl x509 makes it comparable with pem,
    // which was produced the same way.
    EXPECT_EQ(loaded.savePem(out.fd, &work), 255);
    EXPECT_EQ(runOk({"openssl", "x509", "-in", dir.file("again.pem")}), pem);
}
