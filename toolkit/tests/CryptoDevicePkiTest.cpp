// The crypto device's certificates, data objects, certificate choice by key usage (on softhsm2,
// judged by pkcs11-tool and openssl) and its PKCS#8 private-key transport under PKCS#12 passwords
// (on the built-in token, judged by openssl pkcs8, kdf and enc).
#include "AlgorithmIdentifier.h"
#include "BitString.h"
#include "Buffer.h"
#include "Certificate.h"
#include "CryptoDevice.h"
#include "CryptokiLibrary.h"
#include "DESParameter.h"
#include "EncryptedPrivateKeyInfo.h"
#include "Name.h"
#include "PBEParameter.h"
#include "Pkcs11TestSupport.h"
#include "SubjectPublicKeyInfo.h"
#include "TBSCertificate.h"
#include "UTF8.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace peerkit;

namespace {

// A self-signed certificate of its own key with the key usage given (none: no extension).
Bytes certificate(const TempDir& dir, const std::string& name, const std::string& keyUsage) {
    // The config, key and certificate files are named after the certificate, so a name used twice
    // in one directory overwrites the earlier files. The dn section is empty because the subject
    // comes from -subj, but req still wants the section named. With no usage given the keyUsage
    // line is left out altogether, and basicConstraints remains as the only extension in the
    // section.
    const std::string config = dir.file(name + ".cnf");
    writeFile(config, "[req]\ndistinguished_name=dn\n[dn]\n[ext]\nbasicConstraints=CA:FALSE\n" +
                          (keyUsage.empty() ? "" : "keyUsage=critical," + keyUsage + "\n"));
    runOk({"openssl",  "req",         "-x509",       "-newkey",
           "rsa:1024", "-nodes",      "-keyout",     dir.file(name + ".key"),
           "-subj",    "/CN=" + name, "-days",       "30",
           "-config",  config,        "-extensions", "ext",
           "-outform", "DER",         "-out",        dir.file(name + ".der")});
    return readFile(dir.file(name + ".der"));
}

// Takes over the array and frees it on return. The list has no count: it ends at the first entry
// whose id is not present. A null array gives an empty list.
std::vector<std::string> idsOf(const KeyIdEntry* entries) {
    std::vector<std::string> ids;
    std::unique_ptr<const KeyIdEntry[]> owned(entries);
    for (int i = 0; entries && entries[i].id.present(); ++i)
        ids.push_back(hex(entries[i].id.get(), entries[i].id.size()));
    return ids;
}

// A password-based scheme with a fixed salt of 8 bytes and 2048 iterations. The openssl kdf call
// further down repeats both numbers, so they must be changed together.
std::unique_ptr<AlgorithmIdentifier> scheme(const char* oid) {
    auto algorithm = std::make_unique<AlgorithmIdentifier>(oid);
    PBEParameter parameter;
    const Bytes salt = fromHex("a1a2a3a4a5a6a7a8");
    parameter.setSalt(salt.data(), unsigned(salt.size()));
    parameter.setIterationCount(2048);
    algorithm->setParameters(&parameter);
    return algorithm;
}

// Counts the private, public and secret keys in the device's own tables, where the first handle of
// 0 ends a table. Certificates and data objects are not counted. Comparing the count before and
// after an operation shows whether it left a key behind.
int objectCount(CryptoDevice& device) {
    int count = 0;
    for (const auto* table :
         {device.peekPrivateKeys(), device.peekPublicKeys(), device.peekSecretKeys()})
        for (int i = 0; table && i < CryptoDevice::tableSize && table[i].handle; ++i)
            ++count;
    return count;
}

// The built-in token, as the application opens it.
struct BuiltIn {
    // The device keeps to the order of the members below: library is declared first, so it exists
    // before the device is given its address and is destroyed after it. EXPECT is used because
    // gtest's ASSERT macros return from the function, which a constructor does not allow.
    BuiltIn() : device(&library) { EXPECT_EQ(device.openSession(0, nullptr, 0), 255); }
    CryptokiLibrary library;
    CryptoDevice device;
};

// The new array of an operation that gives its length through the pointer it is handed.
template <class Operation>
Bytes withLength(Operation operation) {
    // For operations where the length is output only. Those that also read the input's length
    // through the pointer, such as encryptWithPkcs12Password, go through lengthOut, which is given
    // the starting value.
    CK_ULONG n = 0;
    unsigned char* out = operation(&n);
    return taken(out, n);
}

// The PKCS#12 schemes with three-key and two-key triple DES, then RC2 with 40 and 128 bits. The
// round trip with openssl tells them apart by the last digit, and any digit other than 3, 4 or 6
// is taken as RC2-128, so a scheme added here needs a case there.
const char* const schemes[] = {"1.2.840.113549.1.12.1.3", "1.2.840.113549.1.12.1.4",
                               "1.2.840.113549.1.12.1.6", "1.2.840.113549.1.12.1.5"};

}  // namespace

