// One PKCS#11 token session with typed operations: random data, digests, signatures and their
// verification, RSA keys and encryption, symmetric ciphers, secret keys and password-based keys.
// The device recognises the library's vendor by its manufacturer identifier and keeps an in-memory
// directory of the token's objects (five tables of at most 128 entries each).
//
// Conventions:
// - Predicates and operations that succeed or fail return the byte 255 or 0.
// - Arrays and objects returned as "new" belong to the caller (delete[] / delete).
// - lastRv holds the result of the last PKCS#11 call, or a code of the device itself:
//   CKR_USER_NOT_LOGGED_IN (0x101) when the tables do not exist or an id is already used by an
//   import, a secret key or an unwrap; CKR_ATTRIBUTE_VALUE_INVALID (0x13) for a key-pair id
//   already used; CKR_ARGUMENTS_BAD (7) when a lookup finds nothing; CKR_MECHANISM_INVALID (0x70)
//   when the selected mechanism does not suit the operation; CKR_SIGNATURE_INVALID (0xC0) and
//   CKR_ENCRYPTED_DATA_INVALID (0x40) for all-zero signatures and ciphertexts.
// - The device never calls C_Initialize: the owner of the library does. No locking: one device
//   serves one thread at a time.
// - PINs and passwords are passed to the token and never kept.
#pragma once

#include "Buffer.h"
#include "OwnedBytes.h"
#include "pkcs11_params.h"
#include "primitives/p11_functions.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <new>

// The PKCS#11 functions the device passes through on its session.
// clang-format off
#define CRYPTO_DEVICE_SESSION_CALLS(X) \
    P11_FUNCTION(GetObjectSize, X) \
    P11_FUNCTION(GetAttributeValue, X) \
    P11_FUNCTION(SetAttributeValue, X) \
    P11_FUNCTION(FindObjectsInit, X) \
    P11_FUNCTION(FindObjects, X) \
    P11_FUNCTION(FindObjectsFinal, X) \
    P11_FUNCTION(SeedRandom, X) \
    P11_FUNCTION(GenerateRandom, X) \
    P11_FUNCTION(EncryptInit, X) \
    P11_FUNCTION(Encrypt, X) \
    P11_FUNCTION(EncryptUpdate, X) \
    P11_FUNCTION(EncryptFinal, X) \
    P11_FUNCTION(DecryptInit, X) \
    P11_FUNCTION(Decrypt, X) \
    P11_FUNCTION(DecryptUpdate, X) \
    P11_FUNCTION(DecryptFinal, X) \
    P11_FUNCTION(DigestInit, X) \
    P11_FUNCTION(Digest, X) \
    P11_FUNCTION(DigestUpdate, X) \
    P11_FUNCTION(DigestFinal, X) \
    P11_FUNCTION(DigestKey, X) \
    P11_FUNCTION(SignInit, X) \
    P11_FUNCTION(Sign, X) \
    P11_FUNCTION(SignUpdate, X) \
    P11_FUNCTION(SignFinal, X) \
    P11_FUNCTION(VerifyInit, X) \
    P11_FUNCTION(Verify, X) \
    P11_FUNCTION(VerifyUpdate, X) \
    P11_FUNCTION(VerifyFinal, X) \
    P11_FUNCTION(SignRecoverInit, X) \
    P11_FUNCTION(SignRecover, X) \
    P11_FUNCTION(VerifyRecoverInit, X) \
    P11_FUNCTION(VerifyRecover, X) \
    P11_FUNCTION(GenerateKey, X) \
    P11_FUNCTION(GenerateKeyPair, X) \
    P11_FUNCTION(WrapKey, X) \
    P11_FUNCTION(UnwrapKey, X) \
    P11_FUNCTION(DeriveKey, X)
// clang-format on
// A parameter or argument list without its first entry, the session handle.
#define CRYPTO_DEVICE_AFTER_SESSION(session, ...) (__VA_ARGS__)

class AlgorithmIdentifier;
class BitString;
class Certificate;
class CryptokiLibrary;
class DESParameter;
class DigestInfo;
class EncryptedPrivateKeyInfo;
class PBEParameter;
class RSAPublicKey;
class SubjectPublicKeyInfo;
class UTF8;

// A private, public or secret key of the token.
struct KeyEntry {
    CK_KEY_TYPE keyType = 0;
    OwnedBytes id;         // absent when the token's CKA_ID is empty
    OwnedBytes label;      // not NUL-terminated
    time_t startTime = 0;  // private keys: CKA_START_DATE at 00:00 UTC, 0 when absent
    time_t endTime = 0;
    uint32_t modulusBits = 0;          // private and public keys: 8 x the length of CKA_MODULUS
    unsigned char hasCertificate = 0;  // private keys: a certificate has a matching CKA_ID
    CK_OBJECT_HANDLE handle = 0;
};

struct CertificateEntry {
    CK_CERTIFICATE_TYPE certificateType = 0;
    OwnedBytes id;
    OwnedBytes label;
    OwnedBytes subject;  // DER
    OwnedBytes value;    // DER
    CK_OBJECT_HANDLE handle = 0;
};

// One CKA_ID of a certificate chosen by key usage; an absent id ends a list.
struct KeyIdEntry {
    OwnedBytes id;
};

struct DataEntry {
    OwnedBytes label;
    OwnedBytes value;
    OwnedBytes objectId;  // DER of CKA_OBJECT_ID
    CK_OBJECT_HANDLE handle = 0;
};

class CryptoDevice {
public:
    // Entries per object table; the first entry whose handle is 0 ends a table.
    static constexpr int tableSize = 128;

    // Vendor types decided from the library's manufacturerID.
    enum VendorType : unsigned char {
        vendorUnknown = 0,
        vendorChrysalis = 1,  // read-only session, login without PIN, leading 00 of a signature
        vendorAep = 2,        // read-write, signs DigestInfos it digests itself, no CKA_OBJECT_ID
        vendorEracom = 3,     // read-write
        vendorTalmira = 4,    // read-write, retried read-only when refused
    };

