// Private keys in and out of the token as PKCS#8 EncryptedPrivateKeyInfo, under a secret key of
// the token or under a key the token derives from a password with a PKCS#12 scheme, and data
// encrypted with such a password. Part of the cryptodevice_pki library.
//
// A password key lives for one operation: it is destroyed on every path once made, so a failed
// operation leaves the token's objects as they were. Passwords are never kept; their UCS-2 forms
// are wiped.
#include "AlgorithmIdentifier.h"
#include "CryptoDevice.h"
#include "CryptokiLibrary.h"
#include "EncryptedPrivateKeyInfo.h"
#include "SubjectPublicKeyInfo.h"
#include "UTF8.h"
#include "Unicode.h"

#include <openssl/crypto.h>

#include <cstring>
#include <memory>

namespace {

// Moves RSA private keys out of and into the token in encrypted form, and encrypts or decrypts
// data under a password. The secret-key methods use currentSecretKey with the cipher named by an
// AlgorithmIdentifier. The password methods funnel into three workers, for wrapping, unwrapping
// and data, which derive a temporary key with pkcs12Key, use it through cipherMechanism, and then
// release the IV and the password. Exported keys carry their algorithm along, and the importing
// side reads it back to choose the cipher. Since the workers change shared device state, their
// steps have to keep their order.
const char* const fixedLabel = "RSA Private Key";
// The ID given to password imports that bring none. The second such import is refused as a
// duplicate while the first key is still in the table.
const unsigned char missingId[] = {0xFF};

CK_BYTE_PTR bytesFor(const void* p) {
    return static_cast<CK_BYTE_PTR>(const_cast<void*>(p));
}

CK_ULONG labelLength(const char* text) {
    return text ? std::strlen(text) : 0;
}

// A password as PKCS#12 takes it: UCS-2 big-endian with a terminating zero character, wiped when
// it goes.
class Ucs2Password {
public:
    // No text leaves bytes() null and size() 0, which differs from an empty password: that one
    // still has its terminator and a size of 2.
    explicit Ucs2Password(const UTF8* text) {
        if (!text || !text->peekText())
            return;
        const Unicode characters(text->peekText());
        units.reset(characters.getUcs2());
        // Counted in bytes with the terminator included, so a password of two characters gives (2
        // + 1) * 2 = 6.
        length = units ? (characters.getLength() + 1) * 2 : 0;
    }
    ~Ucs2Password() {
        // OPENSSL_cleanse is used because a plain memset just before the memory is freed may be
        // optimised away. The destructor body runs before units releases the array, so the memory
        // is still valid.
        if (units)
            OPENSSL_cleanse(units.get(), length);
    }
    Ucs2Password(const Ucs2Password&) = delete;
    Ucs2Password& operator=(const Ucs2Password&) = delete;
    const unsigned char* bytes() const {
        return reinterpret_cast<const unsigned char*>(units.get());
    }
    unsigned size() const { return length; }

private:
    std::unique_ptr<uint16_t[]> units;
    unsigned length = 0;
};

// Stores the algorithm beside the ciphertext, since the unwrapping methods take their cipher or
// scheme from there. The caller owns the result.
EncryptedPrivateKeyInfo* wrappedInfo(const OwnedBytes& wrapped, const AlgorithmIdentifier* how) {
    auto* info = new EncryptedPrivateKeyInfo();
    info->setEncryptedData(wrapped.get(), wrapped.size());
    info->setEncryptionAlgorithm(how);
    return info;
}

}  // namespace

// ---- Under a secret key of the token ------------------------------------------------------------

