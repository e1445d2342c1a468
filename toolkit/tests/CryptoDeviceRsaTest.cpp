// RSA keys on the token and RSA encryption: key pairs read back by PyKCS11 and pkcs11-tool, the
// templates as the spy logs them, deletions, and ciphertexts that openssl opens and makes.
#include "CryptoDevice.h"
#include "CryptokiLibrary.h"
#include "Pkcs11TestSupport.h"
#include "SubjectPublicKeyInfo.h"
#include "Time.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>

using namespace peerkit;

namespace {

// Lets other programs judge a CryptoDevice's RSA work: keys and ciphertexts on a SoftHSM token are
// read back, opened or produced by PyKCS11, pkcs11-tool and openssl, then compared with what the
// device reports. Each test prepares its own token and the spy or forwarding module before it
// constructs the DeviceOver, opens it, and reads the spy's log where the calls themselves matter.
// Key selections, imports and deletions answer 255 for success and 0 for a refusal, whose reason
// is then in getLastRv. A SubjectPublicKeyInfo the device returns belongs to the caller, hence the
// unique_ptr around each.
const unsigned char id01[] = {0x01};
const unsigned char id02[] = {0x02};

// Attributes of the token key pair with this CKA_ID as PyKCS11 reads them: "public CKA_VERIFY" ->
// "True" and so on.
std::map<std::string, std::string> readByPykcs11(const std::string& idHex) {
    // The script logs in first because objects with CKA_PRIVATE, which here includes the public
    // key, cannot be found without it. The id travels as an argument, and bytes.fromhex wants two
    // digits per byte: "01" works, "1" raises an error. An id that no key carries raises one too,
    // at the [0].
    const std::string out = runOk(
        {"/usr/bin/python3", "-c",
         "import sys, PyKCS11\nfrom PyKCS11 import *\nlib = PyKCS11.PyKCS11Lib()\nlib.load('" +
             std::string(softhsmModule) +
             "')\ns = lib.openSession(lib.getSlotList(tokenPresent=True)[0])\ns.login('" + userPin +
             "')\nkid = bytes.fromhex(sys.argv[1])\n"
             "for name, cls, attrs in (('public', CKO_PUBLIC_KEY, [CKA_VERIFY, CKA_ENCRYPT, "
             "CKA_WRAP, CKA_PRIVATE, CKA_MODIFIABLE, CKA_TOKEN, CKA_LABEL, CKA_MODULUS_BITS]),\n"
             "                         ('private', CKO_PRIVATE_KEY, [CKA_SIGN, CKA_DECRYPT, "
             "CKA_UNWRAP, CKA_EXTRACTABLE, CKA_SENSITIVE, CKA_PRIVATE, CKA_MODIFIABLE, "
             "CKA_LABEL])):\n"
             "    key = s.findObjects([(CKA_CLASS, cls), (CKA_ID, kid)])[0]\n"
             "    for a, v in zip(attrs, s.getAttributeValue(key, attrs)):\n"
             "        print(name, CKA[a], v)\n",
         idHex});
    std::map<std::string, std::string> attributes;
    std::istringstream lines(out);
    std::string kind, name, value;
    // Only the first two words are split off and the rest of the line is the value, so "public
    // CKA_LABEL RSA Key" becomes the name "public CKA_LABEL" with the value "RSA Key", blank
    // included.
    while (lines >> kind >> name && std::getline(lines >> std::ws, value))
        attributes[kind + " " + name] = value;
    return attributes;
}

// The DER of the public key pkcs11-tool reads from the token.
Bytes pkcs11ToolPublicKey(SoftHsmToken& token, const std::string& idHex) {
    // The output stays behind as read.der, and the first test hands that file to openssl later, so
    // this has to run before that step.
    token.tool({"--read-object", "--type", "pubkey", "--id", idHex, "--output-file",
                token.file("read.der")});
    return readFile(token.file("read.der"));
}

// The current GMT date as eight digits, year, month and day, which is the layout of a CK_DATE. It
// can therefore be compared byte for byte with CKA_START_DATE. The formatter's array is owned by
// the unique_ptr and copied into the string before it is freed.
std::string today() {
    Time now;
    now.setUtcTime(Time::currentSeconds());
    std::unique_ptr<char[]> text(now.formatGmtNew("%Y%m%d"));
    return text.get();
}

// Generated as "Talmira": the templates go to the token in order, PyKCS11 reads the capabilities
// of KeyUsage 0xC0, and the public-key info is the token's public key.
TEST(CryptoDeviceKeyPairs, TemplatesReachTheTokenAndTheKeyComesBack) {
    SoftHsmToken token;
    // The device talks to the spy and the spy to the forwarding module, so the log holds the
    // templates as the device sent them.
    spyOn(forwardModule, token.file("spy.log"));
    forwardAsTalmira();
    DeviceOver d(spyModule);
    ASSERT_TRUE(d.open());
    // 0xC0 is 0x80 | 0x40, digitalSignature and nonRepudiation in an X.509 KeyUsage. Both are
    // signing uses, so only CKA_VERIFY and CKA_SIGN may come back True among the capabilities.
    const unsigned char usage = 0xC0;
    // The flags true and false show up below as CKA_TOKEN True and CKA_EXTRACTABLE False.
    std::unique_ptr<SubjectPublicKeyInfo> info(
        d->generateKeyPair(id01, 1, 2048, true, false, &usage));
    ASSERT_NE(info, nullptr) << std::hex << d->getLastRv();

    EXPECT_EQ(derOf(*info), pkcs11ToolPublicKey(token, "01"));
    std::unique_ptr<SubjectPublicKeyInfo> readBack(d->publicKeyInfoById(id01, 1));
    ASSERT_NE(readBack, nullptr);
    EXPECT_EQ(derOf(*readBack), derOf(*info));
    // No label was passed to the generation; "RSA Key" is the one the device gives by itself.
    std::unique_ptr<SubjectPublicKeyInfo> byLabel(d->publicKeyInfoByLabel("RSA Key"));
    ASSERT_NE(byLabel, nullptr);
    EXPECT_EQ(derOf(*byLabel), derOf(*info));
    runOk({"openssl", "pkey", "-pubin", "-inform", "DER", "-in", token.file("read.der"), "-text",
           "-noout"});

    // The maps are compared whole, so an attribute that is missing from the script's output or
    // added to it fails the test just like a wrong value.
    const std::map<std::string, std::string> expected = {
        {"public CKA_VERIFY", "True"},      {"public CKA_ENCRYPT", "False"},
        {"public CKA_WRAP", "False"},       {"public CKA_PRIVATE", "True"},
        {"public CKA_MODIFIABLE", "True"},  {"public CKA_TOKEN", "True"},
        {"public CKA_LABEL", "RSA Key"},    {"public CKA_MODULUS_BITS", "2048"},
        {"private CKA_SIGN", "True"},       {"private CKA_DECRYPT", "False"},
        {"private CKA_UNWRAP", "False"},    {"private CKA_EXTRACTABLE", "False"},
        {"private CKA_SENSITIVE", "True"},  {"private CKA_PRIVATE", "True"},
        {"private CKA_MODIFIABLE", "True"}, {"private CKA_LABEL", "RSA Key"},
    };
    EXPECT_EQ(readByPykcs11("01"), expected);

    const auto calls = readSpyLog(token.file("spy.log"));
    // Points into calls, which must stay alive and unchanged while generation is used. With
    // several generations in the log the last one would win.
    const SpyCall* generation = nullptr;
    for (const SpyCall& call : calls) {
        if (call.name == "C_GenerateKeyPair")
            generation = &call;
    }
    ASSERT_NE(generation, nullptr);
    // Vectors compare in order, so moving an attribute within the template fails here even though
    // the resulting key would be the same.
    EXPECT_EQ(generation->attributes("pPublicKeyTemplate"),
              (std::vector<std::string>{"CKA_CLASS", "CKA_KEY_TYPE", "CKA_TOKEN", "CKA_LABEL",
                                        "CKA_MODULUS_BITS", "CKA_PUBLIC_EXPONENT", "CKA_PRIVATE",
                                        "CKA_ENCRYPT", "CKA_VERIFY", "CKA_WRAP", "CKA_MODIFIABLE",
                                        "CKA_ID"}));
    EXPECT_EQ(generation->attributes("pPrivateKeyTemplate"),
              (std::vector<std::string>{"CKA_CLASS", "CKA_KEY_TYPE", "CKA_TOKEN", "CKA_LABEL",
                                        "CKA_PRIVATE", "CKA_DECRYPT", "CKA_SIGN", "CKA_UNWRAP",
                                        "CKA_EXTRACTABLE", "CKA_SENSITIVE", "CKA_MODIFIABLE",
                                        "CKA_ID", "CKA_START_DATE"}));
    // 2048 is 0x0800, and an eight-byte CK_ULONG in little-endian memory starts with 00, then 08,
    // then six zero bytes.
    EXPECT_EQ(toHex(generation->dump("CKA_MODULUS_BITS")), toHex(fromHex("0008000000000000")));
    // A PKCS#11 big integer has its high byte first: 00 01 00 01 is 65537, written in four bytes.
    EXPECT_EQ(toHex(generation->dump("CKA_PUBLIC_EXPONENT")), toHex(fromHex("00010001")));
    EXPECT_EQ(toHex(generation->dump("CKA_START_DATE")), toHex(bytesOf(today())));
    // "RSA Key" in both templates, without terminator.
    EXPECT_EQ(std::count_if(generation->lines.begin(), generation->lines.end(),
                            [](const std::string& line) {
                                // The spy ends the line with the value's length. "RSA Key" has
                                // seven characters, so a counted terminator would show as 8 and
                                // the line would not match.
                                return line.find("CKA_LABEL") != std::string::npos &&
                                       line.ends_with(" / 7");
                            }),
              2);

    // The same id again: refused before the token is asked.
    const size_t generations = countCalls(calls, "C_GenerateKeyPair");
    // Size and both flags differ from the first call, so the id is what clashes. The unchanged
    // call count proves that the error code was set by the device and did not come from the token.
    EXPECT_EQ(d->generateKeyPair(id01, 1, 1024, false, true, &usage), nullptr);
    EXPECT_EQ(d->getLastRv(), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(countCalls(readSpyLog(token.file("spy.log")), "C_GenerateKeyPair"), generations);
}

// Each KeyUsage bit group gives its pair of capabilities and nothing else.
TEST(CryptoDeviceKeyPairs, KeyUsageDecidesCapabilities) {
    SoftHsmToken token;
    forwardAsTalmira();
    DeviceOver d(forwardModule);
    ASSERT_TRUE(d.open());
    // One expected answer per capability pair: encrypt stands for encrypt and decrypt, sign for
    // verify and sign, wrap for wrap and unwrap.
    struct Case {
        unsigned char usage;
        const char* encrypt;
        const char* sign;
        const char* wrap;
    };
    // In KeyUsage terms 0x10 is dataEncipherment, 0x20 keyEncipherment, and 0x04, 0x02 and 0x40
    // are keyCertSign, cRLSign and nonRepudiation. 0x09 joins keyAgreement and encipherOnly, which
    // give an RSA key no capability at all.
    const Case cases[] = {
        {0x10, "True", "False", "False"}, {0x20, "False", "False", "True"},
        {0x04, "False", "True", "False"}, {0x02, "False", "True", "False"},
        {0x40, "False", "True", "False"}, {0x09, "False", "False", "False"},
    };
    // Each case needs a fresh id, because a repeated one is refused. Starting at 0x10 also makes
    // std::hex print two digits, as readByPykcs11 requires; the six cases run from "10" to "15".
    unsigned char id = 0x10;
    for (const Case& c : cases) {
        std::unique_ptr<SubjectPublicKeyInfo> info(
            d->generateKeyPair(&id, 1, 1024, true, true, &c.usage));
        ASSERT_NE(info, nullptr);
        std::ostringstream hex;
        // The cast makes the stream print a number instead of a character, and the increment comes
        // only after the key was generated under the old id.
        hex << std::hex << int(id++);
        auto attributes = readByPykcs11(hex.str());
        EXPECT_EQ(attributes["public CKA_ENCRYPT"], c.encrypt) << int(c.usage);
        EXPECT_EQ(attributes["private CKA_DECRYPT"], c.encrypt) << int(c.usage);
        EXPECT_EQ(attributes["public CKA_VERIFY"], c.sign) << int(c.usage);
        EXPECT_EQ(attributes["private CKA_SIGN"], c.sign) << int(c.usage);
        EXPECT_EQ(attributes["public CKA_WRAP"], c.wrap) << int(c.usage);
        EXPECT_EQ(attributes["private CKA_UNWRAP"], c.wrap) << int(c.usage);
        EXPECT_EQ(attributes["private CKA_EXTRACTABLE"], "True");
    }
}

// Without preloading the tables start empty; a generation fills them, and lookups by id ask the
// token.
TEST(CryptoDeviceKeyPairs, GenerationFillsTablesWithoutPreloading) {
    SoftHsmToken token;
    spyOn(softhsmModule, token.file("spy.log"));
    DeviceOver d(spyModule);
    // Has to precede the open, which is when the tables would be loaded.
    d->setPreloadObjects(false);
    ASSERT_TRUE(d.open());
    // A handle of 0 marks the end of a table, so 0 in the first entry means an empty one.
    EXPECT_EQ(d->peekPublicKeys()[0].handle, 0u);
    const unsigned char usage = 0x80;
    std::unique_ptr<SubjectPublicKeyInfo> info(
        d->generateKeyPair(id02, 1, 1024, false, false, &usage));
    ASSERT_NE(info, nullptr);
    EXPECT_NE(entryLabelled(d->peekPublicKeys(), "RSA Key"), nullptr);
    EXPECT_NE(entryLabelled(d->peekPrivateKeys(), "RSA Key"), nullptr);

    // The length of the log now is the index of the next call to be logged, so all[before] further
    // down is the first call that the selection makes.
    const size_t before = readSpyLog(token.file("spy.log")).size();
    EXPECT_EQ(d->selectPublicKeyById(id02, 1), 255);
    EXPECT_EQ(d->getCurrentPublicKey(), entryLabelled(d->peekPublicKeys(), "RSA Key")->handle);
    const auto all = readSpyLog(token.file("spy.log"));
    ASSERT_GT(all.size(), before);
    EXPECT_EQ(all[before].name, "C_FindObjectsInit");
    EXPECT_EQ(all[before].attributes("pTemplate"),
              (std::vector<std::string>{"CKA_CLASS", "CKA_ID"}));
}

// ---- Public keys --------------------------------------------------------------------------------

TEST(CryptoDevicePublicKeys, ImportSelectAndDelete) {
    SoftHsmToken token;
    TempDir dir;
    // Leaves the key's DER in dir as key.pub.der, against which the imported key is compared
    // below.
    auto openssl = opensslRsaPublicKey(dir, "key", 2048);
    token.tool({"--keypairgen", "--key-type", "rsa:1024", "--id", "01", "--label", "Token pair"});
    forwardAsTalmira();
    DeviceOver d(forwardModule);
    ASSERT_TRUE(d.open());

    // A session key gets id 02 and the default label; a token key would get id 01, which the
    // private key holds already.
    ASSERT_EQ(d->importPublicKey(openssl.get(), false), 255);
    const KeyEntry* imported = entryLabelled(d->peekPublicKeys(), "RSA Key");
    ASSERT_NE(imported, nullptr);
    EXPECT_EQ(bytesIn(imported->id), Bytes({0x02}));
    EXPECT_EQ(d->getCurrentPublicKey(), imported->handle);
    std::unique_ptr<SubjectPublicKeyInfo> back(d->publicKeyInfoById(id02, 1));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(derOf(*back), readFile(dir.file("key.pub.der")));
    EXPECT_EQ(d->importPublicKey(openssl.get(), true), 0);
    EXPECT_EQ(d->getLastRv(), CKR_USER_NOT_LOGGED_IN);
    // An info without a key is refused even under an explicit id.
    SubjectPublicKeyInfo noKey;
    EXPECT_EQ(d->importPublicKeyWithId(id02, 1, &noKey, false), 0);

    // Labels: the text begins with the entry's label.
    ASSERT_EQ(d->selectPublicKeyByLabel("Token pair"), 255);
    // The selection moved to "Token pair" just before, so the next check proves that this call
    // moves it back. "RSA Key, imported" starts with the entry's label "RSA Key" and matches;
    // "RSA" is shorter than that label and does not.
    ASSERT_EQ(d->selectPublicKeyByLabel("RSA Key, imported"), 255);
    EXPECT_EQ(d->getCurrentPublicKey(), imported->handle);
    EXPECT_EQ(d->selectPublicKeyByLabel("RSA"), 0);
    EXPECT_EQ(d->getLastRv(), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(d->selectPrivateKeyByLabel("Token pair (signing)"), 255);
    EXPECT_EQ(d->selectPrivateKeyByHandle(imported->handle), 0);

    // Deleting the token's private key takes its public key along.
    const CK_OBJECT_HANDLE importedHandle = imported->handle;
    EXPECT_EQ(d->deletePrivateKeyById(id01, 1), 255);
    EXPECT_EQ(entryLabelled(d->peekPrivateKeys(), "Token pair"), nullptr);
    EXPECT_EQ(entryLabelled(d->peekPublicKeys(), "Token pair"), nullptr);
    // Asks the token through another program, since the device's own tables could be right while
    // the objects were still stored.
    EXPECT_EQ(token.tool({"--list-objects"}).find("Token pair"), std::string::npos);
    EXPECT_EQ(d->deletePublicKeyByLabel("RSA Key"), 255);
    EXPECT_EQ(d->peekPublicKeys()[0].handle, 0u);
    EXPECT_EQ(d->deletePrivateKeyById(id01, 1), 0);
    EXPECT_EQ(d->getLastRv(), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(d->selectPrivateKeyByHandle(importedHandle), 0);
}

// A read-only session cannot destroy token objects: the deletes say so, and the tables still list
// the keys.
TEST(CryptoDevicePublicKeys, RefusedDeletesReturnFalse) {
    SoftHsmToken token;
    token.tool({"--keypairgen", "--key-type", "rsa:1024", "--id", "01", "--label", "Kept"});
    writeFile(token.file("des3.bin"), fromHex("0123456789abcdeffedcba987654321089abcdef01234567"));
    token.tool({"--write-object", token.file("des3.bin"), "--type", "secrkey", "--key-type",
                "DES3:24", "--id", "03", "--label", "Kept secret"});
    forwardAsTalmira();
    // With read-write sessions refused the device falls back to a read-only one, so the open
    // succeeds and the refusals appear only at the deletions.
    setenv("NEXA_FORWARD_REFUSE_RW", "1", 1);
    DeviceOver d(forwardModule);
    ASSERT_TRUE(d.open());

    EXPECT_EQ(d->deletePublicKeyById(id01, 1), 0);
    EXPECT_EQ(d->getLastRv(), CKR_SESSION_READ_ONLY);
    EXPECT_EQ(d->deletePrivateKeyByLabel("Kept"), 0);
    EXPECT_EQ(d->getLastRv(), CKR_SESSION_READ_ONLY);
    // The OID is DES-EDE3-CBC, which fits the stored triple-DES key; it is selected before the
    // secret key is addressed by id.
    d->selectCipherByOid("1.2.840.113549.3.7");
    const unsigned char id03[] = {0x03};
    EXPECT_EQ(d->deleteSecretKeyById(id03, 1), 0);
    EXPECT_EQ(d->getLastRv(), CKR_SESSION_READ_ONLY);
    EXPECT_NE(entryLabelled(d->peekPrivateKeys(), "Kept"), nullptr);
    EXPECT_NE(entryLabelled(d->peekPublicKeys(), "Kept"), nullptr);
    EXPECT_NE(entryLabelled(d->peekSecretKeys(), "Kept secret"), nullptr);
}

// ---- RSA encryption -----------------------------------------------------------------------------

TEST(CryptoDeviceRsaEncryption, OpensslOpensAndMakesTheCiphertexts) {
    SoftHsmToken token;
    TempDir dir;
    auto recipient = opensslRsaPublicKey(dir, "recipient", 2048);
    const std::string tokenKey = token.rsaKeyPair("Decrypter");
    spyOn(softhsmModule, token.file("spy.log"));
    DeviceOver d(spyModule);
    ASSERT_TRUE(d.open());
    // The OID is rsaEncryption. The expected answer is 0 here, not the 255 of the key selections.
    ASSERT_EQ(d->selectKeyAlgorithmByOid("1.2.840.113549.1.1.1"), 0);
    const Bytes secret = randomBytes(100);

    // For openssl's key.
    Bytes encrypted = lengthOut(secret.size(), [&](CK_ULONG* n) {
        return d->encryptWithPublicKeyInfo(secret.data(), n, recipient.get());
    });
    ASSERT_EQ(encrypted.size(), 256u);
    writeFile(dir.file("for-openssl"), encrypted);
    runOk({"openssl", "pkeyutl", "-decrypt", "-inkey", dir.file("recipient.pem"), "-in",
           dir.file("for-openssl"), "-out", dir.file("opened")});
    EXPECT_EQ(readFile(dir.file("opened")), secret);

    // From openssl, for the token's key.
    writeFile(dir.file("secret"), secret);
    runOk({"openssl", "pkeyutl", "-encrypt", "-pubin", "-keyform", "DER", "-inkey", tokenKey, "-in",
           dir.file("secret"), "-out", dir.file("for-token")});
    ASSERT_EQ(d->selectPrivateKeyById(id01, 1), 255);
    Bytes fromOpenssl = readFile(dir.file("for-token"));
    EXPECT_EQ(lengthOut(fromOpenssl.size(),
                        [&](CK_ULONG* n) { return d->decrypt(fromOpenssl.data(), n); }),
              secret);

    // All-zero ciphertexts are refused before the token is asked.
    const size_t inits = countCalls(readSpyLog(token.file("spy.log")), "C_DecryptInit");
    for (size_t n : {128, 1024}) {
        Bytes zeros(n, 0);
        CK_ULONG length = n;
        EXPECT_EQ(d->decryptWithKey(zeros.data(), &length, d->getCurrentPrivateKey()), nullptr);
        EXPECT_EQ(d->getLastRv(), CKR_ENCRYPTED_DATA_INVALID);
    }
    EXPECT_EQ(countCalls(readSpyLog(token.file("spy.log")), "C_DecryptInit"), inits);

    // Raw RSA both ways; the raw mechanism stays selected.
    Bytes block = randomBytes(256);
    // Raw RSA needs a number smaller than the modulus. A 2048-bit modulus has its top bit set, so
    // a leading zero byte keeps any block of 256 bytes below it.
    block[0] = 0x00;
    Bytes raw = lengthOut(block.size(), [&](CK_ULONG* n) {
        return d->encryptRawWithPublicKeyInfo(block.data(), n, recipient.get());
    });
    EXPECT_EQ(d->peekKeyMechanism().mechanism, CKM_RSA_X_509);
    writeFile(dir.file("raw"), raw);
    // Without padding openssl returns the full 256 bytes, leading zero included, so the result can
    // be compared with the block directly.
    runOk({"openssl", "pkeyutl", "-decrypt", "-inkey", dir.file("recipient.pem"), "-pkeyopt",
           "rsa_padding_mode:none", "-in", dir.file("raw"), "-out", dir.file("raw.opened")});
    EXPECT_EQ(readFile(dir.file("raw.opened")), block);
    writeFile(dir.file("block"), block);
    runOk({"openssl", "pkeyutl", "-encrypt", "-pubin", "-keyform", "DER", "-inkey", tokenKey,
           "-pkeyopt", "rsa_padding_mode:none", "-in", dir.file("block"), "-out",
           dir.file("raw.for-token")});
    Bytes rawFromOpenssl = readFile(dir.file("raw.for-token"));
    EXPECT_EQ(lengthOut(rawFromOpenssl.size(),
                        [&](CK_ULONG* n) { return d->decryptRaw(rawFromOpenssl.data(), n); }),
              block);
    EXPECT_EQ(d->peekKeyMechanism().mechanism, CKM_RSA_X_509);
    CK_ULONG length = rawFromOpenssl.size();
    // The info holds just the recipient's public key, so there is nothing to decrypt with and the
    // call must return null.
    EXPECT_EQ(d->decryptRawWithPublicKeyInfo(rawFromOpenssl.data(), &length, recipient.get()),
              nullptr);

    // The temporary keys are gone.
    const auto calls = readSpyLog(token.file("spy.log"));
    // Two objects match the two encryptions for the recipient's key. As many destructions as
    // creations means that no temporary key stays in the session.
    EXPECT_EQ(countCalls(calls, "C_CreateObject"), 2u);
    EXPECT_EQ(countCalls(calls, "C_DestroyObject"), 2u);
}

}  // namespace
