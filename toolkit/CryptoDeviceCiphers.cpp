// Symmetric cryptography: cipher selection, DES secret keys, their wrapping, and the operations
// with keys derived from passwords on the token.
#include "AlgorithmIdentifier.h"
#include "BitString.h"
#include "CryptoDevice.h"
#include "CryptokiLibrary.h"
#include "DESParameter.h"
#include "DigestInfo.h"
#include "PBEParameter.h"

#include <openssl/crypto.h>

#include <memory>

namespace {

// Tells selectCipher which kind of algorithm parameters to expect: none at all, an IV that goes
// straight into the cipher mechanism, or salt and iteration count from which the token derives
// both key and IV.
enum class CipherParameters { none, iv, password };

// Stands for CKM_DES3_KEY_GEN, or CKM_DES2_KEY_GEN when two-key triple DES is chosen.
constexpr CK_MECHANISM_TYPE tripleDesKeyGen = ~CK_MECHANISM_TYPE(0);

// One OID sets two mechanisms at once, the one that encrypts and the one that makes a fitting key,
// so that later key generation and encryption agree without a second lookup.
struct CipherRow {
    const char* oid;
    // CBC rows use the padding mechanisms, which take data of any length. The ECB mechanisms add
    // no padding, so their input must be a multiple of the 8-byte block.
    CK_MECHANISM_TYPE cipher;
    // May hold tripleDesKeyGen, which is a marker and not a real mechanism. It must be replaced
    // before it reaches the token, as selectCipherByOid does.
    CK_MECHANISM_TYPE keyGen;
    CipherParameters parameters;
};

// PKCS#5's pbeWithSHA1AndDES-CBC (1.2.840.113549.1.5.10) is single DES: no row takes it for the
// PKCS#12 triple-DES scheme.
constexpr CipherRow cipherRows[] = {
    {"1.3.14.3.2.7", CKM_DES_CBC_PAD, CKM_DES_KEY_GEN, CipherParameters::iv},
    {"1.3.14.3.2.6", CKM_DES_ECB, CKM_DES_KEY_GEN, CipherParameters::none},
    {"1.2.840.113549.3.7", CKM_DES3_CBC_PAD, tripleDesKeyGen, CipherParameters::iv},
    {"1.3.36.3.1.3.1", CKM_DES3_ECB, tripleDesKeyGen, CipherParameters::none},
    {"1.2.840.113549.1.5.3", CKM_DES_CBC_PAD, CKM_PBE_MD5_DES_CBC, CipherParameters::password},
    {"1.2.840.113549.1.12.1.3", CKM_DES3_CBC_PAD, CKM_PBE_SHA1_DES3_EDE_CBC,
     CipherParameters::password},
    {"1.2.840.113549.1.12.1.4", CKM_DES3_CBC_PAD, CKM_PBE_SHA1_DES2_EDE_CBC,
     CipherParameters::password},
    {"1.2.840.113549.1.12.1.6", CKM_RC2_CBC_PAD, CKM_PBE_SHA1_RC2_40_CBC,
     CipherParameters::password},
    {"1.2.840.113549.1.12.1.5", CKM_RC2_CBC_PAD, CKM_PBE_SHA1_RC2_128_CBC,
     CipherParameters::password},
};

// Links a key generation mechanism to the key type it yields. The lookups, the generation and the
// unwrapping of secret keys all find their key type through this row.
struct SecretKeyRow {
    CK_MECHANISM_TYPE keyGen;
    CK_KEY_TYPE keyType;
    const char* label;
};

// Only plain DES keys are listed. After a password scheme has been selected secretKeyRow finds
// nothing, so the methods for stored secret keys refuse to work until a DES or triple-DES cipher
// is selected again.
constexpr SecretKeyRow secretKeyRows[] = {
    {CKM_DES_KEY_GEN, CKK_DES, "DES Key"},
    {CKM_DES2_KEY_GEN, CKK_DES2, "DES2 Key"},
    {CKM_DES3_KEY_GEN, CKK_DES3, "DES3 Key"},
};

// Returns null for a mechanism without a row; callers use that as the test for whether the current
// selection can have stored secret keys.
const SecretKeyRow* secretKeyRow(CK_MECHANISM_TYPE keyGen) {
    for (const SecretKeyRow& row : secretKeyRows) {
        if (row.keyGen == keyGen)
            return &row;
    }
    return nullptr;
}

// Key type for the template of a password-derived key. Both RC2 schemes share CKK_RC2, as their
// difference in strength is not part of the type: usePasswordIv passes it on as effective key
// bits.
CK_KEY_TYPE passwordKeyType(CK_MECHANISM_TYPE keyGen) {
    switch (keyGen) {
    case CKM_PBE_MD5_DES_CBC:
        return CKK_DES;
    case CKM_PBE_SHA1_DES3_EDE_CBC:
        return CKK_DES3;
    case CKM_PBE_SHA1_DES2_EDE_CBC:
        return CKK_DES2;
    case CKM_PBE_SHA1_RC2_40_CBC:
    case CKM_PBE_SHA1_RC2_128_CBC:
        return CKK_RC2;
    default:
        return 0;
    }
}

// True for the mechanisms whose parameter is the bare IV. RC2 in CBC mode is left out because
// PKCS#11 wants its IV inside CK_RC2_CBC_PARAMS, which usePasswordIv fills in.
bool takesIv(CK_MECHANISM_TYPE cipher) {
    return cipher == CKM_DES_CBC || cipher == CKM_DES_CBC_PAD || cipher == CKM_DES3_CBC ||
           cipher == CKM_DES3_CBC_PAD;
}

// Lets a null label go into an attribute template as a null pointer with length 0. The terminating
// zero byte is not counted, so "DES Key" gives 7.
CK_ULONG textLength(const char* text) {
    return text ? std::strlen(text) : 0;
}

}  // namespace