EncryptedPrivateKeyInfo* CryptoDevice::wrapPrivateKey(const unsigned char* id, unsigned idLength,
                                                      const AlgorithmIdentifier* cipher) {
    if (!requireTables())
        return nullptr;
    const KeyEntry* key = found(rsaKeyById(privateKeys.get(), id, idLength));
    if (!key)
        return nullptr;
    // Has to come before the wrap call, which reads cipherMechanism. The wrapping key itself is
    // not chosen here: it is whatever currentSecretKey holds.
    selectCipher(cipher);
    OwnedBytes wrapped;
    // Handles are copied out first, so the lambda does not depend on the key entry, which belongs
    // to the device's table.
    const CK_OBJECT_HANDLE wrapping = currentSecretKey;
    const CK_OBJECT_HANDLE handle = key->handle;
    // C_WrapKey reports the size it needs when given no output buffer, so the call is passed as a
    // lambda that can be run once for the size and once for the bytes.
    const bool done = twoCall(
        [&](CK_BYTE_PTR out, CK_ULONG_PTR n) {
            return onSession(&CryptokiLibrary::wrapKey, &cipherMechanism, wrapping, handle, out, n);
        },
        wrapped);
    return done ? wrappedInfo(wrapped, cipher) : nullptr;
}

// Imports a key wrapped under currentSecretKey, which must be the key that wrapped it. The ID must
// be unused among the private keys; otherwise the method stops before choosing a cipher or calling
// the token.
bool CryptoDevice::unwrapPrivateKey(const unsigned char* id, unsigned idLength, const char* label,
                                    const EncryptedPrivateKeyInfo* epki, bool token,
                                    bool extractable, const unsigned char* keyUsage) {
    if (!requireTables() || !epki)
        return false;
    if (rsaKeyById(privateKeys.get(), id, idLength)) {
        lastRv = CKR_USER_NOT_LOGGED_IN;
        return false;
    }
    selectCipher(epki->peekEncryptionAlgorithm());
    const KeyCapabilities can(keyUsage);
    CK_OBJECT_CLASS objectClass = CKO_PRIVATE_KEY;
    CK_KEY_TYPE keyType = CKK_RSA;
    CK_BBOOL onToken = token ? CK_TRUE : CK_FALSE, mayExtract = extractable ? CK_TRUE : CK_FALSE;
    // The requested capabilities are turned into their private-key side: encipher allows
    // decrypting and wrap allows unwrapping.
    CK_BBOOL yes = CK_TRUE, decrypt = can.encipher, sign = can.sign, unwrap = can.wrap;
    CK_ATTRIBUTE attributes[] = {
        {CKA_CLASS, &objectClass, sizeof objectClass},
        {CKA_KEY_TYPE, &keyType, sizeof keyType},
        {CKA_TOKEN, &onToken, 1},
        {CKA_LABEL, bytesFor(label), labelLength(label)},
        {CKA_PRIVATE, &yes, 1},
        {CKA_DECRYPT, &decrypt, 1},
        {CKA_SIGN, &sign, 1},
        {CKA_UNWRAP, &unwrap, 1},
        {CKA_EXTRACTABLE, &mayExtract, 1},
        {CKA_SENSITIVE, &yes, 1},
        {CKA_MODIFIABLE, &yes, 1},
        {CKA_ID, bytesFor(id), idLength},
    };
    std::unique_ptr<unsigned char[]> data(epki->getEncryptedData());
    CK_OBJECT_HANDLE handle = 0;
    if (onSession(&CryptokiLibrary::unwrapKey, &cipherMechanism, currentSecretKey, data.get(),
                  CK_ULONG(epki->getEncryptedDataLength()), attributes,
                  CK_ULONG(std::size(attributes)), &handle) != CKR_OK)
        return false;
    // True needs the refresh to succeed as well. A false from this line comes after the key was
    // unwrapped, so it does not mean that the token is unchanged.
    return refreshObjects() != 0;
}

// ---- Under a password -----------------------------------------------------------------------