    // Reads the slot list and the library information and decides the vendor; a null library
    // gives a device without slots. Never fails visibly: lastRv tells.
    explicit CryptoDevice(CryptokiLibrary* library);
    CryptoDevice(const CryptoDevice&) = delete;
    CryptoDevice& operator=(const CryptoDevice&) = delete;
    // Logs out and closes the session when one is open; the library is not touched otherwise.
    virtual ~CryptoDevice();

    // ---- Random numbers (each call seeds the token with the time first) -------------------------

    // New 8-byte array, null on failure.
    virtual unsigned char* randomBlock();
    // 0 on failure.
    virtual uint32_t randomNumber();
    // On failure the buffer is zero-filled and 0 returned.
    virtual unsigned char randomFill(unsigned char* buffer, CK_ULONG length);

    // ---- Digests --------------------------------------------------------------------------------

    // MD5, RIPEMD-160, SHA-1, SHA-256, SHA-384 or SHA-512 by OID; 255 / 0 on a match, else 0 /
    // non-zero. A miss leaves no digest selected.
    virtual unsigned char selectDigest(const AlgorithmIdentifier* algorithm);
    virtual int selectDigestByOid(const char* oidText);
    // New DigestInfo whose algorithm has NULL parameters; null on failure.
    virtual DigestInfo* digest(const unsigned char* data, CK_ULONG length);
    // Multi-part digest; the CK_RVs are returned, not kept in lastRv.
    virtual CK_RV digestInit();
    virtual CK_RV digestUpdate(const unsigned char* part, CK_ULONG length);
    virtual DigestInfo* digestFinal();
    // Length of the selected digest; 0 and lastRv 0x70 when none is selected.
    virtual int digestLength();

    // ---- Algorithm selection --------------------------------------------------------------------

    // rsaEncryption selects CKM_RSA_PKCS, the X.500 RSA OID CKM_RSA_X_509.
    virtual unsigned char selectKeyAlgorithm(const AlgorithmIdentifier* algorithm);
    virtual int selectKeyAlgorithmByOid(const char* oidText);
    // The signature mechanism, and the digest and key mechanisms that go with it.
    virtual unsigned char selectSignatureAlgorithm(const AlgorithmIdentifier* algorithm);
    virtual int selectSignatureAlgorithmByOid(const char* oidText);

    // ---- Signing and verification ---------------------------------------------------------------

    // With the current private key; new BitString, null on failure.
    virtual BitString* sign(const unsigned char* data, CK_ULONG length);
    // Signs the given bytes (an encoded DigestInfo) with the key mechanism.
    virtual BitString* signPrepared(const unsigned char* data, CK_ULONG length);
    virtual CK_RV signInit();
    virtual CK_RV signUpdate(const unsigned char* part, CK_ULONG length);
    virtual BitString* signFinal();
    // Checks the signature of the DigestInfo (NULL parameters first, then without) with a
    // temporary token object made of the signer's RSA key, destroyed on every path.
    virtual unsigned char verifyWithPublicKeyInfo(const BitString* signature,
                                                  DigestInfo* digestInfo,
                                                  const SubjectPublicKeyInfo* signer);
    virtual unsigned char verifyDataWithPublicKeyInfo(const BitString* signature,
                                                      const unsigned char* data, CK_ULONG length,
                                                      const SubjectPublicKeyInfo* signer);

    // ---- RSA encryption with a public-key info --------------------------------------------------

    // With a temporary token object made of the recipient's RSA key; *length is the input length
    // on entry and the output length on return.
    virtual unsigned char* encryptWithPublicKeyInfo(const unsigned char* data, CK_ULONG* length,
                                                    const SubjectPublicKeyInfo* recipient);
    // Not available: null.
    virtual unsigned char* decryptWithPublicKeyInfo(const unsigned char* data, CK_ULONG* length,
                                                    const SubjectPublicKeyInfo* sender);

    // Kept free; each returns 0.
    virtual int reserved1();
    virtual int reserved2();
    virtual int reserved3();
    virtual int reserved4();

    // ---- Current RSA keys -----------------------------------------------------------------------

    // By label: the text begins with the entry's label. By id: equal bytes; with preloading off the
    // token is asked first.
    virtual unsigned char selectPublicKeyByLabel(const char* text);
    virtual unsigned char selectPublicKeyById(const unsigned char* id, unsigned length);
    virtual unsigned char selectPrivateKeyByHandle(CK_OBJECT_HANDLE handle);
    virtual unsigned char selectPrivateKeyByLabel(const char* text);
    virtual unsigned char selectPrivateKeyById(const unsigned char* id, unsigned length);

    // ---- RSA encryption (key mechanism); *length is input length in, output length out ----------

    virtual unsigned char* encrypt(const unsigned char* data, CK_ULONG* length);
    virtual unsigned char* encryptWithKey(const unsigned char* data, CK_ULONG* length,
                                          CK_OBJECT_HANDLE key);
    virtual unsigned char* decrypt(const unsigned char* data, CK_ULONG* length);
    // An all-zero input is refused with lastRv 0x40.
    virtual unsigned char* decryptWithKey(const unsigned char* data, CK_ULONG* length,
                                          CK_OBJECT_HANDLE key);

    // ---- Raw signatures -------------------------------------------------------------------------

    // Hook for the block a raw signature signs: none here (null, length untouched).
    virtual unsigned char* prepareRawSignatureBlock(const unsigned char* data, CK_ULONG* length);
    virtual BitString* signRaw(const unsigned char* data);
    // Selects CKM_RSA_X_509 for signatures; 0.
    virtual int selectRawSignature();

    // ---- Raw RSA: CKM_RSA_X_509 is selected first and stays selected ----------------------------