// ---- Cipher selection ---------------------------------------------------------------------------

void CryptoDevice::releaseCipherIv() {
    // cipherMechanism.pParameter may point into cipherIv or at passwordParameters.rc2. Both are
    // emptied here, so the pointer and its length must be reset in the same step, or the next
    // encryption would read a stale IV.
    cipherIv.clear();
    OPENSSL_cleanse(&passwordParameters.rc2, sizeof passwordParameters.rc2);
    cipherMechanism.pParameter = nullptr;
    cipherMechanism.ulParameterLen = 0;
}

// Selects cipher and key generation together and drops any earlier IV. For an OID without a row,
// cipherMechanism ends up as 0 while keyGenMechanism keeps its former value, so the cipher is the
// one to check for success. The result is the comparison value that rowByOid reports.
int CryptoDevice::selectCipherByOid(const char* oidText) {
    releaseCipherIv();
    setMechanism(cipherMechanism, 0);
    int comparison;
    if (const CipherRow* row = rowByOid(cipherRows, oidText, &comparison)) {
        setMechanism(cipherMechanism, row->cipher);
        CK_MECHANISM_TYPE keyGen = row->keyGen;
        // Two-key and three-key triple DES share an OID and a cipher mechanism and differ only in
        // the key. For 1.2.840.113549.3.7 the cipher is CKM_DES3_CBC_PAD either way, but the key
        // comes from CKM_DES3_KEY_GEN if threeKeyDes is set and from CKM_DES2_KEY_GEN otherwise.
        if (keyGen == tripleDesKeyGen)
            keyGen = threeKeyDes ? CKM_DES3_KEY_GEN : CKM_DES2_KEY_GEN;
        setMechanism(keyGenMechanism, keyGen);
    }
    return comparison;
}

// Selects the cipher by the algorithm's OID, then loads the parameters that its row calls for. The
// row is looked up here as well because selectCipherByOid does not hand it back.
void CryptoDevice::selectCipher(const AlgorithmIdentifier* algorithm) {
    std::unique_ptr<char[]> oidText(algorithm ? algorithm->getAlgorithmText() : nullptr);
    int comparison;
    const CipherRow* row = rowByOid(cipherRows, oidText.get(), &comparison);
    // Must come before the parameters are set: it discards the current IV, and setCipherParameters
    // consults the selected mechanism to decide whether an IV is wanted.
    selectCipherByOid(oidText.get());
    if (!row)
        return;
    std::unique_ptr<AlgorithmParameter> parameters(algorithm->getParameters());
    // Parameters of another class than the row expects fail the cast and are ignored. The cipher
    // then stays selected, but without an IV.
    if (row->parameters == CipherParameters::iv) {
        if (auto* des = dynamic_cast<const DESParameter*>(parameters.get()))
            setCipherParameters(des);
    } else if (row->parameters == CipherParameters::password) {
        if (auto* pbe = dynamic_cast<const PBEParameter*>(parameters.get()))
            setPasswordParameters(pbe);
    }
}

