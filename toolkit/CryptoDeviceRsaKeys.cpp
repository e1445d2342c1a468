// RSA keys on the token: the current keys, key pairs, imported public keys, public keys read back
// as public-key infos, deletion, and RSA encryption and decryption.
#include "CryptoDevice.h"
#include "CryptokiLibrary.h"
#include "RSAPublicKey.h"
#include "SubjectPublicKeyInfo.h"
#include "Time.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

// Manages RSA keys held by a Cryptoki token and encrypts and decrypts with them. The select
// methods look up a table entry, or ask the token, and store the handle as the current public or
// private key, which encrypt and decrypt then use; the WithKey forms take a handle instead.
// Generation and import make the new keys current too and then call refreshObjects. Shorter
// overloads fill in a default exponent, label or id and pass on to the Labelled forms. Status
// methods answer 255 for success and 0 for failure, and lastRv carries the Cryptoki code.
constexpr const char* rsaEncryptionOid = "1.2.840.113549.1.1.1";
constexpr const char* defaultLabel = "RSA Key";

// Null counts as an empty label, so a template entry gets length 0 instead of strlen reading a
// null pointer. The terminator is not counted: "RSA Key" gives 7.
CK_ULONG textLength(const char* text) {
    return text ? std::strlen(text) : 0;
}

// Both numbers are taken as big-endian bytes in the form the token uses. The result is allocated
// with new and belongs to the caller.
SubjectPublicKeyInfo* rsaPublicKeyInfo(const unsigned char* modulus, uint32_t modulusLength,
                                       const unsigned char* exponent, uint32_t exponentLength) {
    RSAPublicKey key;
    key.setModulus(modulus, int(modulusLength));
    key.setPublicExponent(exponent, int(exponentLength));
    auto* info = new SubjectPublicKeyInfo;
    info->setAlgorithm(rsaEncryptionOid);
    info->setKey(&key);
    return info;
}

}  // namespace

CryptoDevice::KeyCapabilities::KeyCapabilities(const unsigned char* keyUsage) {
    // Only the first byte of the key usage is read, and null grants nothing. With 0xA0, the 0xC6
    // test leaves 0x80 and the 0x20 test leaves 0x20, so sign and wrap are true, while the 0x10
    // test leaves 0 and encipher is false.
    const unsigned char bits = keyUsage ? *keyUsage : 0;
    encipher = (bits & 0x10) ? CK_TRUE : CK_FALSE;
    sign = (bits & 0xC6) ? CK_TRUE : CK_FALSE;
    wrap = (bits & 0x20) ? CK_TRUE : CK_FALSE;
}

// ---- Current keys -------------------------------------------------------------------------------

unsigned char CryptoDevice::selectPublicKey(const KeyEntry* entry) {
    // A refused entry leaves the current handle as it was, so a failed selection does not disturb
    // later operations.
    if (!found(entry))
        return 0;
    currentPublicKey = entry->handle;
    return 255;
}

unsigned char CryptoDevice::selectPrivateKey(const KeyEntry* entry) {
    if (!found(entry))
        return 0;
    currentPrivateKey = entry->handle;
    return 255;
}

// Labels are looked up in the table alone; the direct token search in the ById form has no
// counterpart here.
unsigned char CryptoDevice::selectPublicKeyByLabel(const char* text) {
    return selectPublicKey(rsaKeyByLabel(publicKeys.get(), text));
}

unsigned char CryptoDevice::selectPublicKeyById(const unsigned char* id, unsigned length) {
    if (!requireTables())
        return 0;
    // Without preloading, the token is asked first and its handle wins. A zero handle means no
    // match there and falls through to the table.
    if (!preloadObjects) {
        if (CK_OBJECT_HANDLE handle = tokenHandleById(CKO_PUBLIC_KEY, id, length)) {
            currentPublicKey = handle;
            return 255;
        }
    }
    return selectPublicKey(rsaKeyById(publicKeys.get(), id, length));
}