    virtual unsigned char* decryptRaw(const unsigned char* data, CK_ULONG* length);
    virtual unsigned char* decryptRawWithKey(const unsigned char* data, CK_ULONG* length,
                                             CK_OBJECT_HANDLE key);
    virtual unsigned char* decryptRawWithPublicKeyInfo(const unsigned char* data, CK_ULONG* length,
                                                       const SubjectPublicKeyInfo* sender);
    virtual unsigned char* encryptRaw(const unsigned char* data, CK_ULONG* length);
    virtual unsigned char* encryptRawWithKey(const unsigned char* data, CK_ULONG* length,
                                             CK_OBJECT_HANDLE key);
    virtual unsigned char* encryptRawWithPublicKeyInfo(const unsigned char* data, CK_ULONG* length,
                                                       const SubjectPublicKeyInfo* recipient);

    // ---- Verification with token keys -----------------------------------------------------------

    virtual unsigned char verifyDigest(const BitString* signature, DigestInfo* digestInfo);
    // The DigestInfo keeps the parameters flag of the last attempt.
    virtual unsigned char verifyDigestWithKey(const unsigned char* signature,
                                              CK_ULONG signatureLength, DigestInfo* digestInfo,
                                              CK_OBJECT_HANDLE key);
    virtual unsigned char verifyData(const BitString* signature, const unsigned char* data,
                                     CK_ULONG length);
    // An all-zero signature is refused with lastRv 0xC0 before the token is asked.
    virtual unsigned char verifyDataWithKey(const unsigned char* signature,
                                            CK_ULONG signatureLength, const unsigned char* data,
                                            CK_ULONG length, CK_OBJECT_HANDLE key);

    // ---- RSA key pairs and public keys ----------------------------------------------------------

    // keyUsage points at the first byte of an X.509 KeyUsage: 0x10 encrypt/decrypt, 0xC6
    // verify/sign, 0x20 wrap/unwrap. The new keys become the current keys; new public-key info.
    virtual SubjectPublicKeyInfo* generateKeyPair(const unsigned char* id, unsigned idLength,
                                                  CK_ULONG modulusBits, bool token,
                                                  bool extractable, const unsigned char* keyUsage);
    virtual SubjectPublicKeyInfo* generateKeyPairWithExponent(
        const unsigned char* id, unsigned idLength, const unsigned char* exponent,
        CK_ULONG exponentLength, CK_ULONG modulusBits, bool token, bool extractable,
        const unsigned char* keyUsage);
    virtual SubjectPublicKeyInfo* generateKeyPairLabelled(
        const unsigned char* id, unsigned idLength, const char* label,
        const unsigned char* exponent, CK_ULONG exponentLength, CK_ULONG modulusBits, bool token,
        bool extractable, const unsigned char* keyUsage);
    virtual unsigned char importPublicKey(const SubjectPublicKeyInfo* key, bool token);
    virtual unsigned char importPublicKeyWithId(const unsigned char* id, unsigned idLength,
                                                const SubjectPublicKeyInfo* key, bool token);
    virtual unsigned char importPublicKeyLabelled(const unsigned char* id, unsigned idLength,
                                                  const char* label,
                                                  const SubjectPublicKeyInfo* key, bool token);
    virtual SubjectPublicKeyInfo* publicKeyInfoById(const unsigned char* id, unsigned idLength);
    virtual SubjectPublicKeyInfo* publicKeyInfoByLabel(const char* text);
    // 0 when no key matches or the token refuses to destroy it.
    virtual unsigned char deletePublicKeyById(const unsigned char* id, unsigned idLength);
    virtual unsigned char deletePublicKeyByLabel(const char* text);
    // Removes the public key of the same id too.
    virtual unsigned char deletePrivateKeyById(const unsigned char* id, unsigned idLength);
    virtual unsigned char deletePrivateKeyByLabel(const char* text);

    // ---- Password-based operations --------------------------------------------------------------

    // HMAC-SHA1 with a PBA key derived from the password (after selecting the signature
    // algorithm 1.3.6.1.5.5.8.1.2).
    virtual BitString* passwordMac(const unsigned char* data, CK_ULONG length,
                                   const unsigned char* password, unsigned passwordLength);
    virtual unsigned char verifyPasswordMacOfDigest(const BitString* mac,
                                                    const DigestInfo* digestInfo,
                                                    const unsigned char* password,
                                                    unsigned passwordLength);
    virtual unsigned char verifyPasswordMac(const BitString* mac, const unsigned char* data,
                                            CK_ULONG length, const unsigned char* password,
                                            unsigned passwordLength);
    // Salt and iteration count of the next password-based key.
    virtual void setPasswordParameters(const PBEParameter* parameters);
    // With a key derived from the password by the selected PBE mechanism; *length is input length
    // in, output length out.
    virtual unsigned char* encryptWithPassword(const unsigned char* data, CK_ULONG* length,
                                               const unsigned char* password,
                                               unsigned passwordLength);
    virtual unsigned char* decryptWithPassword(const unsigned char* data, CK_ULONG* length,
                                               const unsigned char* password,
                                               unsigned passwordLength);

    // ---- Cipher selection -----------------------------------------------------------------------

    // DES, triple DES and the PBE schemes by OID; 0 when a row matched.
    virtual int selectCipherByOid(const char* oidText);
    // As selectCipherByOid, taking the IV or the salt and iteration count from the parameters.
    virtual void selectCipher(const AlgorithmIdentifier* algorithm);
    // The IV of the CBC ciphers; other ciphers keep no parameter.
    virtual void setCipherParameters(const DESParameter* parameters);

    // ---- Sealed storage hooks: none here (null) -------------------------------------------------

    virtual unsigned char* sealData(const unsigned char* data, CK_ULONG length,
                                    CK_ULONG* outLength);
    virtual unsigned char* unsealData(const unsigned char* data, CK_ULONG length,
                                      CK_ULONG* outLength);

    // ---- Secret keys and symmetric ciphers ------------------------------------------------------