// Replaces the IV of the selected cipher. The old one is dropped first in every case, so null
// parameters, or a cipher such as ECB that takes no IV, leave the mechanism with no parameter.
void CryptoDevice::setCipherParameters(const DESParameter* parameters) {
    releaseCipherIv();
    if (!parameters || !takesIv(cipherMechanism.mechanism))
        return;
    cipherIv.adopt(parameters->getIv(), parameters->getIvLength());
    // The mechanism only points at the bytes held by cipherIv, so pointer and length have to be
    // set anew whenever cipherIv changes.
    cipherMechanism.pParameter = cipherIv.get();
    cipherMechanism.ulParameterLen = cipherIv.size();
}

// Stores salt and iteration count for the next key derivation. They survive forgetPassword, so
// several password operations can follow one call. Null parameters clear the salt and set the
// count to 0.
void CryptoDevice::setPasswordParameters(const PBEParameter* parameters) {
    if (parameters)
        passwordSalt.adopt(parameters->getSalt(), parameters->getSaltLength());
    else
        passwordSalt.clear();
    // Points into passwordSalt, which must therefore stay unchanged until the token has derived
    // the key.
    passwordParameters.pbe.pSalt = passwordSalt.get();
    passwordParameters.pbe.ulSaltLen = passwordSalt.size();
    passwordParameters.pbe.ulIteration = parameters ? CK_ULONG(parameters->getIterationCount()) : 0;
}

// ---- Secret keys --------------------------------------------------------------------------------

const KeyEntry* CryptoDevice::secretKeyById(const unsigned char* id, unsigned length) {
    const SecretKeyRow* row = secretKeyRow(keyGenMechanism.mechanism);
    // The first entry with handle 0 ends the used part of the table. Without a row for the
    // mechanism the loop does not run at all.
    for (int i = 0; row && hasTables() && i < tableSize && secretKeys[i].handle; ++i) {
        const KeyEntry& entry = secretKeys[i];
        // An empty id matches an entry whose id is empty too. In that case memcmp is skipped, so
        // id may be null when length is 0.
        if (entry.keyType == row->keyType && entry.id.size() == length &&
            (length == 0 || std::memcmp(entry.id.get(), id, length) == 0))
            return &entry;
    }
    return nullptr;
}

// Like secretKeyById, looks only at keys of the currently selected type. A null text finds
// nothing.
const KeyEntry* CryptoDevice::secretKeyByLabel(const char* text) {
    const SecretKeyRow* row = secretKeyRow(keyGenMechanism.mechanism);
    const size_t length = textLength(text);
    for (int i = 0; row && text && hasTables() && i < tableSize && secretKeys[i].handle; ++i) {
        const KeyEntry& entry = secretKeys[i];
        if (entry.keyType == row->keyType && entry.label.size() <= length &&
            std::memcmp(entry.label.get(), text, entry.label.size()) == 0)
            return &entry;
    }
    return nullptr;
}

// Makes the found key the default for encryptSecret, decryptSecret and their sized forms. Returns
// 255 on success. On 0 the previously selected key stays in force.
unsigned char CryptoDevice::selectSecretKeyById(const unsigned char* id, unsigned length) {
    const KeyEntry* entry = found(secretKeyById(id, length));
    if (!entry)
        return 0;
    currentSecretKey = entry->handle;
    return 255;
}

unsigned char CryptoDevice::selectSecretKeyByLabel(const char* text) {
    const KeyEntry* entry = found(secretKeyByLabel(text));
    if (!entry)
        return 0;
    currentSecretKey = entry->handle;
    return 255;
}

// Which key is deleted depends on the selected cipher as well as on the id, because the lookup is
// limited to the current key type.
unsigned char CryptoDevice::deleteSecretKeyById(const unsigned char* id, unsigned length) {
    const KeyEntry* entry = found(secretKeyById(id, length));
    if (!entry)
        return 0;
    return finishDestroy(onSession(&CryptokiLibrary::destroyObject, entry->handle));
}