EncryptedPrivateKeyInfo* CryptoDevice::wrapWithPasswordKey(CK_OBJECT_HANDLE privateKey,
                                                           const AlgorithmIdentifier* scheme,
                                                           const unsigned char* password,
                                                           unsigned passwordLength) {
    // Starts as null and is set only when both derivation and wrapping succeed, so the shared
    // clean-up below serves success and failure alike.
    EncryptedPrivateKeyInfo* info = nullptr;
    {
        // The inner block ends the temporary key's life before the IV and password are released.
        // pkcs12Key also has to run before cipherMechanism is used, as nothing else here picks the
        // cipher for the scheme.
        TemporaryObject key(*this, pkcs12Key(scheme, password, passwordLength));
        OwnedBytes wrapped;
        // Keys travel padded whatever the scheme, so every PKCS#5 reader opens them.
        if (key.get() && twoCall(
                             [&](CK_BYTE_PTR out, CK_ULONG_PTR n) {
                                 return onSession(&CryptokiLibrary::wrapKey, &cipherMechanism,
                                                  key.get(), privateKey, out, n);
                             },
                             wrapped))
            info = wrappedInfo(wrapped, scheme);
    }
    releaseCipherIv();
    forgetPassword();
    return info;
}

// Expects a non-null epki; both callers check it. The attributes describe the key to be created,
// and 0 is returned on failure.
CK_OBJECT_HANDLE CryptoDevice::unwrapWithPasswordKey(const EncryptedPrivateKeyInfo* epki,
                                                     const unsigned char* password,
                                                     unsigned passwordLength,
                                                     CK_ATTRIBUTE_PTR attributes, CK_ULONG count) {
    CK_OBJECT_HANDLE handle = 0;
    {
        TemporaryObject key(*this,
                            pkcs12Key(epki->peekEncryptionAlgorithm(), password, passwordLength));
        // RC2 unwraps without padding: PKCS#8 decoding stops at the end of its SEQUENCE.
        CK_MECHANISM mechanism = cipherMechanism;
        // The change is made in a copy, so the device's own cipherMechanism keeps its padded form.
        // The copy still shares the parameter pointer, which is why releaseCipherIv waits until
        // after the unwrap.
        if (mechanism.mechanism == CKM_RC2_CBC_PAD)
            mechanism.mechanism = CKM_RC2_CBC;
        std::unique_ptr<unsigned char[]> data(epki->getEncryptedData());
        // Sets handle back to 0 on failure, so nothing the call may have written there passes for
        // a key.
        if (key.get() && onSession(&CryptokiLibrary::unwrapKey, &mechanism, key.get(), data.get(),
                                   CK_ULONG(epki->getEncryptedDataLength()), attributes, count,
                                   &handle) != CKR_OK)
            handle = 0;
    }
    releaseCipherIv();
    forgetPassword();
    // Refreshes only when a key was added, and only after the block above has destroyed the
    // temporary key, so the tables do not pick that one up. The result of the refresh does not
    // affect the return value.
    if (handle)
        refreshKeepingFailure();
    return handle;
}

// The bytes are passed on unconverted, so they must already have the form that Ucs2Password
// produces, terminator included.
EncryptedPrivateKeyInfo* CryptoDevice::wrapPrivateKeyWithPassword(
    const unsigned char* password, unsigned passwordLength, CK_OBJECT_HANDLE privateKey,
    const AlgorithmIdentifier* scheme) {
    return wrapWithPasswordKey(privateKey, scheme, password, passwordLength);
}

// The converted password lives until the wrap has returned and is then wiped by its destructor.
EncryptedPrivateKeyInfo* CryptoDevice::wrapPrivateKeyWithPasswordText(
    const UTF8* password, CK_OBJECT_HANDLE privateKey, const AlgorithmIdentifier* scheme) {
    const Ucs2Password ucs2(password);
    return wrapWithPasswordKey(privateKey, scheme, ucs2.bytes(), ucs2.size());
}

// An unknown ID returns null before any password is converted or any key derived.
EncryptedPrivateKeyInfo* CryptoDevice::wrapPrivateKeyByIdWithPassword(
    const UTF8* password, const unsigned char* id, unsigned idLength,
    const AlgorithmIdentifier* scheme) {
    const CK_OBJECT_HANDLE key = privateKeyHandleById(id, idLength);
    return key ? wrapPrivateKeyWithPasswordText(password, key, scheme) : nullptr;
}