    // With the current secret key and the selected cipher; new arrays, null on failure.
    virtual unsigned char* encryptSecret(const unsigned char* data, CK_ULONG length);
    virtual unsigned char* decryptSecret(const unsigned char* data, CK_ULONG length);
    virtual unsigned char* encryptSecretSized(const unsigned char* data, CK_ULONG length,
                                              CK_ULONG* outLength);
    virtual unsigned char* decryptSecretSized(const unsigned char* data, CK_ULONG length,
                                              CK_ULONG* outLength);
    // Secret keys are those of the key type of the selected key-generation mechanism.
    virtual unsigned char selectSecretKeyById(const unsigned char* id, unsigned length);
    virtual unsigned char selectSecretKeyByLabel(const char* text);
    // "DES Key", "DES2 Key" or "DES3 Key" after the mechanism.
    virtual unsigned char generateSecretKey(const unsigned char* id, unsigned length, bool token);
    virtual unsigned char generateSecretKeyLabelled(const unsigned char* id, unsigned length,
                                                    const char* label, bool token);
    // Wrapped with the key mechanism and the current public key; the length of the result is
    // that of the wrapping key's modulus.
    virtual unsigned char* wrapSecretKey(const unsigned char* id, unsigned length);
    virtual unsigned char* wrapSecretKeyFor(const unsigned char* id, unsigned length,
                                            const SubjectPublicKeyInfo* recipient);
    // Unwrapped with the key mechanism and the current private key; the new key becomes current.
    virtual unsigned char unwrapSecretKey(const unsigned char* id, unsigned length,
                                          const char* label, const unsigned char* wrapped,
                                          CK_ULONG wrappedLength, bool token);
    virtual unsigned char unwrapSecretKeyWithFlags(const unsigned char* id, unsigned length,
                                                   const char* label, const unsigned char* wrapped,
                                                   CK_ULONG wrappedLength, bool token,
                                                   bool extractable);
    virtual unsigned char* encryptSecretWithKey(const unsigned char* data, CK_ULONG length,
                                                CK_OBJECT_HANDLE key);
    virtual unsigned char* decryptSecretWithKey(const unsigned char* data, CK_ULONG length,
                                                CK_OBJECT_HANDLE key);
    virtual unsigned char* encryptSecretSizedWithKey(const unsigned char* data, CK_ULONG length,
                                                     CK_ULONG* outLength, CK_OBJECT_HANDLE key);
    virtual unsigned char* decryptSecretSizedWithKey(const unsigned char* data, CK_ULONG length,
                                                     CK_ULONG* outLength, CK_OBJECT_HANDLE key);
    virtual unsigned char deleteSecretKeyById(const unsigned char* id, unsigned length);
    virtual unsigned char deleteSecretKeyByLabel(const char* text);

    // Kept free; returns 0.
    virtual int reserved5();

    // ---- State, queries and texts ---------------------------------------------------------------
    // A slot index outside the slot list gives null or 0 and lastRv CKR_SLOT_ID_INVALID (0x3)
    // without asking the token. Texts are new arrays (delete[]), structures new objects (delete).

    // The Italian text of lastRv, and lastRv in at least 8 upper-case hexadecimal digits.
    char* lastRvText() const;
    char* lastRvHex() const;
    // Copies the library information into out; out.
    CK_INFO* getLibraryInfo(CK_INFO* out) const;
    // 255 when the session is logged in as the user.
    unsigned char isUserLoggedIn();
    CK_SLOT_INFO* getSlotInfo(unsigned slotIndex);
    CK_TOKEN_INFO* getTokenInfo(unsigned slotIndex);
    // New array of *count mechanisms; null on failure.
    CK_MECHANISM_TYPE* getMechanismList(unsigned slotIndex, CK_ULONG* count);
    CK_MECHANISM_INFO* getMechanismInfo(unsigned slotIndex, CK_MECHANISM_TYPE type);
    CK_SESSION_INFO* getSessionInfo();
    // The texts of CryptokiLibrary.
    static char* slotFlagsText(const CK_SLOT_INFO* info);
    static char* tokenFlagsText(const CK_TOKEN_INFO* info);
    static char* mechanismFlagsText(const CK_MECHANISM_INFO* info);
    static char* sessionFlagsText(const CK_SESSION_INFO* info);
    static char* sessionStateText(const CK_SESSION_INFO* info);
    static char* mechanismName(CK_MECHANISM_TYPE type);
    static char* keyTypeName(CK_KEY_TYPE type);
    // Logs out and closes the session (the results are not kept); with preloading on, the tables
    // go too. 255.
    unsigned char closeSession();
    // C_DestroyObject, then the tables are refreshed; the destroy's result, kept in lastRv when it
    // failed.
    CK_RV destroyObject(CK_OBJECT_HANDLE object);

    // ---- Console utilities ----------------------------------------------------------------------
    // They write to standard output and read standard input, without locking.

    // The five tables, those with entries only, each under its heading.
    void printObjects();
    // Each lists its table numbered from 1 and asks "Which one? ": the chosen object is destroyed
    // and the list shown again; a number outside the list shows it again; 0, anything that is not
    // a number or the end of the input ends.
    void removePrivateKeys();
    void removePublicKeys();
    void removeSecretKeys();
    void removeCertificates();
    void removeData();
    // Destroys every private key, public key, certificate and secret key on the token (data
    // objects stay), then refreshes the tables. A failed search ends it with its result in lastRv.
    void destroyAllTokenObjects();
    // Initialises the token of the slot with the label (at most 32 bytes, blank-padded; longer
    // gives lastRv CKR_ARGUMENTS_BAD) and the security officer's PIN, which also becomes the
    // user PIN; 255 when that succeeded. Needs no session on the slot and a vendor with read-write
    // sessions. PINs are null when the vendor logs in without one.
    unsigned char initToken(int slotIndex, const CK_UTF8CHAR* label, const CK_UTF8CHAR* soPin,
                            unsigned soPinLength);
    // Logs in as the user in a session of its own and changes the PIN; 255 when that succeeded.
    unsigned char changePin(int slotIndex, const CK_UTF8CHAR* oldPin, unsigned oldLength,
                            const CK_UTF8CHAR* newPin, unsigned newLength);

    // ---- Certificates, data objects, private-key transport and certificate choice --------------
    // Defined in the cryptodevice_pki library (they read and write PKI types). Creations report
    // the token's result in lastRv and refresh the tables; reads answer from the tables and leave
    // lastRv alone, but without tables (lastRv 0x101).