unsigned char CryptoDevice::deleteSecretKeyByLabel(const char* text) {
    const KeyEntry* entry = found(secretKeyByLabel(text));
    if (!entry)
        return 0;
    return finishDestroy(onSession(&CryptokiLibrary::destroyObject, entry->handle));
}

// Common check before a secret key is created: tables present, a mechanism with a known key type,
// and an id not yet used by a key of that type. The caller chooses in noKind the error for an
// unsuitable mechanism. keyType is written only when the result is true.
bool CryptoDevice::newSecretKeyType(const unsigned char* id, unsigned length, CK_RV noKind,
                                    CK_KEY_TYPE* keyType) {
    if (!requireTables())
        return false;
    const SecretKeyRow* row = secretKeyRow(keyGenMechanism.mechanism);
    if (!row) {
        lastRv = noKind;
        return false;
    }
    // Keeps ids unique within one key type, which the lookups rely on since they return the first
    // match.
    if (secretKeyById(id, length)) {
        lastRv = CKR_USER_NOT_LOGGED_IN;
        return false;
    }
    *keyType = row->keyType;
    return true;
}

// Last step of both generating and unwrapping: the new key becomes the current one. The lookups
// read the cached table and not the token, hence the refresh after a key has been added.
unsigned char CryptoDevice::adoptSecretKey(CK_OBJECT_HANDLE handle) {
    currentSecretKey = handle;
    refreshObjects();
    return 255;
}

// Generates a key under the standard label of its type, such as "DES2 Key" for CKM_DES2_KEY_GEN.
// The row is checked here because its label is needed, so an unsuitable mechanism gives
// CKR_MECHANISM_INVALID, whereas a direct call of generateSecretKeyLabelled gives
// CKR_ARGUMENTS_BAD.
unsigned char CryptoDevice::generateSecretKey(const unsigned char* id, unsigned length,
                                              bool token) {
    if (!requireTables())
        return 0;
    const SecretKeyRow* row = secretKeyRow(keyGenMechanism.mechanism);
    if (!row) {
        lastRv = CKR_MECHANISM_INVALID;
        return 0;
    }
    return generateSecretKeyLabelled(id, length, row->label, token);
}

unsigned char CryptoDevice::generateSecretKeyLabelled(const unsigned char* id, unsigned length,
                                                      const char* label, bool token) {
    CK_KEY_TYPE keyType;
    if (!newSecretKeyType(id, length, CKR_ARGUMENTS_BAD, &keyType))
        return 0;
    CK_OBJECT_CLASS objectClass = CKO_SECRET_KEY;
    // With token false the key is a session object, which the token discards when the session
    // closes.
    CK_BBOOL onToken = token ? CK_TRUE : CK_FALSE, yes = CK_TRUE;
    // No CKA_VALUE_LEN is given, since the length of a DES key follows from its type.
    // CKA_EXTRACTABLE is what lets wrapSecretKey export the key later.
    CK_ATTRIBUTE attributes[] = {
        {CKA_CLASS, &objectClass, sizeof objectClass},
        {CKA_KEY_TYPE, &keyType, sizeof keyType},
        {CKA_TOKEN, &onToken, 1},
        {CKA_PRIVATE, &yes, 1},
        {CKA_ENCRYPT, &yes, 1},
        {CKA_DECRYPT, &yes, 1},
        {CKA_WRAP, &yes, 1},
        {CKA_UNWRAP, &yes, 1},
        {CKA_EXTRACTABLE, &yes, 1},
        {CKA_LABEL, const_cast<char*>(label), textLength(label)},
        {CKA_ID, const_cast<unsigned char*>(id), length},
    };
    CK_OBJECT_HANDLE handle = 0;
    if (onSession(&CryptokiLibrary::generateKey, &keyGenMechanism, attributes,
                  CK_ULONG(std::size(attributes)), &handle) != CKR_OK)
        return 0;
    return adoptSecretKey(handle);
}

// Wraps the key with keyMechanism, the same mechanism that unwrapping uses. The lambda takes
// buffer and length so that it fits the PKCS#11 habit of asking for the size before the data. The
// caller becomes owner of the returned bytes but is not told their length; null means failure.
unsigned char* CryptoDevice::wrapWith(const KeyEntry* key, CK_OBJECT_HANDLE wrappingKey) {
    OwnedBytes wrapped;
    if (!twoCall(
            [&](CK_BYTE_PTR out, CK_ULONG_PTR n) {
                return onSession(&CryptokiLibrary::wrapKey, &keyMechanism, wrappingKey, key->handle,
                                 out, n);
            },
            wrapped))
        return nullptr;
    return wrapped.release();
}