// Takes ownership of password, which must come from new[]. It is wiped and freed on every path,
// even when no key has the ID, so the caller must not touch it afterwards.
EncryptedPrivateKeyInfo* CryptoDevice::wrapPrivateKeyByIdWithPasswordBytes(
    unsigned char* password, unsigned passwordLength, const unsigned char* id, unsigned idLength,
    const AlgorithmIdentifier* scheme) {
    std::unique_ptr<unsigned char[]> owned(password);
    const CK_OBJECT_HANDLE key = privateKeyHandleById(id, idLength);
    EncryptedPrivateKeyInfo* info =
        key ? wrapWithPasswordKey(key, scheme, password, passwordLength) : nullptr;
    // Wiped here because the unique_ptr only frees the memory; owned goes out of scope after this,
    // so the pointer is still valid.
    if (password)
        OPENSSL_cleanse(password, passwordLength);
    return info;
}

// Works on the caller's variables: a null or empty ID is replaced by missingId, which has static
// storage and so outlives the import. It also makes sure that the tables are there and the ID is
// free.
bool CryptoDevice::freshImportId(const unsigned char*& id, unsigned& idLength) {
    if (!requireTables())
        return false;
    if (!id || !idLength) {
        id = missingId;
        idLength = sizeof missingId;
    }
    if (rsaKeyById(privateKeys.get(), id, idLength)) {
        // A taken ID is reported as CKR_ATTRIBUTE_VALUE_INVALID here, unlike in unwrapPrivateKey,
        // which sets CKR_USER_NOT_LOGGED_IN.
        lastRv = CKR_ATTRIBUTE_VALUE_INVALID;
        return false;
    }
    return true;
}

bool CryptoDevice::unwrapPrivateKeyWithPassword(const unsigned char* id, unsigned idLength,
                                                const char* label, const UTF8* password,
                                                const EncryptedPrivateKeyInfo* epki, bool token,
                                                bool extractable, const unsigned char* keyUsage) {
    // Must precede the template, because it may replace id and idLength, which CKA_ID then uses.
    // epki is tested first, as the worker reads it without a check.
    if (!epki || !freshImportId(id, idLength))
        return false;
    const KeyCapabilities can(keyUsage);
    CK_OBJECT_CLASS objectClass = CKO_PRIVATE_KEY;
    CK_KEY_TYPE keyType = CKK_RSA;
    CK_BBOOL onToken = token ? CK_TRUE : CK_FALSE, mayExtract = extractable ? CK_TRUE : CK_FALSE;
    CK_BBOOL yes = CK_TRUE, sign = can.sign, decrypt = can.encipher, unwrap = can.wrap;
    CK_ATTRIBUTE attributes[] = {
        {CKA_CLASS, &objectClass, sizeof objectClass},
        {CKA_KEY_TYPE, &keyType, sizeof keyType},
        {CKA_TOKEN, &onToken, 1},
        {CKA_PRIVATE, &yes, 1},
        {CKA_SIGN, &sign, 1},
        {CKA_DECRYPT, &decrypt, 1},
        {CKA_UNWRAP, &unwrap, 1},
        {CKA_EXTRACTABLE, &mayExtract, 1},
        {CKA_LABEL, bytesFor(label), labelLength(label)},
        {CKA_ID, bytesFor(id), idLength},
    };
    const Ucs2Password ucs2(password);
    return unwrapWithPasswordKey(epki, ucs2.bytes(), ucs2.size(), attributes,
                                 CK_ULONG(std::size(attributes))) != 0;
}