    // An X.509 certificate object (private, modifiable) labelled "X.509 Certificate", or the
    // label given; an X.509 certificate with the same CKA_ID is refused (lastRv 0x101).
    bool importCertificate(const unsigned char* id, unsigned idLength, const unsigned char* der,
                           CK_ULONG derLength, bool token);
    bool importCertificateLabelled(const unsigned char* id, unsigned idLength, const char* label,
                                   const unsigned char* der, CK_ULONG derLength, bool token);
    // The same with CKA_SUBJECT, the DER of the certificate's subject; the new handle, or 0.
    CK_OBJECT_HANDLE importCertificateWithSubject(const unsigned char* der, CK_ULONG derLength,
                                                  const unsigned char* id, unsigned idLength,
                                                  bool token);
    // A copy of the stored DER (delete[]) and its length; null when not found. Ids and labels
    // match X.509 certificates exactly (the whole label); a handle matches any certificate.
    unsigned char* certificateBytesById(const unsigned char* id, unsigned idLength,
                                        CK_ULONG* outLength);
    unsigned char* certificateBytesByLabel(const char* text, CK_ULONG* outLength);
    unsigned char* certificateBytesByHandle(CK_OBJECT_HANDLE handle, CK_ULONG* outLength);
    // The same decoded (delete by the caller); null when not found or not decodable.
    Certificate* certificateById(const unsigned char* id, unsigned idLength);
    Certificate* certificateByLabel(const char* text);
    Certificate* certificateByHandle(CK_OBJECT_HANDLE handle);

    // A private token data object labelled "Generic Data", or the label given; no duplicate
    // check, no refresh.
    bool createData(const unsigned char* objectId, unsigned objectIdLength,
                    const unsigned char* value, CK_ULONG valueLength);
    bool createDataLabelled(const unsigned char* objectId, unsigned objectIdLength,
                            const char* label, const unsigned char* value, CK_ULONG valueLength);
    // "Generic Data" with CKA_OBJECT_ID last when the vendor reads object ids and one is given,
    // refused when such an entry exists (lastRv 0x101); the new handle, or 0.
    CK_OBJECT_HANDLE createGenericData(const unsigned char* objectId, unsigned objectIdLength,
                                       const unsigned char* value, CK_ULONG valueLength,
                                       bool token);
    unsigned char* dataByObjectId(const unsigned char* objectId, unsigned length,
                                  CK_ULONG* outLength);
    unsigned char* dataByLabel(const char* text, CK_ULONG* outLength);
    unsigned char* dataByHandle(CK_OBJECT_HANDLE handle, CK_ULONG* outLength);
    // The table's copy of the value only; the next refresh brings the token's value back.
    bool setDataValueByObjectId(const unsigned char* objectId, unsigned length,
                                const unsigned char* value, CK_ULONG valueLength);
    bool setDataValueByHandle(CK_OBJECT_HANDLE handle, const unsigned char* value,
                              CK_ULONG valueLength);

    // The RSA private key of that CKA_ID wrapped by the current secret key under the cipher
    // (selectCipher); a new EncryptedPrivateKeyInfo, or null.
    EncryptedPrivateKeyInfo* wrapPrivateKey(const unsigned char* id, unsigned idLength,
                                            const AlgorithmIdentifier* cipher);
    // The reverse with the usage bits of an X.509 KeyUsage byte; an RSA private key of that id
    // already there is refused (lastRv 0x101).
    bool unwrapPrivateKey(const unsigned char* id, unsigned idLength, const char* label,
                          const EncryptedPrivateKeyInfo* epki, bool token, bool extractable,
                          const unsigned char* keyUsage);
    // Password forms with the PKCS#12 schemes (3DES, 2DES, RC2-40, RC2-128): a key derived from
    // the password on the token for the one operation and destroyed after it on every path.
    // Text passwords go to the token as UCS-2 big-endian with a zero character.
    EncryptedPrivateKeyInfo* wrapPrivateKeyWithPassword(const unsigned char* password,
                                                        unsigned passwordLength,
                                                        CK_OBJECT_HANDLE privateKey,
                                                        const AlgorithmIdentifier* scheme);
    EncryptedPrivateKeyInfo* wrapPrivateKeyWithPasswordText(const UTF8* password,
                                                            CK_OBJECT_HANDLE privateKey,
                                                            const AlgorithmIdentifier* scheme);
    EncryptedPrivateKeyInfo* wrapPrivateKeyByIdWithPassword(const UTF8* password,
                                                            const unsigned char* id,
                                                            unsigned idLength,
                                                            const AlgorithmIdentifier* scheme);
    // Takes over the password array (new[]), which is wiped and released.
    EncryptedPrivateKeyInfo* wrapPrivateKeyByIdWithPasswordBytes(unsigned char* password,
                                                                 unsigned passwordLength,
                                                                 const unsigned char* id,
                                                                 unsigned idLength,
                                                                 const AlgorithmIdentifier* scheme);
    // An RSA private key of the same id already there is refused (lastRv 0x13); a missing id
    // becomes the one byte FF.
    bool unwrapPrivateKeyWithPassword(const unsigned char* id, unsigned idLength, const char* label,
                                      const UTF8* password, const EncryptedPrivateKeyInfo* epki,
                                      bool token, bool extractable, const unsigned char* keyUsage);
    // Labelled "RSA Private Key", for signing, decryption and unwrapping; the new handle, or 0.
    CK_OBJECT_HANDLE unwrapPrivateKeyWithPasswordBytes(const EncryptedPrivateKeyInfo* epki,
                                                       const unsigned char* password,
                                                       unsigned passwordLength,
                                                       const unsigned char* id, unsigned idLength,
                                                       bool token, bool extractable);
    // Data under a PKCS#12 scheme (padded); *length is the input length in and the output length
    // out; a new array, or null.
    unsigned char* encryptWithPkcs12Password(const AlgorithmIdentifier* scheme,
                                             const unsigned char* password, unsigned passwordLength,
                                             const unsigned char* data, CK_ULONG* length);
    unsigned char* decryptWithPkcs12Password(const AlgorithmIdentifier* scheme,
                                             const unsigned char* password, unsigned passwordLength,
                                             const unsigned char* data, CK_ULONG* length);
    // generateKeyPair, keeping only the new private key's handle (0 on failure).
    CK_OBJECT_HANDLE generateKeyPairHandle(const unsigned char* id, unsigned idLength,
                                           CK_ULONG modulusBits, bool token, bool extractable,
                                           const unsigned char* keyUsage);
    // The CKA_IDs of the certificates whose KeyUsage (its first two bytes, the first byte lowest)
    // shares a bit with the mask and whose private and public keys are both on the token: a new
    // array of at most 128 entries and an absent one after them (delete[]); null without tables.
    KeyIdEntry* certificateIdsForKeyUsage(int usageMask);