// Finds the key to export and records in lastRv why there is none. An unsuitable mechanism is
// reported apart from an unknown id, since secretKeyById returns null for both.
const KeyEntry* CryptoDevice::secretKeyToWrap(const unsigned char* id, unsigned length) {
    if (!requireTables())
        return nullptr;
    if (!secretKeyRow(keyGenMechanism.mechanism)) {
        lastRv = CKR_MECHANISM_INVALID;
        return nullptr;
    }
    const KeyEntry* key = secretKeyById(id, length);
    if (!key)
        lastRv = CKR_USER_NOT_LOGGED_IN;
    return key;
}

// Wraps for the holder of the current key pair: currentPublicKey wraps here, and unwrapSecretKey
// uses currentPrivateKey, so both must belong to one pair for the key to come back.
unsigned char* CryptoDevice::wrapSecretKey(const unsigned char* id, unsigned length) {
    const KeyEntry* key = secretKeyToWrap(id, length);
    return key ? wrapWith(key, currentPublicKey) : nullptr;
}

// Wraps for someone else, whose public key is put on the token just for this call. The secret key
// is looked up first, so an unknown id costs no temporary object.
unsigned char* CryptoDevice::wrapSecretKeyFor(const unsigned char* id, unsigned length,
                                              const SubjectPublicKeyInfo* recipient) {
    const KeyEntry* key = secretKeyToWrap(id, length);
    if (!key)
        return nullptr;
    TemporaryObject wrappingKey(*this, createTemporaryKey(recipient, TemporaryKeyUse::wrap));
    if (!wrappingKey.get())
        return nullptr;
    return wrapWith(key, wrappingKey.get());
}

unsigned char CryptoDevice::unwrapSecretKey(const unsigned char* id, unsigned length,
                                            const char* label, const unsigned char* wrapped,
                                            CK_ULONG wrappedLength, bool token) {
    return unwrapSecretKeyWithFlags(id, length, label, wrapped, wrappedLength, token, true);
}

// Brings in a key wrapped under the public counterpart of currentPrivateKey. keyMechanism does the
// unwrapping, but the type of the result comes from keyGenMechanism, so the matching cipher has to
// be selected beforehand. For a two-key triple-DES key, that means a triple-DES OID with
// threeKeyDes off, which puts CKK_DES2 into the template.
unsigned char CryptoDevice::unwrapSecretKeyWithFlags(const unsigned char* id, unsigned length,
                                                     const char* label,
                                                     const unsigned char* wrapped,
                                                     CK_ULONG wrappedLength, bool token,
                                                     bool extractable) {
    CK_KEY_TYPE keyType;
    if (!newSecretKeyType(id, length, CKR_MECHANISM_INVALID, &keyType))
        return 0;
    CK_OBJECT_CLASS objectClass = CKO_SECRET_KEY;
    CK_BBOOL onToken = token ? CK_TRUE : CK_FALSE, yes = CK_TRUE;
    // With CK_FALSE the token will refuse to wrap this key again, so wrapSecretKey cannot export
    // it.
    CK_BBOOL mayExtract = extractable ? CK_TRUE : CK_FALSE;
    CK_ATTRIBUTE attributes[] = {
        {CKA_CLASS, &objectClass, sizeof objectClass},
        {CKA_KEY_TYPE, &keyType, sizeof keyType},
        {CKA_TOKEN, &onToken, 1},
        {CKA_PRIVATE, &yes, 1},
        {CKA_ENCRYPT, &yes, 1},
        {CKA_DECRYPT, &yes, 1},
        {CKA_WRAP, &yes, 1},
        {CKA_UNWRAP, &yes, 1},
        {CKA_MODIFIABLE, &yes, 1},
        {CKA_EXTRACTABLE, &mayExtract, 1},
        {CKA_LABEL, const_cast<char*>(label), textLength(label)},
        {CKA_ID, const_cast<unsigned char*>(id), length},
    };
    CK_OBJECT_HANDLE handle = 0;
    if (onSession(&CryptokiLibrary::unwrapKey, &keyMechanism, currentPrivateKey, inBytes(wrapped),
                  wrappedLength, attributes, CK_ULONG(std::size(attributes)), &handle) != CKR_OK)
        return 0;
    return adoptSecretKey(handle);
}