unsigned char CryptoDevice::selectPrivateKeyByHandle(CK_OBJECT_HANDLE handle) {
    const KeyEntry* entry = nullptr;
    // hasTables is tested before the array is indexed. The used entries come first, so the scan
    // ends at the first zero handle: with handles 5, 9, 0 a search for 9 stops at the second entry
    // and a search for 7 ends at the third. A handle of 0 therefore never matches, and entry stays
    // null for selectPrivateKey to refuse.
    for (int i = 0; hasTables() && i < tableSize && privateKeys[i].handle && !entry; ++i) {
        if (privateKeys[i].handle == handle && privateKeys[i].keyType == CKK_RSA)
            entry = &privateKeys[i];
    }
    return selectPrivateKey(entry);
}

unsigned char CryptoDevice::selectPrivateKeyByLabel(const char* text) {
    return selectPrivateKey(rsaKeyByLabel(privateKeys.get(), text));
}

unsigned char CryptoDevice::selectPrivateKeyById(const unsigned char* id, unsigned length) {
    if (!requireTables())
        return 0;
    // Same order as for public keys: the token's own answer first, the table as fallback.
    if (!preloadObjects) {
        if (CK_OBJECT_HANDLE handle = tokenHandleById(CKO_PRIVATE_KEY, id, length)) {
            currentPrivateKey = handle;
            return 255;
        }
    }
    return selectPrivateKey(rsaKeyById(privateKeys.get(), id, length));
}

// ---- Key pairs and public keys ------------------------------------------------------------------

SubjectPublicKeyInfo* CryptoDevice::generateKeyPair(const unsigned char* id, unsigned idLength,
                                                    CK_ULONG modulusBits, bool token,
                                                    bool extractable,
                                                    const unsigned char* keyUsage) {
    // 65537 as big-endian bytes, with a leading zero byte; sizeof passes all four bytes on.
    static const unsigned char f4[] = {0x00, 0x01, 0x00, 0x01};
    return generateKeyPairWithExponent(id, idLength, f4, sizeof f4, modulusBits, token, extractable,
                                       keyUsage);
}

SubjectPublicKeyInfo* CryptoDevice::generateKeyPairWithExponent(
    const unsigned char* id, unsigned idLength, const unsigned char* exponent,
    CK_ULONG exponentLength, CK_ULONG modulusBits, bool token, bool extractable,
    const unsigned char* keyUsage) {
    return generateKeyPairLabelled(id, idLength, defaultLabel, exponent, exponentLength,
                                   modulusBits, token, extractable, keyUsage);
}

