// Cipher selection, DES secret keys, their wrapping, and password-based keys: openssl enc, pkcs8,
// kdf and mac judge the results; softhsm2 makes no password-based keys, so the forwarding module
// derives them where a test needs the whole road.
#include "AlgorithmIdentifier.h"
#include "BitString.h"
#include "Buffer.h"
#include "CryptoDevice.h"
#include "CryptokiLibrary.h"
#include "DESParameter.h"
#include "DigestInfo.h"
#include "PBEParameter.h"
#include "Pkcs11TestSupport.h"
#include "SubjectPublicKeyInfo.h"

#include <gtest/gtest.h>

#include <memory>

using namespace peerkit;

namespace {

// One-byte key ids. A second key of the same kind under an id already in use is refused, so a test
// that keeps two such keys needs both values.
const unsigned char idA[] = {0xA1};
const unsigned char idB[] = {0xB2};

// Copies the parameter bytes by pointer and length, and gives an empty result for a null pointer.
// Comparing it with an IV therefore checks that a parameter is set as well as its length and
// content.
Bytes mechanismParameter(const CK_MECHANISM& mechanism) {
    const auto* p = static_cast<const unsigned char*>(mechanism.pParameter);
    return p ? Bytes(p, p + mechanism.ulParameterLen) : Bytes();
}

// CKA_VALUE of a secret key, read on the device's session.
Bytes keyValue(CryptoDevice& device, CK_OBJECT_HANDLE key) {
    // The buffer only has to hold the longest key read here, the 24 bytes of a three-key DES key.
    // The token overwrites ulValueLen with the real length, so an 8, 16 or 24 byte key comes back
    // at its own size.
    unsigned char value[32];
    CK_ATTRIBUTE attribute{CKA_VALUE, value, sizeof value};
    EXPECT_EQ(device.sessionGetAttributeValue(key, &attribute, 1), CKR_OK);
    return Bytes(value, value + attribute.ulValueLen);
}

// Puts the IV where a received message carries it, in the parameters of the algorithm identifier,
// so that selectCipher takes both the cipher and its IV from one object.
std::unique_ptr<AlgorithmIdentifier> withIv(const char* oid, const Bytes& iv) {
    auto algorithm = std::make_unique<AlgorithmIdentifier>(oid);
    DESParameter parameter;
    parameter.setIv(iv.data(), unsigned(iv.size()));
    algorithm->setParameters(&parameter);
    return algorithm;
}

// ---- Selection ----------------------------------------------------------------------------------

TEST(CryptoDeviceCipherSelection, RowsSetCipherAndKeyGeneration) {
    // Marks a row whose OID must leave the key generation mechanism as it was. Zero cannot serve
    // for this because CKM_RSA_PKCS_KEY_PAIR_GEN is itself 0, and that is the very mechanism such
    // a row has to keep.
    constexpr CK_MECHANISM_TYPE kept = ~CK_MECHANISM_TYPE(0);
    // A cipher of 0 means the OID is refused. The two generation columns give the expected
    // mechanism for a device in three-key and in two-key mode; they differ just for the plain
    // triple-DES OIDs, as single DES and the password-based schemes fix their own key length.
    struct Case {
        const char* oid;
        CK_MECHANISM_TYPE cipher, keyGenThreeKey, keyGenTwoKey;
    };
    // In the password-based rows the generation mechanism is the scheme itself, so generating a
    // key there means deriving it from a password, while the cipher is the ordinary CBC one that
    // later uses that key.
    const Case cases[] = {
        {"1.3.14.3.2.7", CKM_DES_CBC_PAD, CKM_DES_KEY_GEN, CKM_DES_KEY_GEN},
        {"1.3.14.3.2.6", CKM_DES_ECB, CKM_DES_KEY_GEN, CKM_DES_KEY_GEN},
        {"1.2.840.113549.3.7", CKM_DES3_CBC_PAD, CKM_DES3_KEY_GEN, CKM_DES2_KEY_GEN},
        {"1.3.36.3.1.3.1", CKM_DES3_ECB, CKM_DES3_KEY_GEN, CKM_DES2_KEY_GEN},
        {"1.2.840.113549.1.5.3", CKM_DES_CBC_PAD, CKM_PBE_MD5_DES_CBC, CKM_PBE_MD5_DES_CBC},
        {"1.2.840.113549.1.12.1.3", CKM_DES3_CBC_PAD, CKM_PBE_SHA1_DES3_EDE_CBC,
         CKM_PBE_SHA1_DES3_EDE_CBC},
        {"1.2.840.113549.1.12.1.4", CKM_DES3_CBC_PAD, CKM_PBE_SHA1_DES2_EDE_CBC,
         CKM_PBE_SHA1_DES2_EDE_CBC},
        {"1.2.840.113549.1.12.1.6", CKM_RC2_CBC_PAD, CKM_PBE_SHA1_RC2_40_CBC,
         CKM_PBE_SHA1_RC2_40_CBC},
        {"1.2.840.113549.1.12.1.5", CKM_RC2_CBC_PAD, CKM_PBE_SHA1_RC2_128_CBC,
         CKM_PBE_SHA1_RC2_128_CBC},
        // PKCS#5 pbeWithSHA1AndDES-CBC is single DES, not the PKCS#12 triple-DES scheme.
        {"1.2.840.113549.1.5.10", 0, kept, kept},
        {"2.16.840.1.101.3.4.1.2", 0, kept, kept},
    };
    // Selection needs no token, so the device has no library. One device runs through the rows in
    // order, which also shows that a refused OID clears the cipher before it: the first refused
    // row follows an RC2 row and must read 0, not CKM_RC2_CBC_PAD.
    for (bool threeKey : {true, false}) {
        CryptoDevice device(nullptr);
        // Three-key mode is left unset on purpose of the first pass: a fresh device must already
        // behave that way.
        if (!threeKey)
            device.useTwoKeyDes();
        for (const Case& c : cases) {
            // Going back to RSA key-pair generation before each row makes the row's own effect
            // visible. The second row expects CKM_DES_KEY_GEN just as the first does, and without
            // this step it would pass even if it set nothing.
            device.selectKeyAlgorithmByOid("1.2.840.113549.1.1.1");
            const CK_MECHANISM_TYPE keyGenBefore = device.peekKeyGenMechanism().mechanism;
            // selectCipherByOid returns 0 for success, unlike the key operations of the device,
            // which return 255 for success and 0 for failure.
            EXPECT_EQ(device.selectCipherByOid(c.oid) == 0, c.cipher != 0) << c.oid;
            EXPECT_EQ(device.peekCipherMechanism().mechanism, c.cipher) << c.oid;
            const CK_MECHANISM_TYPE keyGen = threeKey ? c.keyGenThreeKey : c.keyGenTwoKey;
            EXPECT_EQ(device.peekKeyGenMechanism().mechanism,
                      keyGen == kept ? keyGenBefore : keyGen)
                << c.oid;
            // An OID alone brings no IV, so the cipher must have no parameter yet, whatever its
            // mode.
            EXPECT_EQ(device.peekCipherMechanism().pParameter, nullptr) << c.oid;
        }
    }
}

// The IV of the CBC rows becomes the cipher's parameter; the ECB rows take none.
TEST(CryptoDeviceCipherSelection, CbcCiphersTakeTheIv) {
    const Bytes iv = fromHex("0102030405060708");
    CryptoDevice device(nullptr);
    for (const char* oid : {"1.2.840.113549.3.7", "1.3.14.3.2.7"}) {
        // The algorithm identifier is a temporary that is destroyed at the end of this statement.
        // The next line reads the IV afterwards, so the mechanism's pointer must not lead into it.
        device.selectCipher(withIv(oid, iv).get());
        EXPECT_EQ(mechanismParameter(device.peekCipherMechanism()), iv) << oid;
    }
    // The device still holds the IV of the last CBC cipher here. Selecting ECB has to drop it,
    // since the ECB mechanisms take no parameter.
    ASSERT_EQ(device.selectCipherByOid("1.3.14.3.2.6"), 0);
    EXPECT_EQ(device.peekCipherMechanism().pParameter, nullptr);
    DESParameter parameter;
    parameter.setIv(iv.data(), 8);
    // Even an IV handed over explicitly must leave the ECB mechanism without a parameter, in both
    // pointer and length.
    device.setCipherParameters(&parameter);
    EXPECT_EQ(device.peekCipherMechanism().pParameter, nullptr);
    EXPECT_EQ(device.peekCipherMechanism().ulParameterLen, 0u);
}

// ---- Secret keys --------------------------------------------------------------------------------

// Session keys of each DES kind encrypt as openssl enc with their CKA_VALUE, and decrypt openssl's
// output.
TEST(CryptoDeviceSecretKeys, EncryptAsOpenssl) {
    SoftHsmToken token;
    DeviceOver d(softhsmModule);
    ASSERT_TRUE(d.open());
    const Bytes iv = fromHex("a0a1a2a3a4a5a6a7");
    const Bytes data = randomBytes(1000);
    writeFile(token.file("data"), data);
    struct Case {
        const char* oid;
        bool threeKey;
        const char* openssl;
        const char* label;
        CK_KEY_TYPE keyType;
        // Of the data enciphered: the ECB rows take whole blocks as given. 0: softhsm2, whose
        // OpenSSL 3 has no single DES, only makes the key.
        size_t length;
    };
    // Both lengths are multiples of the 8-byte block. With the padding of the CBC rows 1000 bytes
    // still grow by a whole block to 1008, while the unpadded ECB row gives back exactly 992.
    const Case cases[] = {
        {"1.2.840.113549.3.7", true, "des-ede3-cbc", "DES3 Key", CKK_DES3, 1000},
        {"1.2.840.113549.3.7", false, "des-ede-cbc", "DES2 Key", CKK_DES2, 1000},
        {"1.3.36.3.1.3.1", true, "des-ede3-ecb", "DES3 Key", CKK_DES3, 992},
        {"1.3.14.3.2.7", true, "des-cbc", "DES Key", CKK_DES, 0},
        {"1.3.14.3.2.6", true, "des-ecb", "DES Key", CKK_DES, 0},
    };
    // Goes up by one for each row. The two DES3 rows and the two single-DES rows share this token,
    // and the second key of a kind would be refused under the first one's id.
    unsigned char id = 0x10;
    for (const Case& c : cases) {
        // The mode stays on the device from row to row, so each row sets it: the third row needs
        // three keys again after the second asked for two.
        c.threeKey ? d->useThreeKeyDes() : d->useTwoKeyDes();
        d->selectCipher(withIv(c.oid, iv).get());
        // A successful generation also makes the new key the current secret key, which is how the
        // lines below find it.
        ASSERT_EQ(d->generateSecretKey(&id, 1, false), 255) << c.openssl;
        const KeyEntry* key = nullptr;
        // Used entries lie together at the front of the table and the first zero handle ends them;
        // the tableSize bound covers a table with no free entry. The pointer found leads into the
        // device's own table, so it is used up before another key is requested.
        for (int i = 0; i < CryptoDevice::tableSize && d->peekSecretKeys()[i].handle; ++i) {
            if (d->peekSecretKeys()[i].handle == d->getCurrentSecretKey())
                key = &d->peekSecretKeys()[i];
        }
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(textIn(key->label), c.label);
        EXPECT_EQ(key->keyType, c.keyType);
        EXPECT_EQ(bytesIn(key->id), Bytes({id}));
        if (c.length == 0) {
            // The id has to move on here too, as this row leaves the loop body early and the next
            // single-DES row needs an id of its own.
            ++id;
            continue;
        }
        const Bytes value = keyValue(*d, d->getCurrentSecretKey());

        // openssl stops loading its default provider by itself once another one is named, so both
        // are given. The -K option takes the raw key in hex, with no password or salt involved,
        // which makes the result comparable with the token's.
        std::vector<std::string> enc = {"openssl", "enc",       "-" + std::string(c.openssl),
                                        "-K",      hex(value),  "-provider",
                                        "legacy",  "-provider", "default"};
        // openssl enc pads unless told otherwise, but the ECB mechanism does not. Without -nopad
        // the 992 bytes would come out as 1000 and could not match. For CBC both sides add the
        // same block padding.
        if (std::string(c.openssl).ends_with("-ecb"))
            enc.push_back("-nopad");
        else
            enc.insert(enc.end(), {"-iv", hex(iv)});
        writeFile(token.file("in"), Bytes(data.begin(), data.begin() + long(c.length)));
        std::vector<std::string> encrypt = enc;
        encrypt.insert(encrypt.end(), {"-in", token.file("in"), "-out", token.file("out")});
        runOk(encrypt);
        const Bytes fromOpenssl = readFile(token.file("out"));

        CK_ULONG length = 0;
        unsigned char* ours = d->encryptSecretSized(data.data(), c.length, &length);
        EXPECT_EQ(taken(ours, length), fromOpenssl) << c.openssl;
        unsigned char* opened =
            d->decryptSecretSized(fromOpenssl.data(), fromOpenssl.size(), &length);
        EXPECT_EQ(taken(opened, length), Bytes(data.begin(), data.begin() + long(c.length)))
            << c.openssl;

        // Another key of the same kind with the same id is refused.
        EXPECT_EQ(d->generateSecretKey(&id, 1, false), 0);
        // This is the code left for an id already in use. The session goes on working, as the
        // following rows show.
        EXPECT_EQ(d->getLastRv(), CKR_USER_NOT_LOGGED_IN);
        ++id;
    }
}

// Keys are found only among those of the selected kind.
TEST(CryptoDeviceSecretKeys, SelectionFollowsTheKeyGeneration) {
    SoftHsmToken token;
    DeviceOver d(softhsmModule);
    ASSERT_TRUE(d.open());
    ASSERT_EQ(d->selectCipherByOid("1.3.14.3.2.6"), 0);
    // Two keys of different kinds are set up, each with its own id and label, so that a failed
    // lookup below can be put down to the selected kind.
    ASSERT_EQ(d->generateSecretKeyLabelled(idA, 1, "Single", false), 255);
    const CK_OBJECT_HANDLE single = d->getCurrentSecretKey();
    ASSERT_EQ(d->selectCipherByOid("1.2.840.113549.3.7"), 0);
    ASSERT_EQ(d->generateSecretKey(idB, 1, false), 255);
    const CK_OBJECT_HANDLE triple = d->getCurrentSecretKey();

    // The key with this id exists but is single DES, while triple DES is selected, so the lookup
    // must miss it.
    EXPECT_EQ(d->selectSecretKeyById(idA, 1), 0);
    EXPECT_EQ(d->getLastRv(), CKR_ARGUMENTS_BAD);
    // The key's label is just "DES3 Key", so a longer text that begins with it finds the key as
    // well: the match is not one of whole strings.
    EXPECT_EQ(d->selectSecretKeyByLabel("DES3 Key for messages"), 255);
    EXPECT_EQ(d->getCurrentSecretKey(), triple);
    ASSERT_EQ(d->selectCipherByOid("1.3.14.3.2.6"), 0);
    EXPECT_EQ(d->selectSecretKeyById(idA, 1), 255);
    EXPECT_EQ(d->getCurrentSecretKey(), single);
    EXPECT_EQ(d->deleteSecretKeyByLabel("Single"), 255);
    EXPECT_EQ(entryLabelled(d->peekSecretKeys(), "Single"), nullptr);
    EXPECT_NE(entryLabelled(d->peekSecretKeys(), "DES3 Key"), nullptr);
    // The key was deleted by its label above, so its id must no longer be found either.
    EXPECT_EQ(d->deleteSecretKeyById(idA, 1), 0);
    EXPECT_EQ(d->getLastRv(), CKR_ARGUMENTS_BAD);

    // With an RSA key-pair generation selected there is no secret-key kind.
    d->selectKeyAlgorithmByOid("1.2.840.113549.1.1.1");
    EXPECT_EQ(d->generateSecretKey(idA, 1, false), 0);
    EXPECT_EQ(d->getLastRv(), CKR_MECHANISM_INVALID);
    EXPECT_EQ(d->generateSecretKeyLabelled(idA, 1, "Any", false), 0);
    EXPECT_EQ(d->getLastRv(), CKR_ARGUMENTS_BAD);
    // The triple-DES key with this id is still there, so the refusal comes from the selected
    // generation mechanism and not from a missing key. The same holds for the wrapping below.
    EXPECT_EQ(d->selectSecretKeyById(idB, 1), 0);
    EXPECT_EQ(d->getLastRv(), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(d->wrapSecretKey(idB, 1), nullptr);
    EXPECT_EQ(d->getLastRv(), CKR_MECHANISM_INVALID);
}

// A key wrapped for a public-key info comes back the same when the matching private key unwraps
// it; the templates go to the token in order and the temporary wrapping key is destroyed.
TEST(CryptoDeviceSecretKeys, WrapForPublicKeyInfoAndUnwrap) {
    SoftHsmToken token;
    spyOn(softhsmModule, token.file("spy.log"));
    DeviceOver d(spyModule);
    ASSERT_TRUE(d.open());
    const unsigned char usage = 0x20;
    const unsigned char pairId[] = {0x01};
    std::unique_ptr<SubjectPublicKeyInfo> recipient(
        d->generateKeyPair(pairId, 1, 1024, false, false, &usage));
    ASSERT_NE(recipient, nullptr);
    d->selectKeyAlgorithmByOid("1.2.840.113549.1.1.1");
    // The cipher is selected after the RSA algorithm because it replaces the generation mechanism.
    // In the other order RSA key-pair generation would stay selected and generateSecretKey would
    // fail with CKR_MECHANISM_INVALID.
    d->selectCipherByOid("1.2.840.113549.3.7");
    ASSERT_EQ(d->generateSecretKey(idA, 1, false), 255);
    // Read now, because unwrapping makes the unwrapped key the current one.
    const Bytes original = keyValue(*d, d->getCurrentSecretKey());

    // The number of calls logged so far. Skipping them later keeps the earlier key generations out
    // of the search for the wrapping and unwrapping calls.
    const size_t before = readSpyLog(token.file("spy.log")).size();
    // wrapSecretKeyFor returns a bare pointer, so its length must come from elsewhere: an RSA
    // result is as long as the modulus, here 1024 bits or 128 bytes.
    const size_t wrappedLength = recipient->getKeyLength();
    Bytes wrapped = taken(d->wrapSecretKeyFor(idA, 1, recipient.get()), wrappedLength);
    ASSERT_EQ(wrapped.size(), 128u);
    // The original triple-DES key still holds idA, so the unwrapped copy needs another id. Trying
    // idB a second time below is refused for the same reason.
    ASSERT_EQ(d->unwrapSecretKey(idB, 1, "Unwrapped", wrapped.data(), wrapped.size(), false), 255);
    EXPECT_EQ(keyValue(*d, d->getCurrentSecretKey()), original);
    EXPECT_NE(entryLabelled(d->peekSecretKeys(), "Unwrapped"), nullptr);
    EXPECT_EQ(d->unwrapSecretKey(idB, 1, "Again", wrapped.data(), wrapped.size(), false), 0);
    EXPECT_EQ(d->getLastRv(), CKR_USER_NOT_LOGGED_IN);

    const auto all = readSpyLog(token.file("spy.log"));
    const std::vector<SpyCall> calls(all.begin() + long(before), all.end());
    // Both pointers lead into calls, which is const and stays in scope, so they remain valid for
    // the checks below.
    const SpyCall* creation = nullptr;
    const SpyCall* unwrap = nullptr;
    for (const SpyCall& call : calls) {
        if (call.name == "C_CreateObject")
            creation = &call;
        if (call.name == "C_UnwrapKey")
            unwrap = &call;
    }
    ASSERT_NE(creation, nullptr);
    EXPECT_EQ(
        creation->attributes("pTemplate"),
        (std::vector<std::string>{"CKA_CLASS", "CKA_KEY_TYPE", "CKA_TOKEN", "CKA_PUBLIC_EXPONENT",
                                  "CKA_MODULUS", "CKA_PRIVATE", "CKA_WRAP", "CKA_MODIFIABLE"}));
    // The one object destroyed is the temporary public key; the original secret key and the
    // unwrapped one both stay on the token.
    EXPECT_EQ(countCalls(calls, "C_DestroyObject"), 1u);
    ASSERT_NE(unwrap, nullptr);
    // The template carries no CKA_VALUE_LEN, as the length of a DES key follows from its key type.
    EXPECT_EQ(
        unwrap->attributes("pTemplate"),
        (std::vector<std::string>{"CKA_CLASS", "CKA_KEY_TYPE", "CKA_TOKEN", "CKA_PRIVATE",
                                  "CKA_ENCRYPT", "CKA_DECRYPT", "CKA_WRAP", "CKA_UNWRAP",
                                  "CKA_MODIFIABLE", "CKA_EXTRACTABLE", "CKA_LABEL", "CKA_ID"}));
    size_t generations = 0;
    // This loop goes through the whole log and not just the later calls, because the secret key
    // was generated before the mark was taken.
    for (const SpyCall& call : all) {
        if (call.name != "C_GenerateKey")
            continue;
        ++generations;
        EXPECT_EQ(call.attributes("pTemplate"),
                  (std::vector<std::string>{"CKA_CLASS", "CKA_KEY_TYPE", "CKA_TOKEN", "CKA_PRIVATE",
                                            "CKA_ENCRYPT", "CKA_DECRYPT", "CKA_WRAP", "CKA_UNWRAP",
                                            "CKA_EXTRACTABLE", "CKA_LABEL", "CKA_ID"}));
    }
    EXPECT_EQ(generations, 1u);

    // The current public key wraps too.
    Bytes again = taken(d->wrapSecretKey(idA, 1), wrappedLength);
    // idA and idB both belong to triple-DES keys by now, so a third id is needed.
    const unsigned char idC[] = {0xC3};
    ASSERT_EQ(d->unwrapSecretKeyWithFlags(idC, 1, "Third", again.data(), again.size(), false, true),
              255);
    EXPECT_EQ(keyValue(*d, d->getCurrentSecretKey()), original);
}

// ---- Password-based keys ------------------------------------------------------------------------

const Bytes salt = fromHex("0102030405060708");
// Used with the salt above for the algorithms that scheme builds. The keys encrypted by openssl
// pkcs8 bring their own salt and count in their algorithm identifier.
constexpr int iterations = 2048;

// The password as PKCS#12 and openssl pkcs8 take it: UCS-2 big-endian with a terminating zero.
Bytes ucs2(const std::string& password) {
    // Each character gets a zero high byte, which is right for the ASCII passwords used here.
    // "secret" becomes 00 73 00 65 and so on, 6 * 2 + 2 = 14 bytes; the two closing zeros count in
    // the length and enter the derivation, so leaving them out would give other keys.
    Bytes bytes;
    for (char c : password)
        bytes.insert(bytes.end(), {0, static_cast<unsigned char>(c)});
    bytes.insert(bytes.end(), {0, 0});
    return bytes;
}

// The same parameter block serves the encryption schemes and the password MAC; the OID decides
// which mechanism the device makes of it.
std::unique_ptr<AlgorithmIdentifier> scheme(const char* oid) {
    auto algorithm = std::make_unique<AlgorithmIdentifier>(oid);
    PBEParameter parameter;
    parameter.setSalt(salt.data(), unsigned(salt.size()));
    parameter.setIterationCount(iterations);
    algorithm->setParameters(&parameter);
    return algorithm;
}

// PKCS#12 key derivation by openssl (purpose 1 key, 2 IV, 3 MAC key) over the password's bytes,
// with the salt and iteration count of the scheme.
Bytes opensslPkcs12Kdf(const AlgorithmIdentifier& scheme, const Bytes& password, int id,
                       int length) {
    // Salt and count are read from the algorithm itself, so the expected value can be computed
    // both for algorithms built by scheme and for those decoded from an openssl file.
    auto* parameter = dynamic_cast<const PBEParameter*>(scheme.peekParameters());
    EXPECT_NE(parameter, nullptr);
    const Bytes schemeSalt = taken(parameter->getSalt(), parameter->getSaltLength());
    // hexpass hands over the bytes as they are, so the password reaches the derivation in its
    // UCS-2 form with the closing zeros, just as the device passes it to the token.
    const std::string out =
        runOk({"openssl", "kdf", "-keylen", std::to_string(length), "-kdfopt", "digest:SHA1",
               "-kdfopt", "hexpass:" + hex(password), "-kdfopt", "hexsalt:" + hex(schemeSalt),
               "-kdfopt", "iter:" + std::to_string(parameter->getIterationCount()), "-kdfopt",
               "id:" + std::to_string(id), "PKCS12KDF"});
    return fromHex(out);
}

// A number as it lies in memory as an 8-byte little-endian CK_ULONG, for comparison with the dumps
// in the log: 2048 is 0x0800 and gives 00 08 followed by six zero bytes.
std::string u64Hex(uint64_t value) {
    Bytes bytes(8);
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<unsigned char>(value >> (8 * i));
    return toHex(bytes);
}

// softhsm2 has no password-based mechanisms: the parameter block and the templates reach it, its
// refusal ends the operation, and there is no key to destroy.
TEST(CryptoDevicePasswords, RefusalOfTheTokenFailsCleanly) {
    SoftHsmToken token;
    spyOn(softhsmModule, token.file("spy.log"));
    DeviceOver d(spyModule);
    ASSERT_TRUE(d.open());
    const Bytes password = ucs2("secret");
    const Bytes data = randomBytes(40);

    d->selectCipher(scheme("1.2.840.113549.1.12.1.3").get());
    size_t before = readSpyLog(token.file("spy.log")).size();
    // The length goes in as the size of the input and comes back as the size of the result, so it
    // is set before each such call.
    CK_ULONG length = data.size();
    EXPECT_EQ(d->encryptWithPassword(data.data(), &length, password.data(), password.size()),
              nullptr);
    EXPECT_EQ(d->getLastRv(), CKR_MECHANISM_INVALID);
    auto all = readSpyLog(token.file("spy.log"));
    std::vector<SpyCall> calls(all.begin() + long(before), all.end());
    // Generation is the sole call: with no key there must be neither an encryption nor a
    // C_DestroyObject.
    ASSERT_EQ(callNames(calls), std::vector<std::string>{"C_GenerateKey"});
    EXPECT_TRUE(calls[0].has("CKM_PBE_SHA1_DES3_EDE_CBC"));
    Bytes parameters = calls[0].dump("pMechanism->pParameter");
    // CK_PBE_PARAMS has six fields of 8 bytes each: the IV pointer, password pointer and length,
    // salt pointer and length, and the count. Bytes 16 to 24 thus hold the password length, 14,
    // and bytes 32 to 48 the salt length, 8, and the count, 2048. The pointers differ from run to
    // run and are not compared.
    ASSERT_EQ(parameters.size(), 48u);
    EXPECT_EQ(toHex(Bytes(parameters.begin() + 16, parameters.begin() + 24)),
              u64Hex(password.size()));
    EXPECT_EQ(toHex(Bytes(parameters.begin() + 32, parameters.end())),
              u64Hex(salt.size()) + " " + u64Hex(iterations));
    EXPECT_EQ(calls[0].attributes("pTemplate"),
              (std::vector<std::string>{"CKA_CLASS", "CKA_KEY_TYPE", "CKA_TOKEN", "CKA_PRIVATE",
                                        "CKA_ENCRYPT", "CKA_DECRYPT"}));
    EXPECT_TRUE(calls[0].has("CKK_DES3"));

    // The password MAC is chosen through the signature selection, not the cipher one, and its key
    // template asks for signing and verifying in place of encrypting and decrypting.
    ASSERT_EQ(d->selectSignatureAlgorithm(scheme("1.3.6.1.5.5.8.1.2").get()), 255);
    before = readSpyLog(token.file("spy.log")).size();
    EXPECT_EQ(d->passwordMac(data.data(), data.size(), password.data(), password.size()), nullptr);
    all = readSpyLog(token.file("spy.log"));
    calls.assign(all.begin() + long(before), all.end());
    ASSERT_EQ(callNames(calls), std::vector<std::string>{"C_GenerateKey"});
    EXPECT_TRUE(calls[0].has("CKM_PBA_SHA1_WITH_SHA1_HMAC"));
    EXPECT_EQ(calls[0].dump("pMechanism->pParameter").size(), 48u);
    EXPECT_EQ(
        calls[0].attributes("pTemplate"),
        (std::vector<std::string>{"CKA_CLASS", "CKA_KEY_TYPE", "CKA_TOKEN", "CKA_LABEL",
                                  "CKA_PRIVATE", "CKA_SIGN", "CKA_VERIFY", "CKA_EXTRACTABLE"}));
    // "PBA Secret Key" with its terminating zero.
    EXPECT_TRUE(
        std::any_of(calls[0].lines.begin(), calls[0].lines.end(), [](const std::string& line) {
            return line.find("CKA_LABEL") != std::string::npos && line.ends_with(" / 15");
        }));
}

// An EncryptedPrivateKeyInfo made by openssl pkcs8, split into its algorithm and its data.
struct EncryptedKey {
    EncryptedKey(const TempDir& dir, const std::string& v1Scheme) {
        runOk({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024",
               "-out", dir.file("key.pem")});
        // The unencrypted PKCS#8 form is exactly what openssl encrypts next, so it is the
        // plaintext that a correct decryption must give.
        runOk({"openssl", "pkcs8", "-topk8", "-nocrypt", "-in", dir.file("key.pem"), "-outform",
               "DER", "-out", dir.file("plain.der")});
        plain = readFile(dir.file("plain.der"));
        // -v1 picks one of the PKCS#12 schemes, and the legacy provider is there for RC2. openssl
        // converts the password to UCS-2 by itself, which is why the tests give the device
        // ucs2("secret") and not the plain characters.
        runOk({"openssl", "pkcs8", "-topk8", "-v1", v1Scheme, "-provider", "legacy", "-provider",
               "default", "-passout", "pass:secret", "-in", dir.file("key.pem"), "-outform", "DER",
               "-out", dir.file("encrypted.der")});
        Bytes der = readFile(dir.file("encrypted.der"));
        Buffer b;
        b.assign(der.data(), uint32_t(der.size()));
        uint32_t n;
        // The structure is a SEQUENCE of the algorithm identifier and an OCTET STRING. Each read
        // moves the buffer on, so the three must follow this order.
        EXPECT_EQ(b.readSequenceHeader(&n), 1);
        EXPECT_EQ(algorithm.decode(&b), 1);
        unsigned char* bytes;
        EXPECT_EQ(b.readOctetString(&bytes, &n), 1);
        encrypted = taken(bytes, n);
    }
    AlgorithmIdentifier algorithm;
    Bytes plain, encrypted;
};

// The forwarding module derives the keys as PKCS#12 says (OpenSSL's derivation): a key that
// openssl pkcs8 encrypted opens, and what the device encrypts openssl pkcs8 opens. Each operation
// makes and destroys one key.
TEST(CryptoDevicePasswords, TripleDesKeysOfOpensslPkcs8) {
    SoftHsmToken token;
    TempDir dir;
    EncryptedKey key(dir, "PBE-SHA1-3DES");
    // The calls pass through the spy, then the forwarding module, then softhsm2. The log therefore
    // shows what the device asked for, not what the forwarding module does beneath to derive a
    // key.
    spyOn(forwardModule, token.file("spy.log"));
    forwardTo(softhsmModule);
    setenv("NEXA_FORWARD_PBE", "1", 1);
    DeviceOver d(spyModule);
    ASSERT_TRUE(d.open());
    const Bytes password = ucs2("secret");

    d->selectCipher(&key.algorithm);
    EXPECT_EQ(lengthOut(key.encrypted.size(),
                        [&](CK_ULONG* n) {
                            return d->decryptWithPassword(key.encrypted.data(), n, password.data(),
                                                          password.size());
                        }),
              key.plain);
    // Encrypts under openssl's own algorithm identifier, so the salt and count written into the
    // file below are those the key was derived with.
    Bytes ours = lengthOut(key.plain.size(), [&](CK_ULONG* n) {
        return d->encryptWithPassword(key.plain.data(), n, password.data(), password.size());
    });
    Buffer epki;
    // The header states the length of its content, so the encoded sizes of both elements are added
    // up before either is written.
    epki.writeSequenceHeader(key.algorithm.encodedLength(&epki) +
                             epki.octetStringEncodedLength(ours.data(), uint32_t(ours.size())));
    key.algorithm.encode(&epki);
    epki.writeOctetString(ours.data(), uint32_t(ours.size()));
    writeFile(dir.file("ours.der"), Bytes(epki.getData(), epki.getData() + epki.getLength()));
    for (const char* name : {"ours", "encrypted"})
        runOk({"openssl", "pkcs8", "-inform", "DER", "-in", dir.file(std::string(name) + ".der"),
               "-passin", "pass:secret", "-outform", "DER", "-out",
               dir.file(std::string(name) + ".opened")});
    EXPECT_EQ(readFile(dir.file("ours.opened")), readFile(dir.file("encrypted.opened")));

    // A wrong password: no plaintext, and the key goes all the same. Mostly nothing comes back;
    // the salt is new in every run, and in about one run in 256 the wrong key's output happens to
    // end in a valid pad, which no cipher can tell from a right one.
    const Bytes wrong = ucs2("Secret");
    CK_ULONG length = key.encrypted.size();
    EXPECT_NE(
        taken(d->decryptWithPassword(key.encrypted.data(), &length, wrong.data(), wrong.size()),
              length),
        key.plain);

    std::vector<std::string> made, destroyedKeys;
    for (const SpyCall& call : readSpyLog(token.file("spy.log"))) {
        for (const std::string& line : call.lines) {
            if (call.name == "C_GenerateKey" && line.rfind("[out] hKey = ", 0) == 0) {
                // The prefix "[out] hKey = " is 13 characters long and "[in] hObject = " is 15, so
                // what remains in each case is the bare handle.
                made.push_back(line.substr(13));
                EXPECT_TRUE(call.has("CKK_DES3"));
            }
            if (call.name == "C_DestroyObject" && line.rfind("[in] hObject = ", 0) == 0)
                destroyedKeys.push_back(line.substr(15));
        }
    }
    // One key each for the decryption, the encryption and the attempt with the wrong password.
    // Comparing the two lists then shows that the same handles were destroyed, in the order they
    // were made.
    EXPECT_EQ(made.size(), 3u);
    EXPECT_EQ(made, destroyedKeys);
}

// The scheme as openssl pkcs8 names it, and the effective key bits the device must pass on for it.
struct Rc2Case {
    const char* scheme;
    unsigned long effectiveBits;
};

class CryptoDeviceRc2Passwords : public testing::TestWithParam<Rc2Case> {};

// The RC2 schemes give the cipher CK_RC2_CBC_PARAMS: the scheme's effective key bits and the IV
// the token derived. softhsm2 has no RC2, so the decryption ends there, destroying the key.
TEST_P(CryptoDeviceRc2Passwords, GiveTheCipherRc2Parameters) {
    SoftHsmToken token;
    TempDir dir;
    EncryptedKey key(dir, GetParam().scheme);
    spyOn(forwardModule, token.file("spy.log"));
    forwardTo(softhsmModule);
    setenv("NEXA_FORWARD_PBE", "1", 1);
    DeviceOver d(spyModule);
    ASSERT_TRUE(d.open());
    const Bytes password = ucs2("secret");
    d->selectCipher(&key.algorithm);
    ASSERT_EQ(d->peekCipherMechanism().mechanism, CKM_RC2_CBC_PAD);
    CK_ULONG length = key.encrypted.size();
    // The key is derived, but softhsm2 refuses C_DecryptInit, so the failure comes one step later
    // than in the test where the token refuses the generation.
    EXPECT_EQ(
        d->decryptWithPassword(key.encrypted.data(), &length, password.data(), password.size()),
        nullptr);
    EXPECT_EQ(d->getLastRv(), CKR_MECHANISM_INVALID);

    const auto calls = readSpyLog(token.file("spy.log"));
    const SpyCall* init = nullptr;
    for (const SpyCall& call : calls) {
        if (call.name == "C_DecryptInit")
            init = &call;
    }
    ASSERT_NE(init, nullptr);
    EXPECT_TRUE(init->has("CKM_RC2_CBC_PAD"));
    // CK_RC2_CBC_PARAMS is the 8-byte bit count followed by the 8-byte IV. For 40 bits the dump
    // starts with 28 and seven zero bytes, for 128 with 80 and seven zero bytes; the IV is the
    // purpose 2 derivation from the same password and salt.
    EXPECT_EQ(toHex(init->dump("pMechanism->pParameter")),
              u64Hex(GetParam().effectiveBits) + " " +
                  toHex(opensslPkcs12Kdf(key.algorithm, password, 2, 8)));
    // Here a key was made before the refusal, so the failing path has to destroy it.
    EXPECT_EQ(countCalls(calls, "C_DestroyObject"), 1u);
    // The RC2 parameters belong to the one operation; the selected cipher must not keep pointing
    // at them once it has ended.
    EXPECT_EQ(d->peekCipherMechanism().pParameter, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Schemes, CryptoDeviceRc2Passwords,
                         testing::Values(Rc2Case{"PBE-SHA1-RC2-40", 40},
                                         Rc2Case{"PBE-SHA1-RC2-128", 128}),
                         [](const testing::TestParamInfo<Rc2Case>& info) {
                             // Test names may not contain hyphens, as the scheme names do, so the
                             // bit count is used: Bits40 and Bits128.
                             return "Bits" + std::to_string(info.param.effectiveBits);
                         });

// The password MAC is HMAC-SHA1 keyed by the PKCS#12 MAC-key derivation, as openssl computes it.
TEST(CryptoDevicePasswords, MacEqualsOpensslHmac) {
    SoftHsmToken token;
    forwardTo(softhsmModule);
    setenv("NEXA_FORWARD_PBE", "1", 1);
    DeviceOver d(forwardModule);
    ASSERT_TRUE(d.open());
    const Bytes password = ucs2("mac secret");
    const Bytes data = randomBytes(3000);
    const auto algorithm = scheme("1.3.6.1.5.5.8.1.2");
    ASSERT_EQ(d->selectSignatureAlgorithm(algorithm.get()), 255);

    std::unique_ptr<BitString> mac(
        d->passwordMac(data.data(), data.size(), password.data(), password.size()));
    ASSERT_NE(mac, nullptr) << std::hex << d->getLastRv();
    writeFile(token.file("data"), data);
    // The expected value is an HMAC under a 20-byte key, the size of a SHA-1 digest, from the
    // purpose 3 derivation. It shares nothing with the encryption key of the same password, which
    // is purpose 1.
    const std::string expected =
        runOk({"openssl", "mac", "-digest", "SHA1", "-macopt",
               "hexkey:" + hex(opensslPkcs12Kdf(*algorithm, password, 3, 20)), "-in",
               token.file("data"), "HMAC"});
    // The expected text goes through fromHex and back, so both sides are compared in the same hex
    // notation.
    EXPECT_EQ(toHex(mac->peekBytes(), mac->getLength()), toHex(fromHex(expected)));

    EXPECT_EQ(
        d->verifyPasswordMac(mac.get(), data.data(), data.size(), password.data(), password.size()),
        255);
    // Differs from the right password in the case of one letter, which must be enough to change
    // the derived key and so the MAC.
    const Bytes wrong = ucs2("mac Secret");
    EXPECT_EQ(d->verifyPasswordMac(mac.get(), data.data(), data.size(), wrong.data(), wrong.size()),
              0);
    DigestInfo digest;
    digest.setAlgorithm("1.3.14.3.2.26");
    // The first 20 bytes of the data stand in for a SHA-1 digest; no hash is computed. A MAC over
    // those same bytes then verifies against the DigestInfo, so it covers the bare digest value
    // and not its DER encoding.
    digest.setDigest(data.data(), 20);
    std::unique_ptr<BitString> ofDigest(
        d->passwordMac(data.data(), 20, password.data(), password.size()));
    EXPECT_EQ(
        d->verifyPasswordMacOfDigest(ofDigest.get(), &digest, password.data(), password.size()),
        255);
}

}  // namespace