// ---- Symmetric encryption -----------------------------------------------------------------------

unsigned char* CryptoDevice::encryptSecretSizedWithKey(const unsigned char* data, CK_ULONG length,
                                                       CK_ULONG* outLength, CK_OBJECT_HANDLE key) {
    return cryptWithKey(true, &cipherMechanism, data, length, outLength, key);
}

unsigned char* CryptoDevice::decryptSecretSizedWithKey(const unsigned char* data, CK_ULONG length,
                                                       CK_ULONG* outLength, CK_OBJECT_HANDLE key) {
    return cryptWithKey(false, &cipherMechanism, data, length, outLength, key);
}

// Passes no place for the output length, so the caller must know it by other means; otherwise the
// sized form is the one to use.
unsigned char* CryptoDevice::encryptSecretWithKey(const unsigned char* data, CK_ULONG length,
                                                  CK_OBJECT_HANDLE key) {
    return encryptSecretSizedWithKey(data, length, nullptr, key);
}

unsigned char* CryptoDevice::decryptSecretWithKey(const unsigned char* data, CK_ULONG length,
                                                  CK_OBJECT_HANDLE key) {
    return decryptSecretSizedWithKey(data, length, nullptr, key);
}

// Uses the key last selected, generated or unwrapped, as each of these sets currentSecretKey.
unsigned char* CryptoDevice::encryptSecret(const unsigned char* data, CK_ULONG length) {
    return encryptSecretWithKey(data, length, currentSecretKey);
}

unsigned char* CryptoDevice::decryptSecret(const unsigned char* data, CK_ULONG length) {
    return decryptSecretWithKey(data, length, currentSecretKey);
}

unsigned char* CryptoDevice::encryptSecretSized(const unsigned char* data, CK_ULONG length,
                                                CK_ULONG* outLength) {
    return encryptSecretSizedWithKey(data, length, outLength, currentSecretKey);
}

unsigned char* CryptoDevice::decryptSecretSized(const unsigned char* data, CK_ULONG length,
                                                CK_ULONG* outLength) {
    return decryptSecretSizedWithKey(data, length, outLength, currentSecretKey);
}

// ---- Password-based operations ------------------------------------------------------------------

CK_OBJECT_HANDLE CryptoDevice::generatePasswordKey(const unsigned char* password,
                                                   unsigned passwordLength,
                                                   CK_ATTRIBUTE_PTR attributes, CK_ULONG count) {
    // Clears the IV of an earlier derivation, so that a failed call cannot leave it behind to be
    // taken for a new one.
    OPENSSL_cleanse(passwordIv, sizeof passwordIv);
    passwordParameters.pbe.pInitVector = passwordIv;
    passwordParameters.pbe.pPassword = const_cast<unsigned char*>(password);
    passwordParameters.pbe.ulPasswordLen = passwordLength;
    keyGenMechanism.pParameter = &passwordParameters.pbe;
    keyGenMechanism.ulParameterLen = sizeof passwordParameters.pbe;
    CK_OBJECT_HANDLE key = 0;
    if (onSession(&CryptokiLibrary::generateKey, &keyGenMechanism, attributes, count, &key) !=
        CKR_OK)
        return 0;
    return key;
}

// Drops the password pointer and wipes the derived IV, but keeps salt and iteration count. It must
// run after usePasswordIv, which copies the IV from passwordIv.
void CryptoDevice::forgetPassword() {
    passwordParameters.pbe.pPassword = nullptr;
    passwordParameters.pbe.ulPasswordLen = 0;
    passwordParameters.pbe.pInitVector = nullptr;
    OPENSSL_cleanse(passwordIv, sizeof passwordIv);
}