SubjectPublicKeyInfo* CryptoDevice::generateKeyPairLabelled(
    const unsigned char* id, unsigned idLength, const char* label, const unsigned char* exponent,
    CK_ULONG exponentLength, CK_ULONG modulusBits, bool token, bool extractable,
    const unsigned char* keyUsage) {
    if (!requireTables())
        return nullptr;
    // The id ties a private key to its public key, and deletePrivateKey relies on that, so a
    // second RSA pair under an id already in the private table is refused before the token is
    // called.
    if (rsaKeyById(privateKeys.get(), id, idLength)) {
        lastRv = CKR_ATTRIBUTE_VALUE_INVALID;
        return nullptr;
    }

    const KeyCapabilities can(keyUsage);
    CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY, privateClass = CKO_PRIVATE_KEY;
    CK_KEY_TYPE keyType = CKK_RSA;
    CK_BBOOL onToken = token ? CK_TRUE : CK_FALSE;
    CK_BBOOL mayExtract = extractable ? CK_TRUE : CK_FALSE;
    CK_BBOOL yes = CK_TRUE;
    // Copies are needed because the templates take non-const pointers and the members of the const
    // object cannot supply them.
    CK_BBOOL encipher = can.encipher, sign = can.sign, wrap = can.wrap;
    CK_BYTE_PTR labelBytes = reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(label));
    CK_BYTE_PTR idBytes = const_cast<CK_BYTE_PTR>(id);
    CK_DATE today;
    Time now;
    now.setUtcTime(Time::currentSeconds());
    // CK_DATE is eight characters without a terminator: four for the year, two for the month, two
    // for the day. The text buffer has one more byte for the terminator, which the copy leaves
    // out. The day is that of GMT, not local time.
    char todayText[sizeof today + 1];
    now.formatGmt(todayText, sizeof todayText, "%Y%m%d");
    std::memcpy(&today, todayText, sizeof today);

    // The entries hold pointers to the locals above, so those must stay alive and unchanged until
    // generateKeyPair returns. The label and id are the same in both templates, which lets either
    // half be found from the other.
    CK_ATTRIBUTE publicTemplate[] = {
        {CKA_CLASS, &publicClass, sizeof publicClass},
        {CKA_KEY_TYPE, &keyType, sizeof keyType},
        {CKA_TOKEN, &onToken, 1},
        {CKA_LABEL, labelBytes, textLength(label)},
        {CKA_MODULUS_BITS, &modulusBits, sizeof modulusBits},
        {CKA_PUBLIC_EXPONENT, const_cast<CK_BYTE_PTR>(exponent), exponentLength},
        {CKA_PRIVATE, &yes, 1},
        {CKA_ENCRYPT, &encipher, 1},
        {CKA_VERIFY, &sign, 1},
        {CKA_WRAP, &wrap, 1},
        {CKA_MODIFIABLE, &yes, 1},
        {CKA_ID, idBytes, idLength},
    };
    // Each usage mirrors the public half: decrypt follows encrypt, sign follows verify, unwrap
    // follows wrap. Since the key is sensitive, extractable permits it to leave the token only in
    // wrapped form, not as plain values.
    CK_ATTRIBUTE privateTemplate[] = {
        {CKA_CLASS, &privateClass, sizeof privateClass},
        {CKA_KEY_TYPE, &keyType, sizeof keyType},
        {CKA_TOKEN, &onToken, 1},
        {CKA_LABEL, labelBytes, textLength(label)},
        {CKA_PRIVATE, &yes, 1},
        {CKA_DECRYPT, &encipher, 1},
        {CKA_SIGN, &sign, 1},
        {CKA_UNWRAP, &wrap, 1},
        {CKA_EXTRACTABLE, &mayExtract, 1},
        {CKA_SENSITIVE, &yes, 1},
        {CKA_MODIFIABLE, &yes, 1},
        {CKA_ID, idBytes, idLength},
        {CKA_START_DATE, &today, sizeof today},
    };
    setMechanism(keyGenMechanism, CKM_RSA_PKCS_KEY_PAIR_GEN);
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    if (onSession(&CryptokiLibrary::generateKeyPair, &keyGenMechanism, publicTemplate,
                  CK_ULONG(std::size(publicTemplate)), privateTemplate,
                  CK_ULONG(std::size(privateTemplate)), &publicKey, &privateKey) != CKR_OK)
        return nullptr;
    // The pair becomes current as soon as it exists. A null result after this point means that the
    // modulus could not be read back, not that generation failed.
    currentPublicKey = publicKey;
    currentPrivateKey = privateKey;

    OwnedBytes modulus;
    const bool read = readValues(publicKey, {CKA_MODULUS}, &modulus);
    // The token chose the modulus, so it has to be read back; the exponent is the one the caller
    // asked for and needs no second read.
    SubjectPublicKeyInfo* info =
        read ? rsaPublicKeyInfo(modulus.get(), modulus.size(), exponent, uint32_t(exponentLength))
             : nullptr;
    // Saved around the refresh so that the caller sees the outcome of reading the modulus, not
    // that of the refresh.
    CK_RV rv = lastRv;
    refreshObjects();
    lastRv = rv;
    return info;
}