// Certificates go in through the device and are read back both by pkcs11-tool and by the device,
// under id, label and key usage. The key pairs are made first, by pkcs11-tool, since the choice by
// key usage depends on which ids have keys.
TEST(CryptoDeviceObjects, CertificatesAndTheirChoiceByKeyUsage) {
    SoftHsmToken token;
    TempDir dir;
    for (const char* id : {"01", "02", "03"})
        token.tool({"--keypairgen", "--key-type", "rsa:1024", "--id", id, "--label", id});
    // The id is hex text of a single byte, matching the ids given to pkcs11-tool. The usage is in
    // openssl's words, and empty means no KeyUsage extension.
    struct Cert {
        const char* name;
        const char* id;
        const char* usage;
    };
    // 04 has no keys; 03 has no KeyUsage; 02 a two-byte one (decipherOnly).
    const Cert certs[] = {{"nonrep", "01", "nonRepudiation"},
                          {"decipher", "02", "keyAgreement,decipherOnly"},
                          {"plain", "03", ""},
                          {"alone", "04", "nonRepudiation,digitalSignature"}};
    forwardAsTalmira();
    DeviceOver d(forwardModule);
    ASSERT_TRUE(d.open());
    std::vector<Bytes> ders;
    for (const Cert& c : certs) {
        ders.push_back(certificate(dir, c.name, c.usage));
        const Bytes id = fromHex(c.id);
        // softhsm2 wants the subject of an X.509 certificate object.
        ASSERT_NE(d->importCertificateWithSubject(ders.back().data(), ders.back().size(), id.data(),
                                                  1, true),
                  0u)
            << std::hex << d->getLastRv();
    }
    // A repeated id creates nothing.
    const Bytes first = fromHex("01");
    // Taken before the refused import and compared after it, so that the token itself, and not
    // just the return value, shows that nothing was added.
    const std::string listed = token.tool({"--list-objects", "--type", "cert"});
    EXPECT_EQ(
        d->importCertificateWithSubject(ders[1].data(), ders[1].size(), first.data(), 1, true), 0u);
    // This is the code the device gives for an id already in use, not a sign of a lost login. Data
    // objects and unwrapPrivateKey answer a repeat in the same way.
    EXPECT_EQ(d->getLastRv(), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(token.tool({"--list-objects", "--type", "cert"}), listed);
    token.tool(
        {"--read-object", "--type", "cert", "--id", "01", "--output-file", dir.file("read.der")});
    EXPECT_EQ(hex(readFile(dir.file("read.der"))), hex(ders[0]));

    EXPECT_EQ(
        hex(withLength([&](CK_ULONG* n) { return d->certificateBytesById(first.data(), 1, n); })),
        hex(ders[0]));
    std::unique_ptr<Certificate> byLabel(d->certificateByLabel("X.509 Certificate"));
    EXPECT_NE(byLabel, nullptr);
    // The start of a label is not enough: the whole label must match.
    EXPECT_EQ(d->certificateByLabel("X.509"), nullptr);

    // The mask holds the first KeyUsage byte in its low half, and KeyUsage counts bits from the
    // top, so nonRepudiation, bit 1, is 0x40. Certificate 04 has that bit too but is left out,
    // having no key.
    EXPECT_EQ(idsOf(d->certificateIdsForKeyUsage(0x40)), std::vector<std::string>{"01"});
    // The second KeyUsage byte is the high half of the mask: decipherOnly is bit 8, the top bit of
    // that byte, hence 0x8000.
    EXPECT_EQ(idsOf(d->certificateIdsForKeyUsage(0x8000)), std::vector<std::string>{"02"});
    // One bit in common is enough. 01 has 0x0040 and 02 has 0x8008, and neither fills the mask. 03
    // stays out even here, as it has no KeyUsage to match.
    EXPECT_EQ(idsOf(d->certificateIdsForKeyUsage(0xFFFF)), (std::vector<std::string>{"01", "02"}));

    // CKA_SUBJECT is the DER of the certificate's subject.
    const CertificateEntry* entry = &d->peekCertificates()[0];
    // The first table entry is expected to be the first import. Checking its id guards the subject
    // comparison below, which reads nonrep.der.
    ASSERT_EQ(hex(bytesIn(entry->id)), "01");
    const std::string subject =
        runOk({"/usr/bin/python3", "-c",
               "import sys\nfrom asn1crypto import x509\n"
               "print(x509.Certificate.load(open(sys.argv[1], 'rb').read()).subject.dump().hex())",
               dir.file("nonrep.der")});
    EXPECT_EQ(hex(bytesIn(entry->subject)) + "\n", subject);
}

TEST(CryptoDeviceObjects, CertificatesOfTheBuiltInToken) {
    BuiltIn b;
    TempDir dir;
    const Bytes der = certificate(dir, "signer", "nonRepudiation");
    const Bytes id = fromHex("7a");
    ASSERT_NE(b.device.importCertificateWithSubject(der.data(), der.size(), id.data(), 1, false),
              0u)
        << std::hex << b.device.getLastRv();
    const Bytes other = certificate(dir, "other", "");
    EXPECT_FALSE(b.device.importCertificate(id.data(), 1, other.data(), other.size(), false));
    // The id is checked before the token is asked. The same call with a new id gets as far as the
    // token and returns the token's own code instead.
    EXPECT_EQ(b.device.getLastRv(), CKR_USER_NOT_LOGGED_IN);
    // Without a subject the token itself refuses, as PKCS#11 has it; its answer is reported.
    const Bytes newId = fromHex("7b");
    EXPECT_FALSE(b.device.importCertificate(newId.data(), 1, other.data(), other.size(), false));
    EXPECT_EQ(b.device.getLastRv(), CKR_TEMPLATE_INCOMPLETE);
    int count = 0;
    for (int i = 0; i < CryptoDevice::tableSize && b.device.peekCertificates()[i].handle; ++i)
        ++count;
    // Both refused imports must have left the table as it was, with the one certificate imported
    // at the start.
    EXPECT_EQ(count, 1);
    const CertificateEntry& entry = b.device.peekCertificates()[0];
    EXPECT_EQ(textIn(entry.label), "X.509 Certificate");
    EXPECT_EQ(hex(withLength(
                  [&](CK_ULONG* n) { return b.device.certificateBytesByHandle(entry.handle, n); })),
              hex(der));
    std::unique_ptr<Certificate> decoded(b.device.certificateById(id.data(), 1));
    ASSERT_NE(decoded, nullptr);
    // One character short of the label, and so no match.
    EXPECT_EQ(b.device.certificateByLabel("X.509 Certificat"), nullptr);
}

TEST(CryptoDeviceObjects, DataObjects) {
    SoftHsmToken token;
    forwardAsTalmira();
    DeviceOver d(forwardModule);
    ASSERT_TRUE(d.open());
    const Bytes oid = fromHex("06032a0304");
    const Bytes value = bytesOf("first value");
    const CK_OBJECT_HANDLE handle =
        d->createGenericData(oid.data(), unsigned(oid.size()), value.data(), value.size(), true);
    ASSERT_NE(handle, 0u) << std::hex << d->getLastRv();
    EXPECT_EQ(
        d->createGenericData(oid.data(), unsigned(oid.size()), value.data(), value.size(), true),
        0u);
    EXPECT_EQ(d->getLastRv(), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(withLength([&](CK_ULONG* n) {
                  return d->dataByObjectId(oid.data(), unsigned(oid.size()), n);
              }),
              value);
    // No label was passed to createGenericData, so this one is set by the device.
    EXPECT_EQ(withLength([&](CK_ULONG* n) { return d->dataByLabel("Generic Data", n); }), value);
    const Bytes other = bytesOf("changed here only");
    // Changes the value in the device's table without writing it to the token. The lookup by
    // handle therefore gives the new value until refreshObjects reads the token again and brings
    // back the first one. The handle stays good across the refresh.
    ASSERT_TRUE(d->setDataValueByHandle(handle, other.data(), other.size()));
    auto byHandle = [&](CK_ULONG* n) { return d->dataByHandle(handle, n); };
    EXPECT_EQ(withLength(byHandle), other);
    ASSERT_EQ(d->refreshObjects(), 255);
    EXPECT_EQ(withLength(byHandle), value);
}

TEST(CryptoDevicePkcs12, PrivateKeysTravelUnderPasswords) {
    BuiltIn b;
    TempDir dir;
    const unsigned char id[] = {0x42};
    const unsigned char usage = 0xC0;
    const CK_OBJECT_HANDLE key = b.device.generateKeyPairHandle(id, 1, 1024, false, true, &usage);
    ASSERT_NE(key, 0u) << std::hex << b.device.getLastRv();
    std::unique_ptr<SubjectPublicKeyInfo> pub(b.device.publicKeyInfoById(id, 1));
    ASSERT_NE(pub, nullptr);
    writeFile(dir / "pub.der", derOf(*pub));
    // The modulus identifies the key pair. If openssl finds the same one in the file it opens, the
    // wrapped key is the right one.
    const std::string modulus = runOk({"openssl", "rsa", "-pubin", "-inform", "DER", "-in",
                                       dir.file("pub.der"), "-noout", "-modulus"});
    const UTF8 password("secret");
    for (const char* oid : schemes) {
        SCOPED_TRACE(oid);
        // Taken anew in every round. Neither the wrapping nor an unwrapping with a wrong password
        // may leave an extra key in the tables.
        const int before = objectCount(b.device);
        // The temporary made by scheme lives until the end of the full statement, so the bare
        // pointer is valid throughout the call but must not be kept beyond it.
        std::unique_ptr<EncryptedPrivateKeyInfo> ours(
            b.device.wrapPrivateKeyByIdWithPassword(&password, id, 1, scheme(oid).get()));
        ASSERT_NE(ours, nullptr) << std::hex << b.device.getLastRv();
        EXPECT_EQ(objectCount(b.device), before);
        Buffer der;
        ours->encode(&der);
        writeFile(dir / "ours.der", der.getData(), der.getLength());
        // The RC2 schemes need openssl's legacy provider. Naming a provider stops openssl from
        // loading the default one by itself, so both are named.
        runOk({"openssl", "pkcs8", "-inform", "DER", "-in", dir.file("ours.der"), "-passin",
               "pass:secret", "-out", dir.file("opened.pem"), "-provider", "legacy", "-provider",
               "default"});
        EXPECT_EQ(runOk({"openssl", "rsa", "-in", dir.file("opened.pem"), "-noout", "-modulus"}),
                  modulus);

        // openssl's file comes back in: id FF and the fixed label; a wrong password leaves the
        // objects as they were.
        const std::string v1 = std::string(oid).back() == '3'   ? "PBE-SHA1-3DES"
                               : std::string(oid).back() == '4' ? "PBE-SHA1-2DES"
                               : std::string(oid).back() == '6' ? "PBE-SHA1-RC2-40"
                                                                : "PBE-SHA1-RC2-128";
        runOk({"openssl", "pkcs8", "-topk8", "-in", dir.file("opened.pem"), "-v1", v1, "-passout",
               "pass:secret", "-outform", "DER", "-out", dir.file("theirs.der"), "-provider",
               "legacy", "-provider", "default"});
        const Bytes theirs = readFile(dir.file("theirs.der"));
        Buffer in;
        in.assign(theirs.data(), uint32_t(theirs.size()));
        EncryptedPrivateKeyInfo epki;
        ASSERT_EQ(epki.decode(&in), 1);
        // PKCS#12 passwords are two-byte characters, high byte first, with a terminating zero
        // character: six letters make 6 * 2 + 2 = 14 bytes. This one differs from the right
        // password below in a single byte, 53 for 73, the case of the first letter.
        const Bytes wrong = fromHex("0053006500630072006500740000");
        EXPECT_EQ(b.device.unwrapPrivateKeyWithPasswordBytes(&epki, wrong.data(), 14, nullptr, 0,
                                                             false, true),
                  0u);
        EXPECT_EQ(objectCount(b.device), before);
        const Bytes right = fromHex("0073006500630072006500740000");
        const CK_OBJECT_HANDLE back = b.device.unwrapPrivateKeyWithPasswordBytes(
            &epki, right.data(), 14, nullptr, 0, false, true);
        ASSERT_NE(back, 0u) << std::hex << b.device.getLastRv();
        const KeyEntry* entry = entryLabelled(b.device.peekPrivateKeys(), "RSA Private Key");
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(hex(bytesIn(entry->id)), "ff");
        // The same id again is refused.
        EXPECT_EQ(b.device.unwrapPrivateKeyWithPasswordBytes(&epki, right.data(), 14, nullptr, 0,
                                                             false, true),
                  0u);
        // Unlike unwrapPrivateKey, which reports an id in use as CKR_USER_NOT_LOGGED_IN, this way
        // in reports it with the attribute's code.
        EXPECT_EQ(b.device.getLastRv(), CKR_ATTRIBUTE_VALUE_INVALID);
        // Each round imports under the same fixed id, so a key left here would make the next
        // round's import fail. The refresh then takes it out of the device's tables too, on which
        // the next count is based.
        ASSERT_EQ(b.device.destroyObject(back), CKR_OK);
        b.device.refreshObjects();
    }
}

TEST(CryptoDevicePkcs12, DataEqualsOpensslEncWithTheDerivedKey) {
    BuiltIn b;
    const Bytes password = fromHex("0073006500630072006500740000");
    const Bytes data = randomBytes(45);
    const auto algorithm = scheme("1.2.840.113549.1.12.1.3");
    // The length goes in as 45 and comes back as the size of the result. Padding fills the last
    // 8-byte block, so 45 bytes become 48, and the decryption below has to return exactly the 45.
    const Bytes encrypted = lengthOut(data.size(), [&](CK_ULONG* n) {
        return b.device.encryptWithPkcs12Password(algorithm.get(), password.data(), 14, data.data(),
                                                  n);
    });
    // The purpose number is the PKCS#12 diversifier: 1 derives the key and 2 the IV. The password
    // bytes go in with their terminating zero character, just as the device gets them.
    auto kdf = [&](int purpose, int n) {
        return firstWord(runOk({"openssl", "kdf", "-keylen", std::to_string(n), "-kdfopt",
                                "digest:SHA1", "-kdfopt", "hexpass:" + hex(password), "-kdfopt",
                                "hexsalt:a1a2a3a4a5a6a7a8", "-kdfopt", "iter:2048", "-kdfopt",
                                "id:" + std::to_string(purpose), "PKCS12KDF"}));
    };
    // 24 bytes for the three DES keys and 8 for the IV. The detour through fromHex and hex turns
    // the kdf's output into the plain hex digits that -K and -iv accept.
    std::string key = hex(fromHex(kdf(1, 24)));
    std::string iv = hex(fromHex(kdf(2, 8)));
    const Bytes expected = bytesOf(runOk({"openssl", "enc", "-des-ede3-cbc", "-K", key, "-iv", iv},
                                         std::string(data.begin(), data.end())));
    EXPECT_EQ(hex(encrypted), hex(expected));
    EXPECT_EQ(lengthOut(encrypted.size(),
                        [&](CK_ULONG* n) {
                            return b.device.decryptWithPkcs12Password(
                                algorithm.get(), password.data(), 14, encrypted.data(), n);
                        }),
              data);
    // A scheme outside the table gives nothing.
    CK_ULONG length = data.size();
    // An OID from PKCS#5 instead of PKCS#12. It carries the same salt and iteration count as the
    // others, so only the scheme can be the reason for the null.
    EXPECT_EQ(b.device.encryptWithPkcs12Password(scheme("1.2.840.113549.1.5.3").get(),
                                                 password.data(), 14, data.data(), &length),
              nullptr);
}

TEST(CryptoDevicePkcs12, PrivateKeysTravelUnderASecretKeyAndATextPassword) {
    BuiltIn b;
    const unsigned char id[] = {0x51}, copyId[] = {0x52}, passwordId[] = {0x53};
    const unsigned char usage = 0xC0;
    ASSERT_NE(b.device.generateKeyPairHandle(id, 1, 1024, false, true, &usage), 0u);
    const Bytes data = bytesOf("signed alike");
    // Signs the same data with the key of the given id. RSA signatures with PKCS#1 v1.5 padding
    // contain nothing random, so a copy of a key gives the same signature as the original, which
    // compares private keys without reading them out.
    auto signature = [&](const unsigned char* keyId) {
        EXPECT_EQ(b.device.selectPrivateKeyById(keyId, 1), 255);
        b.device.selectSignatureAlgorithmByOid("1.2.840.113549.1.1.11");
        std::unique_ptr<BitString> made(b.device.sign(data.data(), data.size()));
        return made ? hex(made->peekBytes(), made->getLength()) : std::string("none");
    };
    const std::string original = signature(id);

    AlgorithmIdentifier des3("1.2.840.113549.3.7");
    DESParameter iv;
    const Bytes ivBytes = fromHex("0102030405060708");
    iv.setIv8(ivBytes.data());
    des3.setParameters(&iv);
    // Must come before generateSecretKey: selecting the cipher also chooses the mechanism that
    // generates its key. The wrapping below names only the cipher and no secret key id, so it
    // relies on the key the device has by then.
    b.device.selectCipher(&des3);
    const unsigned char secretId[] = {0x5A};
    ASSERT_EQ(b.device.generateSecretKey(secretId, 1, false), 255)
        << std::hex << b.device.getLastRv();
    std::unique_ptr<EncryptedPrivateKeyInfo> wrapped(b.device.wrapPrivateKey(id, 1, &des3));
    ASSERT_NE(wrapped, nullptr) << std::hex << b.device.getLastRv();
    ASSERT_TRUE(b.device.unwrapPrivateKey(copyId, 1, "copy", wrapped.get(), false, true, &usage))
        << std::hex << b.device.getLastRv();
    EXPECT_EQ(signature(copyId), original);
    // The id is now in use by the first copy, so the same unwrapping that just succeeded must
    // fail.
    EXPECT_FALSE(b.device.unwrapPrivateKey(copyId, 1, "copy", wrapped.get(), false, true, &usage));
    EXPECT_EQ(b.device.getLastRv(), CKR_USER_NOT_LOGGED_IN);

    // A letter outside ASCII takes two bytes in UTF-8 but is one two-byte character in a PKCS#12
    // password. Wrapping and unwrapping must convert it alike, or the key would not open again.
    const UTF8 password("pässword");
    const auto rc2 = scheme("1.2.840.113549.1.12.1.6");
    std::unique_ptr<EncryptedPrivateKeyInfo> underPassword(
        b.device.wrapPrivateKeyByIdWithPassword(&password, id, 1, rc2.get()));
    ASSERT_NE(underPassword, nullptr);
    ASSERT_TRUE(b.device.unwrapPrivateKeyWithPassword(passwordId, 1, "by password", &password,
                                                      underPassword.get(), false, true, &usage))
        << std::hex << b.device.getLastRv();
    EXPECT_EQ(signature(passwordId), original);
    // Given an id and a label, the import uses them, where unwrapPrivateKeyWithPasswordBytes
    // without them falls back to ff and "RSA Private Key".
    const KeyEntry* entry = entryLabelled(b.device.peekPrivateKeys(), "by password");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(hex(bytesIn(entry->id)), "53");
}