// Derives the key for a PKCS#12 encryption scheme and leaves cipherMechanism ready with the
// derived IV. The key is a session object returned to the caller, or 0 on failure.
CK_OBJECT_HANDLE CryptoDevice::pkcs12Key(const AlgorithmIdentifier* scheme,
                                         const unsigned char* password, unsigned passwordLength) {
    selectCipher(scheme);
    const CK_MECHANISM_TYPE keyGen = keyGenMechanism.mechanism;
    // The cipher is tested too because an unknown OID leaves keyGenMechanism as it was, possibly a
    // PKCS#12 scheme from an earlier call. The PKCS#5 scheme with MD5 and DES has a row in
    // cipherRows but is turned away here.
    if (cipherMechanism.mechanism == 0 ||
        (keyGen != CKM_PBE_SHA1_DES3_EDE_CBC && keyGen != CKM_PBE_SHA1_DES2_EDE_CBC &&
         keyGen != CKM_PBE_SHA1_RC2_40_CBC && keyGen != CKM_PBE_SHA1_RC2_128_CBC)) {
        setMechanism(cipherMechanism, 0);
        lastRv = CKR_MECHANISM_INVALID;
        return 0;
    }
    static const char label[] = "PBE Secret Key";  // passed with its terminating zero byte
    CK_OBJECT_CLASS objectClass = CKO_SECRET_KEY;
    CK_KEY_TYPE keyType = passwordKeyType(keyGen);
    CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
    CK_ATTRIBUTE attributes[] = {
        {CKA_CLASS, &objectClass, sizeof objectClass},
        {CKA_KEY_TYPE, &keyType, sizeof keyType},
        {CKA_TOKEN, &no, 1},
        {CKA_LABEL, const_cast<char*>(label), sizeof label},
        {CKA_PRIVATE, &yes, 1},
        {CKA_ENCRYPT, &yes, 1},
        {CKA_DECRYPT, &yes, 1},
        {CKA_EXTRACTABLE, &yes, 1},
        {CKA_WRAP, &yes, 1},
        {CKA_UNWRAP, &yes, 1},
    };
    const CK_OBJECT_HANDLE key =
        generatePasswordKey(password, passwordLength, attributes, CK_ULONG(std::size(attributes)));
    // The IV is taken over only if derivation succeeded.
    if (key)
        usePasswordIv();
    return key;
}

// Must follow a successful generatePasswordKey and precede forgetPassword. Releasing the old IV
// comes first, because releaseCipherIv also wipes the RC2 block that is filled below.
void CryptoDevice::usePasswordIv() {
    // The IV the token derived; RC2 takes it inside its parameter block with the effective key
    // bits of the scheme.
    releaseCipherIv();
    if (cipherMechanism.mechanism == CKM_RC2_CBC_PAD || cipherMechanism.mechanism == CKM_RC2_CBC) {
        CK_RC2_CBC_PARAMS& rc2 = passwordParameters.rc2;
        // Scheme 1.2.840.113549.1.12.1.6 selects CKM_PBE_SHA1_RC2_40_CBC and so gets 40 bits.
        // 1.2.840.113549.1.12.1.5 gets 128.
        rc2.ulEffectiveBits = keyGenMechanism.mechanism == CKM_PBE_SHA1_RC2_40_CBC ? 40 : 128;
        std::memcpy(rc2.iv, passwordIv, sizeof rc2.iv);
        cipherMechanism.pParameter = &rc2;
        cipherMechanism.ulParameterLen = sizeof rc2;
    } else {
        cipherIv.set(passwordIv, sizeof passwordIv);
        cipherMechanism.pParameter = cipherIv.get();
        cipherMechanism.ulParameterLen = cipherIv.size();
    }
}

// Derives a one-time key, runs the cipher with it and clears up. The scheme and its parameters
// must have been selected before, normally through selectCipher. length is both input and output:
// it holds the size of data on entry and receives that of the result.
unsigned char* CryptoDevice::cryptWithPassword(bool encrypting, const unsigned char* data,
                                               CK_ULONG* length, const unsigned char* password,
                                               unsigned passwordLength) {
    if (!length)
        return nullptr;
    CK_OBJECT_CLASS objectClass = CKO_SECRET_KEY;
    CK_KEY_TYPE keyType = passwordKeyType(keyGenMechanism.mechanism);
    CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
    CK_ATTRIBUTE attributes[] = {
        {CKA_CLASS, &objectClass, sizeof objectClass},
        {CKA_KEY_TYPE, &keyType, sizeof keyType},
        {CKA_TOKEN, &no, 1},
        {CKA_PRIVATE, &yes, 1},
        {CKA_ENCRYPT, &yes, 1},
        {CKA_DECRYPT, &yes, 1},
    };
    TemporaryObject key(*this, generatePasswordKey(password, passwordLength, attributes,
                                                   CK_ULONG(std::size(attributes))));
    unsigned char* out = nullptr;
    if (key.get()) {
        usePasswordIv();
        // *length is read for the input size before the call begins, so the same variable can take
        // the output size.
        out = cryptWithKey(encrypting, &cipherMechanism, data, *length, length, key.get());
        // The IV belongs to this one derivation. The cipher stays selected, and the next call
        // derives and sets its IV afresh.
        releaseCipherIv();
    }
    // Runs whether or not a key was made, as generatePasswordKey stores the password pointer
    // before it calls the token.
    forgetPassword();
    return out;
}