unsigned char CryptoDevice::importPublicKey(const SubjectPublicKeyInfo* key, bool token) {
    // Imports without an id share a fixed one-byte id: 1 for token objects, 2 for session objects.
    const unsigned char id = token ? 0x01 : 0x02;
    return importPublicKeyWithId(&id, 1, key, token);
}

unsigned char CryptoDevice::importPublicKeyWithId(const unsigned char* id, unsigned idLength,
                                                  const SubjectPublicKeyInfo* key, bool token) {
    return importPublicKeyLabelled(id, idLength, defaultLabel, key, token);
}

unsigned char CryptoDevice::importPublicKeyLabelled(const unsigned char* id, unsigned idLength,
                                                    const char* label,
                                                    const SubjectPublicKeyInfo* key, bool token) {
    if (!requireTables())
        return 0;
    if (rsaKeyById(privateKeys.get(), id, idLength)) {
        lastRv = CKR_USER_NOT_LOGGED_IN;
        return 0;
    }
    // Null stands for a missing info, a key that is not RSA, or a negative modulus or exponent;
    // none of these reaches the token.
    const RSAPublicKey* rsa = rsaKeyOf(key);
    if (!rsa)
        return 0;
    // These own the bytes that the template points to, so they must outlive the createObject call.
    OwnedBytes modulus, exponent;
    rsaComponents(*rsa, modulus, exponent);
    CK_OBJECT_CLASS objectClass = CKO_PUBLIC_KEY;
    CK_KEY_TYPE keyType = CKK_RSA;
    CK_BBOOL onToken = token ? CK_TRUE : CK_FALSE, yes = CK_TRUE;
    // An imported key may always encrypt and verify, whereas a generated one follows its key
    // usage. Wrapping is not mentioned, which leaves it to the token's default.
    CK_ATTRIBUTE attributes[] = {
        {CKA_CLASS, &objectClass, sizeof objectClass},
        {CKA_KEY_TYPE, &keyType, sizeof keyType},
        {CKA_TOKEN, &onToken, 1},
        {CKA_PUBLIC_EXPONENT, exponent.get(), exponent.size()},
        {CKA_MODULUS, modulus.get(), modulus.size()},
        {CKA_PRIVATE, &yes, 1},
        {CKA_ENCRYPT, &yes, 1},
        {CKA_VERIFY, &yes, 1},
        {CKA_MODIFIABLE, &yes, 1},
        {CKA_LABEL, const_cast<char*>(label), textLength(label)},
        {CKA_ID, const_cast<unsigned char*>(id), idLength},
    };
    CK_OBJECT_HANDLE handle = 0;
    if (onSession(&CryptokiLibrary::createObject, attributes, CK_ULONG(std::size(attributes)),
                  &handle) != CKR_OK)
        return 0;
    currentPublicKey = handle;
    refreshObjects();
    return 255;
}

SubjectPublicKeyInfo* CryptoDevice::readPublicKeyInfo(CK_OBJECT_HANDLE handle) {
    // The values arrive in the order of the attribute list: modulus first, then exponent. Swapping
    // one without the other would build a wrong key.
    OwnedBytes values[2];
    if (!readValues(handle, {CKA_MODULUS, CKA_PUBLIC_EXPONENT}, values))
        return nullptr;
    return rsaPublicKeyInfo(values[0].get(), values[0].size(), values[1].get(), values[1].size());
}

SubjectPublicKeyInfo* CryptoDevice::publicKeyInfoById(const unsigned char* id, unsigned idLength) {
    if (!requireTables())
        return nullptr;
    const KeyEntry* entry = found(rsaKeyById(publicKeys.get(), id, idLength));
    if (!entry)
        return nullptr;
    CK_OBJECT_HANDLE handle = entry->handle;
    // The table entry is required in both modes, but without preloading its handle is replaced by
    // one the token looks up now. Unlike selectPublicKeyById, there is no falling back to the
    // table's handle.
    if (!preloadObjects && !(handle = tokenHandleById(CKO_PUBLIC_KEY, id, idLength)))
        return nullptr;
    return readPublicKeyInfo(handle);
}