// Differs from the text form in four ways: the password bytes are used as given, the label is
// fixed, signing, decrypting and unwrapping are all allowed, and the handle is returned instead of
// a bool.
CK_OBJECT_HANDLE CryptoDevice::unwrapPrivateKeyWithPasswordBytes(
    const EncryptedPrivateKeyInfo* epki, const unsigned char* password, unsigned passwordLength,
    const unsigned char* id, unsigned idLength, bool token, bool extractable) {
    if (!epki || !freshImportId(id, idLength))
        return 0;
    CK_OBJECT_CLASS objectClass = CKO_PRIVATE_KEY;
    CK_KEY_TYPE keyType = CKK_RSA;
    CK_BBOOL onToken = token ? CK_TRUE : CK_FALSE, mayExtract = extractable ? CK_TRUE : CK_FALSE;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE attributes[] = {
        {CKA_CLASS, &objectClass, sizeof objectClass},
        {CKA_KEY_TYPE, &keyType, sizeof keyType},
        {CKA_TOKEN, &onToken, 1},
        {CKA_PRIVATE, &yes, 1},
        {CKA_SIGN, &yes, 1},
        {CKA_DECRYPT, &yes, 1},
        {CKA_UNWRAP, &yes, 1},
        {CKA_EXTRACTABLE, &mayExtract, 1},
        {CKA_LABEL, bytesFor(fixedLabel), labelLength(fixedLabel)},
        {CKA_ID, bytesFor(id), idLength},
    };
    return unwrapWithPasswordKey(epki, password, passwordLength, attributes,
                                 CK_ULONG(std::size(attributes)));
}

// ---- Data under a password ----------------------------------------------------------------------

unsigned char* CryptoDevice::cryptWithPkcs12Password(bool encrypting,
                                                     const AlgorithmIdentifier* scheme,
                                                     const unsigned char* password,
                                                     unsigned passwordLength,
                                                     const unsigned char* data, CK_ULONG* length) {
    // length is both input and output: it holds the size of data on entry and is handed to
    // cryptWithKey for the size of the result. If no key can be derived, it keeps its value and
    // null is returned.
    if (!length)
        return nullptr;
    unsigned char* out = nullptr;
    {
        TemporaryObject key(*this, pkcs12Key(scheme, password, passwordLength));
        // The input size is passed by value next to the pointer, so writing the output size
        // through length cannot disturb it.
        if (key.get())
            out = cryptWithKey(encrypting, &cipherMechanism, data, *length, length, key.get());
    }
    // Runs after the temporary key is gone and whether or not the operation worked, so neither the
    // IV nor the password stays behind in the device.
    releaseCipherIv();
    forgetPassword();
    return out;
}

// The password goes to the key derivation unconverted, as in wrapPrivateKeyWithPassword. length is
// overwritten, so a caller who still needs the plain size must keep it.
unsigned char* CryptoDevice::encryptWithPkcs12Password(const AlgorithmIdentifier* scheme,
                                                       const unsigned char* password,
                                                       unsigned passwordLength,
                                                       const unsigned char* data,
                                                       CK_ULONG* length) {
    return cryptWithPkcs12Password(true, scheme, password, passwordLength, data, length);
}

// Needs the same scheme and password bytes that were used for encrypting, since the key is derived
// anew from them.
unsigned char* CryptoDevice::decryptWithPkcs12Password(const AlgorithmIdentifier* scheme,
                                                       const unsigned char* password,
                                                       unsigned passwordLength,
                                                       const unsigned char* data,
                                                       CK_ULONG* length) {
    return cryptWithPkcs12Password(false, scheme, password, passwordLength, data, length);
}

CK_OBJECT_HANDLE CryptoDevice::generateKeyPairHandle(const unsigned char* id, unsigned idLength,
                                                     CK_ULONG modulusBits, bool token,
                                                     bool extractable,
                                                     const unsigned char* keyUsage) {
    // The public key info serves only as a success test and is freed on return. The handle is read
    // from currentPrivateKey, so this depends on generateKeyPair leaving the new private key
    // there.
    std::unique_ptr<SubjectPublicKeyInfo> info(
        generateKeyPair(id, idLength, modulusBits, token, extractable, keyUsage));
    return info ? currentPrivateKey : 0;
}