unsigned char* CryptoDevice::encryptWithPassword(const unsigned char* data, CK_ULONG* length,
                                                 const unsigned char* password,
                                                 unsigned passwordLength) {
    return cryptWithPassword(true, data, length, password, passwordLength);
}

unsigned char* CryptoDevice::decryptWithPassword(const unsigned char* data, CK_ULONG* length,
                                                 const unsigned char* password,
                                                 unsigned passwordLength) {
    return cryptWithPassword(false, data, length, password, passwordLength);
}

// Derives a key for signing and verifying instead of encrypting. keyGenMechanism must already name
// a mechanism that yields a generic secret; no row of cipherRows does, so selectCipher cannot set
// it up.
CK_OBJECT_HANDLE CryptoDevice::generateMacKey(const unsigned char* password,
                                              unsigned passwordLength) {
    static const char label[] = "PBA Secret Key";  // passed with its terminating zero byte
    CK_OBJECT_CLASS objectClass = CKO_SECRET_KEY;
    CK_KEY_TYPE keyType = CKK_GENERIC_SECRET;
    CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
    CK_ATTRIBUTE attributes[] = {
        {CKA_CLASS, &objectClass, sizeof objectClass},
        {CKA_KEY_TYPE, &keyType, sizeof keyType},
        {CKA_TOKEN, &no, 1},
        {CKA_LABEL, const_cast<char*>(label), sizeof label},
        {CKA_PRIVATE, &yes, 1},
        {CKA_SIGN, &yes, 1},
        {CKA_VERIFY, &yes, 1},
        {CKA_EXTRACTABLE, &yes, 1},
    };
    CK_OBJECT_HANDLE key =
        generatePasswordKey(password, passwordLength, attributes, CK_ULONG(std::size(attributes)));
    // A MAC needs no IV, so the derived one can be wiped at once together with the password
    // pointer. The key itself lives on the token and is not affected.
    forgetPassword();
    return key;
}

// Computes the MAC in two steps: signInit binds signatureMechanism to the derived key, and
// signBytes then processes the data. The key object has to outlive both, which is why it is held
// in a local until the return.
BitString* CryptoDevice::passwordMac(const unsigned char* data, CK_ULONG length,
                                     const unsigned char* password, unsigned passwordLength) {
    TemporaryObject key(*this, generateMacKey(password, passwordLength));
    if (!key.get() ||
        onSession(&CryptokiLibrary::signInit, &signatureMechanism, key.get()) != CKR_OK)
        return nullptr;
    return signBytes(data, length);
}

// Derives the key again from the password and lets the token compare, so salt, iteration count and
// mechanisms must equal those used for passwordMac. Returns 0 also for a null mac or a failed
// derivation, so 0 alone does not prove a wrong MAC.
unsigned char CryptoDevice::verifyPasswordMac(const BitString* mac, const unsigned char* data,
                                              CK_ULONG length, const unsigned char* password,
                                              unsigned passwordLength) {
    if (!mac)
        return 0;
    TemporaryObject key(*this, generateMacKey(password, passwordLength));
    if (!key.get())
        return 0;
    return verifyDataWithKey(mac->peekBytes(), mac->getLength(), data, length, key.get());
}

// The MAC covers the raw digest bytes inside digestInfo, not its encoded structure, and they are
// not hashed first here.
unsigned char CryptoDevice::verifyPasswordMacOfDigest(const BitString* mac,
                                                      const DigestInfo* digestInfo,
                                                      const unsigned char* password,
                                                      unsigned passwordLength) {
    if (!digestInfo)
        return 0;
    return verifyPasswordMac(mac, digestInfo->peekDigest(), digestInfo->getDigestLength(), password,
                             passwordLength);
}