SubjectPublicKeyInfo* CryptoDevice::publicKeyInfoByLabel(const char* text) {
    const KeyEntry* entry = found(rsaKeyByLabel(publicKeys.get(), text));
    return entry ? readPublicKeyInfo(entry->handle) : nullptr;
}

// ---- Deletion -----------------------------------------------------------------------------------

unsigned char CryptoDevice::deletePublicKey(const KeyEntry* entry) {
    if (!found(entry))
        return 0;
    return finishDestroy(onSession(&CryptokiLibrary::destroyObject, entry->handle));
}

// The public key of the same id goes too; a missing one is no error.
unsigned char CryptoDevice::deletePrivateKey(const KeyEntry* entry) {
    if (!found(entry))
        return 0;
    CK_RV publicDestroyed = CKR_OK;
    // The id and handle are read from the table entry, so the tables must stay untouched until
    // both objects are destroyed; finishDestroy therefore comes last.
    if (const KeyEntry* publicKey = rsaKeyById(publicKeys.get(), entry->id.get(), entry->id.size()))
        publicDestroyed = onSession(&CryptokiLibrary::destroyObject, publicKey->handle);
    CK_RV privateDestroyed = onSession(&CryptokiLibrary::destroyObject, entry->handle);
    // The private key is attempted even if the public one failed. Its error takes precedence; a
    // public failure is reported only when the private key was destroyed.
    return finishDestroy(privateDestroyed != CKR_OK ? privateDestroyed : publicDestroyed);
}

unsigned char CryptoDevice::deletePublicKeyById(const unsigned char* id, unsigned idLength) {
    return deletePublicKey(rsaKeyById(publicKeys.get(), id, idLength));
}

unsigned char CryptoDevice::deletePublicKeyByLabel(const char* text) {
    return deletePublicKey(rsaKeyByLabel(publicKeys.get(), text));
}

unsigned char CryptoDevice::deletePrivateKeyById(const unsigned char* id, unsigned idLength) {
    return deletePrivateKey(rsaKeyById(privateKeys.get(), id, idLength));
}

unsigned char CryptoDevice::deletePrivateKeyByLabel(const char* text) {
    return deletePrivateKey(rsaKeyByLabel(privateKeys.get(), text));
}

// ---- Encryption and decryption ------------------------------------------------------------------

unsigned char* CryptoDevice::cryptWithKey(bool encrypting, CK_MECHANISM* mechanism,
                                          const unsigned char* data, CK_ULONG length,
                                          CK_ULONG* outLength, CK_OBJECT_HANDLE key) {
    // Init and operation must be picked as a pair, since Cryptoki refuses an encrypt call after a
    // decryptInit.
    auto init = encrypting ? &CryptokiLibrary::encryptInit : &CryptokiLibrary::decryptInit;
    auto crypt = encrypting ? &CryptokiLibrary::encrypt : &CryptokiLibrary::decrypt;
    if (onSession(init, mechanism, key) != CKR_OK)
        return nullptr;
    OwnedBytes out;
    // In Cryptoki a length query with a null output keeps the operation active, so one init serves
    // the repeated call. The input must be the same each time.
    if (!twoCall([&](CK_BYTE_PTR to,
                     CK_ULONG_PTR n) { return onSession(crypt, inBytes(data), length, to, n); },
                 out))
        return nullptr;
    // Written only on success, so after a failure the caller's length still holds the input size.
    if (outLength)
        *outLength = out.size();
    // Ownership of the buffer passes to the caller.
    return out.release();
}

unsigned char* CryptoDevice::encrypt(const unsigned char* data, CK_ULONG* length) {
    return encryptWithKey(data, length, currentPublicKey);
}