    // ---- Session and object tables --------------------------------------------------------------

    // Opens a session on the slot (index into the slot list), logs in when the token wants it,
    // and loads the object tables. A failed login leaves no session.
    unsigned char openSession(int slotIndex, const CK_UTF8CHAR* pin, CK_ULONG pinLength);
    // Rebuilds the five tables from the token.
    unsigned char refreshObjects();
    // Handle of the RSA private key with exactly this CKA_ID; 0 when none.
    CK_OBJECT_HANDLE privateKeyHandleById(const unsigned char* id, unsigned idLength);
    // C_CreateObject / C_CopyObject on the session, then the tables are refreshed.
    CK_RV createObject(CK_ATTRIBUTE_PTR attributes, CK_ULONG count, CK_OBJECT_HANDLE_PTR object);
    CK_RV copyObject(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR attributes, CK_ULONG count,
                     CK_OBJECT_HANDLE_PTR newObject);

    // PKCS#11 calls on the device's session, one for each function of CRYPTO_DEVICE_SESSION_CALLS,
    // named session<Name> (sessionGetAttributeValue): the function's arguments after the session
    // handle; the result is kept in lastRv and returned.
#define CRYPTO_DEVICE_SESSION_METHOD(Name, method, params, args) \
    CK_RV session##Name CRYPTO_DEVICE_AFTER_SESSION params;
    CRYPTO_DEVICE_SESSION_CALLS(CRYPTO_DEVICE_SESSION_METHOD)
#undef CRYPTO_DEVICE_SESSION_METHOD

    // ---- Switches and accessors -----------------------------------------------------------------

    void useThreeKeyDes() {
        threeKeyDes = true;
    }
    void useTwoKeyDes() {
        threeKeyDes = false;
    }
    void setPreloadObjects(bool preload) {
        preloadObjects = preload;
    }
    void setSignViaDigest(bool viaDigest) {
        signViaDigest = viaDigest;
    }
    unsigned char getVendorOption() const {
        return vendorOption;
    }
    unsigned char getVendorType() const {
        return vendorType;
    }
    CryptokiLibrary* getLibrary() const {
        return library;
    }
    CK_RV getLastRv() const {
        return lastRv;
    }
    CK_ULONG getSlotCount() const {
        return slotCount;
    }
    CK_OBJECT_HANDLE getCurrentPrivateKey() const {
        return currentPrivateKey;
    }
    CK_OBJECT_HANDLE getCurrentPublicKey() const {
        return currentPublicKey;
    }
    CK_OBJECT_HANDLE getCurrentSecretKey() const {
        return currentSecretKey;
    }
    // The object tables, tableSize entries each; null before the first session.
    const KeyEntry* peekPrivateKeys() const {
        return privateKeys.get();
    }
    const KeyEntry* peekPublicKeys() const {
        return publicKeys.get();
    }
    const KeyEntry* peekSecretKeys() const {
        return secretKeys.get();
    }
    const CertificateEntry* peekCertificates() const {
        return certificates.get();
    }
    const DataEntry* peekDataObjects() const {
        return dataObjects.get();
    }
    // The selected mechanisms.
    const CK_MECHANISM& peekDigestMechanism() const {
        return digestMechanism;
    }
    const CK_MECHANISM& peekCipherMechanism() const {
        return cipherMechanism;
    }
    const CK_MECHANISM& peekKeyMechanism() const {
        return keyMechanism;
    }
    const CK_MECHANISM& peekSignatureMechanism() const {
        return signatureMechanism;
    }
    const CK_MECHANISM& peekKeyGenMechanism() const {
        return keyGenMechanism;
    }

private:
    // The parameter block of password-based key generation: the PBE parameters, and the RC2
    // parameters the derived RC2 keys are used with.
    struct PasswordParameters {
        CK_PBE_PARAMS pbe;
        CK_RC2_CBC_PARAMS rc2;
    };

    // A token object made for one operation, destroyed when it goes (the result is not kept).
    class TemporaryObject {
    public:
        TemporaryObject(CryptoDevice& device, CK_OBJECT_HANDLE handle)
            : device(device), handle(handle) {}
        TemporaryObject(const TemporaryObject&) = delete;
        TemporaryObject& operator=(const TemporaryObject&) = delete;
        ~TemporaryObject();
        CK_OBJECT_HANDLE get() const { return handle; }

    private:
        CryptoDevice& device;
        CK_OBJECT_HANDLE handle;
    };

    // What a temporary public key made of a public-key info is for.
    enum class TemporaryKeyUse { verify, encrypt, wrap };

    static void setMechanism(CK_MECHANISM& mechanism, CK_MECHANISM_TYPE type) {
        mechanism = CK_MECHANISM{type, nullptr, 0};
    }
    // The caller's bytes as PKCS#11 takes them: never null, since tokens refuse a null pointer
    // even for no data.
    static CK_BYTE_PTR inBytes(const unsigned char* data);
    // Signatures and ciphertexts whose bytes are all zero are refused before the token sees them.
    static bool allZero(const unsigned char* bytes, CK_ULONG length);
    // The first row (a struct with a member oid) whose OID equals the text; *comparison is 0
    // then, and the last comparison's non-zero result otherwise.
    template <class Row, size_t n>
    static const Row* rowByOid(const Row (&rows)[n], const char* oidText, int* comparison) {
        *comparison = -1;
        for (const Row& row : rows) {
            if (!oidText)
                break;
            *comparison = std::strcmp(oidText, row.oid);
            if (*comparison == 0)
                return &row;
        }
        return nullptr;
    }