unsigned char* CryptoDevice::encryptWithKey(const unsigned char* data, CK_ULONG* length,
                                            CK_OBJECT_HANDLE key) {
    if (!length)
        return nullptr;
    // The same variable is input and output: its value is passed first, its address second.
    // Encrypting 20 bytes under a 2048-bit key changes it from 20 to 256.
    return cryptWithKey(true, &keyMechanism, data, *length, length, key);
}

unsigned char* CryptoDevice::decrypt(const unsigned char* data, CK_ULONG* length) {
    return decryptWithKey(data, length, currentPrivateKey);
}

unsigned char* CryptoDevice::decryptWithKey(const unsigned char* data, CK_ULONG* length,
                                            CK_OBJECT_HANDLE key) {
    if (!length)
        return nullptr;
    // Input of nothing but zero bytes is refused here without a token call, and lastRv is set as
    // if the token had rejected it.
    if (allZero(data, *length)) {
        lastRv = CKR_ENCRYPTED_DATA_INVALID;
        return nullptr;
    }
    return cryptWithKey(false, &keyMechanism, data, *length, length, key);
}

unsigned char* CryptoDevice::encryptWithPublicKeyInfo(const unsigned char* data, CK_ULONG* length,
                                                      const SubjectPublicKeyInfo* recipient) {
    // A session object made for this one call, with encryption allowed; the current public key is
    // not changed. The holder must stay in scope until encryptWithKey has returned, because the
    // handle is used there.
    TemporaryObject key(*this, createTemporaryKey(recipient, TemporaryKeyUse::encrypt));
    if (!key.get())
        return nullptr;
    return encryptWithKey(data, length, key.get());
}

unsigned char* CryptoDevice::decryptWithPublicKeyInfo(const unsigned char*, CK_ULONG*,
                                                      const SubjectPublicKeyInfo*) {
    return nullptr;
}

namespace {

constexpr const char* rawRsaOid = "2.5.8.1.1";

}  // namespace

unsigned char* CryptoDevice::decryptRaw(const unsigned char* data, CK_ULONG* length) {
    // The algorithm is selected before the key is used, since decryptWithKey takes its mechanism
    // from the device's state. The selection is not put back afterwards, so later calls that rely
    // on it must select their own.
    selectKeyAlgorithmByOid(rawRsaOid);
    return decrypt(data, length);
}

unsigned char* CryptoDevice::decryptRawWithKey(const unsigned char* data, CK_ULONG* length,
                                               CK_OBJECT_HANDLE key) {
    selectKeyAlgorithmByOid(rawRsaOid);
    return decryptWithKey(data, length, key);
}

unsigned char* CryptoDevice::decryptRawWithPublicKeyInfo(const unsigned char* data,
                                                         CK_ULONG* length,
                                                         const SubjectPublicKeyInfo* sender) {
    selectKeyAlgorithmByOid(rawRsaOid);
    return decryptWithPublicKeyInfo(data, length, sender);
}

unsigned char* CryptoDevice::encryptRaw(const unsigned char* data, CK_ULONG* length) {
    // As with raw decryption, the selection remains in force after the call.
    selectKeyAlgorithmByOid(rawRsaOid);
    return encrypt(data, length);
}

unsigned char* CryptoDevice::encryptRawWithKey(const unsigned char* data, CK_ULONG* length,
                                               CK_OBJECT_HANDLE key) {
    selectKeyAlgorithmByOid(rawRsaOid);
    return encryptWithKey(data, length, key);
}

unsigned char* CryptoDevice::encryptRawWithPublicKeyInfo(const unsigned char* data,
                                                         CK_ULONG* length,
                                                         const SubjectPublicKeyInfo* recipient) {
    // Selected before delegating, because the encryption under the temporary key also uses the
    // device's key mechanism.
    selectKeyAlgorithmByOid(rawRsaOid);
    return encryptWithPublicKeyInfo(data, length, recipient);
}