    // A library call on the session whose result goes to lastRv / is only returned (used where
    // files including CryptokiLibrary.h instantiate them).
    template <class Method, class... Args>
    CK_RV onSession(Method method, Args... args) {
        lastRv = onSessionQuietly(method, args...);
        return lastRv;
    }
    template <class Method, class... Args>
    CK_RV onSessionQuietly(Method method, Args... args) {
        if (!library)
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        return (library->*method)(session, args...);
    }

    // The output of a PKCS#11 call made twice: with a null array to learn the length, then into
    // an array of that length. The results go to lastRv; false on failure, and with
    // CKR_DEVICE_ERROR when the token's lengths do not hold together.
    template <class Call>
    bool twoCall(Call call, OwnedBytes& out) {
        CK_ULONG n = 0;
        if (call(nullptr, &n) != CKR_OK)
            return false;
        const CK_ULONG allocated = n;
        OwnedBytes bytes;
        bytes.adopt(allocated <= UINT32_MAX ? new (std::nothrow) unsigned char[allocated] : nullptr,
                    uint32_t(allocated));
        if (!bytes.present()) {
            lastRv = CKR_DEVICE_ERROR;
            return false;
        }
        if (call(bytes.get(), &n) != CKR_OK)
            return false;
        if (n > allocated) {
            lastRv = CKR_DEVICE_ERROR;
            return false;
        }
        out.adopt(bytes.release(), uint32_t(n));
        return true;
    }

    bool hasTables() const {
        return privateKeys != nullptr;
    }
    // lastRv := 0x101 and false when the tables do not exist.
    bool requireTables();
    void allocateTables();

    // Object tables.
    bool findObjects(CK_ATTRIBUTE_PTR query, CK_ULONG count, CK_OBJECT_HANDLE* handles,
                     CK_ULONG maxCount, CK_ULONG* found);
    bool readAttributes(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_PTR attributes, CK_ULONG count);
    // Private to this class, so that it cannot meet another class of the same name at link time.
    class AttributeValues;
    bool fitted(const AttributeValues& values);
    // The values of up to four attributes, read in two calls (their lengths, then the values);
    // false on any failure. An empty value is absent.
    bool readValues(CK_OBJECT_HANDLE handle, std::initializer_list<CK_ATTRIBUTE_TYPE> types,
                    OwnedBytes* values);
    bool readKeyEntries(CK_OBJECT_CLASS objectClass, KeyEntry* table);
    void readKeyDates();
    bool readCertificateEntries();
    bool readDataEntries();
    // The one object of the class with this CKA_ID, asked of the token; 0 when not exactly one.
    CK_OBJECT_HANDLE tokenHandleById(CK_OBJECT_CLASS objectClass, const unsigned char* id,
                                     unsigned idLength);
    // The first RSA entry of the table with exactly this CKA_ID / whose label begins the text;
    // null when none (lastRv is not touched).
    static const KeyEntry* rsaKeyById(const KeyEntry* table, const unsigned char* id,
                                      unsigned idLength);
    static const KeyEntry* rsaKeyByLabel(const KeyEntry* table, const char* text);
    // The entry, or lastRv := CKR_ARGUMENTS_BAD (or 0x101 without tables) and null.
    const KeyEntry* found(const KeyEntry* entry);
    // Refreshes the tables after a destroy; its result stays in lastRv when it failed.
    unsigned char finishDestroy(CK_RV destroyed);

    // Signatures.
    // The DER of the DigestInfo, made in the work buffer.
    OwnedBytes encodeDigestInfo(const DigestInfo* digestInfo);
    // C_Sign of the bytes after the caller's C_SignInit, as a new BitString.
    BitString* signBytes(const unsigned char* data, CK_ULONG length);
    BitString* signDigestInfo(const DigestInfo* digestInfo);
    OwnedBytes signatureBytes(const BitString* signature);
    bool signsDigestInfos() const;
    // The RSA key of the info (still owned by it); null when it holds none or one with a negative
    // component.
    static const RSAPublicKey* rsaKeyOf(const SubjectPublicKeyInfo* info);
    // The key's modulus and exponent big-endian, padded to whole 64-bit words.
    static void rsaComponents(const RSAPublicKey& key, OwnedBytes& modulus, OwnedBytes& exponent);
    // A session object of the RSA key of the public-key info, or 0 (lastRv set when the token
    // refused it).
    CK_OBJECT_HANDLE createTemporaryKey(const SubjectPublicKeyInfo* info, TemporaryKeyUse use);

    // RSA keys.
    // The X.509 KeyUsage bits of a key's capabilities, as CKA_ values.
    struct KeyCapabilities {
        explicit KeyCapabilities(const unsigned char* keyUsage);
        CK_BBOOL encipher;  // dataEncipherment
        CK_BBOOL sign;      // digitalSignature, nonRepudiation, keyCertSign, cRLSign
        CK_BBOOL wrap;      // keyEncipherment
    };
    SubjectPublicKeyInfo* readPublicKeyInfo(CK_OBJECT_HANDLE handle);
    unsigned char deletePublicKey(const KeyEntry* entry);
    unsigned char deletePrivateKey(const KeyEntry* entry);
    unsigned char selectPublicKey(const KeyEntry* entry);
    unsigned char selectPrivateKey(const KeyEntry* entry);
    unsigned char* cryptWithKey(bool encrypting, CK_MECHANISM* mechanism, const unsigned char* data,
                                CK_ULONG length, CK_ULONG* outLength, CK_OBJECT_HANDLE key);

    // Secret keys and passwords.
    const KeyEntry* secretKeyById(const unsigned char* id, unsigned length);
    const KeyEntry* secretKeyByLabel(const char* text);
    // The key type of a new secret key of the selected kind; false with lastRv noKind when no
    // secret-key kind is selected, or 0x101 when the id is taken.
    bool newSecretKeyType(const unsigned char* id, unsigned length, CK_RV noKind,
                          CK_KEY_TYPE* keyType);
    // A new secret key becomes the current one; the tables are refreshed.
    unsigned char adoptSecretKey(CK_OBJECT_HANDLE handle);
    // The secret key of that id, or lastRv 0x70 (no secret-key mechanism) / 0x101 and null.
    const KeyEntry* secretKeyToWrap(const unsigned char* id, unsigned length);
    unsigned char* wrapWith(const KeyEntry* key, CK_OBJECT_HANDLE wrappingKey);
    void releaseCipherIv();
    // Generates the password-based key of keyGenMechanism with the template; 0 on failure.
    CK_OBJECT_HANDLE generatePasswordKey(const unsigned char* password, unsigned passwordLength,
                                         CK_ATTRIBUTE_PTR attributes, CK_ULONG count);
    // Clears the password and the IV area of the parameter block.
    void forgetPassword();
    unsigned char* cryptWithPassword(bool encrypting, const unsigned char* data, CK_ULONG* length,
                                     const unsigned char* password, unsigned passwordLength);
    // The key of a PKCS#12 scheme derived from the password with the 10-attribute template, and the
    // cipher mechanism set to take the IV the token derived; 0 (nothing left selected) when the
    // scheme is none of the table's or the token refuses.
    CK_OBJECT_HANDLE pkcs12Key(const AlgorithmIdentifier* scheme, const unsigned char* password,
                               unsigned passwordLength);
    // The cipher mechanism takes the IV derived with the password key (inside the RC2 parameters
    // with the scheme's effective bits).
    void usePasswordIv();
    // The certificate entry of an X.509 certificate with this CKA_ID / whole label, or of any type
    // with this handle; null when none.
    const CertificateEntry* certificateEntryById(const unsigned char* id, unsigned idLength) const;
    const CertificateEntry* certificateEntryByLabel(const char* text) const;
    const CertificateEntry* certificateEntryByHandle(CK_OBJECT_HANDLE handle) const;
    // C_CreateObject, then the tables are refreshed (the creation's result stays in lastRv); the
    // new handle, or 0.
    CK_OBJECT_HANDLE createAndRefresh(CK_ATTRIBUTE_PTR attributes, CK_ULONG count);
    // The id a password unwrap gives its key (FF when none is given); false when the tables are
    // missing or an RSA private key already has it (lastRv 0x13).
    bool freshImportId(const unsigned char*& id, unsigned& idLength);
    DataEntry* dataEntryByObjectId(const unsigned char* objectId, unsigned length);
    DataEntry* dataEntryByHandle(CK_OBJECT_HANDLE handle);
    // The key of a PKCS#12 scheme wraps or unwraps; the password-key form of the private-key
    // transport.
    EncryptedPrivateKeyInfo* wrapWithPasswordKey(CK_OBJECT_HANDLE privateKey,
                                                 const AlgorithmIdentifier* scheme,
                                                 const unsigned char* password,
                                                 unsigned passwordLength);
    CK_OBJECT_HANDLE unwrapWithPasswordKey(const EncryptedPrivateKeyInfo* epki,
                                           const unsigned char* password, unsigned passwordLength,
                                           CK_ATTRIBUTE_PTR attributes, CK_ULONG count);
    unsigned char* cryptWithPkcs12Password(bool encrypting, const AlgorithmIdentifier* scheme,
                                           const unsigned char* password, unsigned passwordLength,
                                           const unsigned char* data, CK_ULONG* length);

    // The PBA key for the MAC; 0 on failure.
    CK_OBJECT_HANDLE generateMacKey(const unsigned char* password, unsigned passwordLength);

    // Console utilities and queries.
    // The slot at the index, or lastRv CKR_SLOT_ID_INVALID and false.
    bool slotAt(int64_t slotIndex, CK_SLOT_ID* slot);
    // A new copy of the structure the library's slot query fills; null on failure.
    template <class Info, class Method, class... Args>
    Info* slotQuery(unsigned slotIndex, Method method, Args... args);
    // The result of a call that cleans up after a failure is not kept: lastRv tells the failure.
    void refreshKeepingFailure();

    CK_OBJECT_HANDLE currentPrivateKey = 0;
    CK_OBJECT_HANDLE currentPublicKey = 0;
    CK_OBJECT_HANDLE currentSecretKey = 0;
    std::unique_ptr<Buffer> workBuffer;
    PasswordParameters passwordParameters{};
    OwnedBytes passwordSalt;
    unsigned char passwordIv[8] = {};
    CK_INFO libraryInfo{};
    unsigned char vendorType = vendorUnknown;
    unsigned char vendorOption = 0;
    bool threeKeyDes = true;
    bool signViaDigest = false;
    bool protectedAuthPath = false;
    bool readObjectIds = true;
    bool preloadObjects = true;
    std::unique_ptr<KeyEntry[]> privateKeys;
    std::unique_ptr<KeyEntry[]> publicKeys;
    std::unique_ptr<KeyEntry[]> secretKeys;
    std::unique_ptr<CertificateEntry[]> certificates;
    std::unique_ptr<DataEntry[]> dataObjects;
    CryptokiLibrary* library;
    CK_SESSION_HANDLE session = 0;
    CK_FLAGS sessionFlags = CKF_SERIAL_SESSION;
    std::unique_ptr<CK_SLOT_ID[]> slotList;
    CK_ULONG slotCount = 0;
    CK_RV lastRv = CKR_OK;
    CK_MECHANISM digestMechanism{};
    CK_MECHANISM cipherMechanism{};
    OwnedBytes cipherIv;  // the cipher mechanism's parameter when it is an IV
    CK_MECHANISM keyMechanism{};
    CK_MECHANISM signatureMechanism{};
    CK_MECHANISM keyGenMechanism{};
};
