#pragma once
// The built-in software PKCS#11 token. Slot 0 holds a token kept in memory whose user counts as
// logged in from the start; with PKCS11SLOT set, slots 1 to 4 are disk tokens at the paths built
// from it. At most 4 sessions (handles 1 to 4) and 39 objects (handles 1 to 39) exist at once.
//
// One method per PKCS#11 function, named after it without "C_" and with a lower-case first
// letter, taking its arguments unchanged. The class itself takes no lock: its entry points
// (softtoken_entry.h) serialise every call.
//
// Every object belongs to the slot of the session that made it and is seen only from sessions of
// that slot. Each session runs one operation at a time, started by an Init function; a function
// of another kind of operation refuses it with CKR_MECHANISM_INVALID, and a key destroyed or
// replaced after the Init is refused with CKR_KEY_HANDLE_INVALID.

#include "CipherMac.h"
#include "DES.h"
#include "DiskTokenFormat.h"
#include "HMAC.h"
#include "MD5.h"
#include "PKCS11Object.h"
#include "RC2.h"
#include "RIPEMD160.h"
#include "SHA1.h"
#include "SHA256.h"
#include "SHA384.h"
#include "SHA512.h"
#include "SecretBytes.h"
#include "SystemRandomGenerator.h"
#include "taRSA.h"

#include <p11-kit/pkcs11.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class Key;

namespace nexa {

namespace impl {
struct RsaKeyMaterial;
}

constexpr CK_ULONG nobodyLoggedIn = 0xFFFFFFFF;

// Each disk slot keeps its own record, directory and master key, so that disk tokens can be used
// in turn without one reaching into another's file.
struct SoftTokenSlot {
    bool recordLoaded = false;
    bool objectsLoaded = false;
    // CKU_SO (0), CKU_USER (1) or nobodyLoggedIn.
    CK_ULONG loginState = nobodyLoggedIn;
    std::string path;
    // The record as last read or written, with the failure counters and the flags that the
    // token information shows.
    TokenRecord record;
    // The file's directory as last read, entry 0 unused.
    std::vector<TokenDirectoryEntry> directory;
    // The 24 bytes of the master key while the user is logged in.
    std::optional<SecretBytes> masterKey;
};

struct SoftTokenMechanism {
    CK_MECHANISM_TYPE type;
    CK_ULONG ulMinKeySize;
    CK_ULONG ulMaxKeySize;
    CK_FLAGS flags;
};

// The kind of operation an Init started.
enum class OperationKind : uint8_t {
    None,
    Digest,
    Encrypt,
    Decrypt,
    Sign,
    SignRecover,
    Verify,
    VerifyRecover
};

// One attribute of a search template, with its own copy of the value.
struct TemplateAttribute {
    CK_ATTRIBUTE_TYPE type;
    SecretBytes value;
};

struct SoftTokenSession {
    CK_SLOT_ID slotID = 0;
    CK_STATE state = 0;
    // Non-zero exactly while the session is open.
    CK_FLAGS flags = 0;
    CK_ULONG deviceError = 0;

    std::vector<TemplateAttribute> findTemplate;
    CK_ULONG findCursor = 0;

    // The active operation: its kind, mechanism and key (handle and the identity of the object
    // that held it at Init).
    OperationKind kind = OperationKind::None;
    CK_MECHANISM_TYPE mechanism = 0;
    CK_OBJECT_HANDLE keyHandle = 0;
    uint64_t keySerial = 0;

    // Results kept between a length query and their delivery, one per kind.
    std::optional<SecretBytes> digestResult;
    std::optional<SecretBytes> encryptResult;
    std::optional<SecretBytes> decryptResult;
    std::optional<SecretBytes> signResult;
    std::optional<SecretBytes> recoverResult;
};

struct SoftTokenObjectEntry {
    CK_SESSION_HANDLE owner = 0;
    std::unique_ptr<PKCS11Object> object;
    bool isPrivate = false;
    bool modifiable = false;
    // Entry of the disk-token directory; 0 for a session object.
    uint16_t directoryIndex = 0;
    // A private token object's block as stored, encrypted under the master key: the object is
    // empty but while the user is logged in.
    std::vector<unsigned char> encryptedImage;
    CK_SLOT_ID slotID = 0;
    // Unique for the life of the token: tells an object from a later one under the same handle.
    uint64_t serial = 0;
};

// The algorithm objects of one session, made with the token and never replaced.
struct SoftTokenAlgorithms {
    explicit SoftTokenAlgorithms(RandomGenerator* random) : rsa(random) {}

    taRSA rsa;
    DES des;
    RC2 rc2;
    SHA1 sha1;
    SHA256 sha256;
    SHA384 sha384;
    SHA512 sha512;
    RIPEMD160 ripemd160;
    MD5 md5;
    HMAC hmac;
    CipherMac cipherMac;
};

// What the active operation of a session works with.
struct SoftTokenOperation {
    MessageDigest* digest = nullptr;
    HMAC* hmac = nullptr;
    CipherMac* cipherMac = nullptr;
    // The DES mode of a cipher operation: in the chaining modes each part continues from the last.
    uint8_t cipherMode = 0;
};

class SoftToken {
public:
    static constexpr CK_ULONG sessionEntries = 5;
    static constexpr CK_ULONG objectEntries = 40;
    static constexpr CK_ULONG mechanismCount = 40;

    // Slot 0 and one disk slot per path.
    explicit SoftToken(const std::vector<std::string>& diskPaths);
    ~SoftToken();
    SoftToken(const SoftToken&) = delete;
    SoftToken& operator=(const SoftToken&) = delete;

    static const SoftTokenMechanism mechanisms[mechanismCount];

    // Library.
    CK_RV initialize(CK_VOID_PTR pInitArgs);
    CK_RV finalize(CK_VOID_PTR pReserved);
    CK_RV getInfo(CK_INFO_PTR pInfo);
    CK_RV getFunctionStatus(CK_SESSION_HANDLE hSession);
    CK_RV cancelFunction(CK_SESSION_HANDLE hSession);
    CK_RV waitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved);
    CK_RV digestEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                              CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen);
    CK_RV decryptDigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                              CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,
                              CK_ULONG_PTR pulPartLen);
    CK_RV signEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                            CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen);
    CK_RV decryptVerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                              CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,
                              CK_ULONG_PTR pulPartLen);

    // Slots, tokens and sessions.
    CK_RV getSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount);
    CK_RV getSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo);
    CK_RV getTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo);
    CK_RV getMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                           CK_ULONG_PTR pulCount);
    CK_RV getMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo);
    CK_RV openSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,
                      CK_SESSION_HANDLE_PTR phSession);
    CK_RV closeSession(CK_SESSION_HANDLE hSession);
    CK_RV closeAllSessions(CK_SLOT_ID slotID);
    CK_RV getSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo);
    CK_RV getOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                            CK_ULONG_PTR pulOperationStateLen);
    CK_RV setOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                            CK_ULONG ulOperationStateLen, CK_OBJECT_HANDLE hEncryptionKey,
                            CK_OBJECT_HANDLE hAuthenticationKey);

    // Token initialisation, PINs and login.
    CK_RV initToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen,
                    CK_UTF8CHAR_PTR pLabel);
    CK_RV initPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen);
    CK_RV setPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
                 CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen);
    CK_RV login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
                CK_ULONG ulPinLen);
    CK_RV logout(CK_SESSION_HANDLE hSession);

    // Objects.
    CK_RV createObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                       CK_OBJECT_HANDLE_PTR phObject);
    CK_RV copyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                     CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                     CK_OBJECT_HANDLE_PTR phNewObject);
    CK_RV destroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject);
    CK_RV getObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize);
    CK_RV getAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                            CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount);
    CK_RV setAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                            CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount);
    CK_RV findObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount);
    CK_RV findObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                      CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount);
    CK_RV findObjectsFinal(CK_SESSION_HANDLE hSession);
    // Puts an object the token made itself (a generated, unwrapped or derived key) into a free
    // entry under the session's creation rules, by its CKA_TOKEN and CKA_PRIVATE.
    CK_RV adoptObject(CK_SESSION_HANDLE hSession, std::unique_ptr<PKCS11Storage> object,
                      CK_OBJECT_HANDLE_PTR phObject);

    // Digests, ciphers and random numbers.
    CK_RV encryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                      CK_OBJECT_HANDLE hKey);
    CK_RV encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                  CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen);
    CK_RV encryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                        CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen);
    CK_RV encryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,
                       CK_ULONG_PTR pulLastEncryptedPartLen);
    CK_RV decryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                      CK_OBJECT_HANDLE hKey);
    CK_RV decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData,
                  CK_ULONG ulEncryptedDataLen, CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen);
    CK_RV decryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                        CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen);
    CK_RV decryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart,
                       CK_ULONG_PTR pulLastPartLen);
    CK_RV digestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism);
    CK_RV digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                 CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen);
    CK_RV digestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen);
    CK_RV digestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey);
    CK_RV digestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen);
    CK_RV seedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen);
    CK_RV generateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData, CK_ULONG ulRandomLen);

    // Signatures, MACs and verification.
    CK_RV signInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey);
    CK_RV sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
               CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen);
    CK_RV signUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen);
    CK_RV signFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                    CK_ULONG_PTR pulSignatureLen);
    CK_RV signRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                          CK_OBJECT_HANDLE hKey);
    CK_RV signRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                      CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen);
    CK_RV verifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                     CK_OBJECT_HANDLE hKey);
    CK_RV verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                 CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen);
    CK_RV verifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen);
    CK_RV verifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen);
    CK_RV verifyRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                            CK_OBJECT_HANDLE hKey);
    CK_RV verifyRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen,
                        CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen);

    // Key generation, wrapping and derivation.
    CK_RV generateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                      CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey);
    CK_RV generateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                          CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                          CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,
                          CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey);
    CK_RV wrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                  CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey,
                  CK_ULONG_PTR pulWrappedKeyLen);
    CK_RV unwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                    CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey,
                    CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount,
                    CK_OBJECT_HANDLE_PTR phKey);
    CK_RV deriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                    CK_OBJECT_HANDLE hBaseKey, CK_ATTRIBUTE_PTR pTemplate,
                    CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey);

private:
    // Tests reach the slot table through this.
    friend struct SoftTokenTestAccess;

    // The session check: CKR_SESSION_HANDLE_INVALID above 4, CKR_SESSION_CLOSED when not open.
    CK_RV checkSession(CK_SESSION_HANDLE hSession) const;
    // The session check, then CKR_FUNCTION_NOT_SUPPORTED on slot 0, which has no PINs.
    CK_RV checkPinSession(CK_SESSION_HANDLE hSession) const;
    bool isUserSession(const SoftTokenSession& session) const;
    // The creation rule (and change rule) for an object's private and token flags.
    CK_RV creationRule(const SoftTokenSession& session, bool isPrivate, bool isToken) const;
    // The object entry of a handle as the session sees it: null outside 1 to 39, for a free
    // entry and for an object of another slot.
    SoftTokenObjectEntry* entryOf(const SoftTokenSession& session, CK_OBJECT_HANDLE hObject);
    // The first free entry from 1; 0 when none.
    CK_ULONG freeEntry() const;
    // Puts a new object into the free entry e and stores it on the disk token when asked.
    CK_RV place(CK_SESSION_HANDLE hSession, CK_ULONG e, std::unique_ptr<PKCS11Object> object,
                bool isToken, bool isPrivate, bool modifiable, CK_ULONG directoryType,
                CK_OBJECT_HANDLE_PTR phObject);
    void clearEntry(CK_ULONG e);
    void emptySession(CK_SESSION_HANDLE hSession);
    // Destroys the session objects a session owns.
    void destroySessionObjects(CK_SESSION_HANDLE hSession);

    // The common start of the Init functions with a key: session check, mechanism pointer, key
    // handle, private-object rule and the key's permission flag.
    CK_RV checkKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey,
                   CK_ATTRIBUTE_TYPE permission, SoftTokenObjectEntry*& entry);
    void startOperation(CK_SESSION_HANDLE hSession, OperationKind kind, CK_MECHANISM_TYPE mechanism,
                        CK_OBJECT_HANDLE hKey);
    void endOperation(CK_SESSION_HANDLE hSession);
    // The active operation's state for a function of that kind: CKR_OPERATION_NOT_INITIALIZED
    // without one, CKR_MECHANISM_INVALID for one of another kind.
    CK_RV activeOperation(CK_SESSION_HANDLE hSession, OperationKind kind) const;
    // The start of every function of a running operation: the session check, CKR_ARGUMENTS_BAD
    // when the caller's arguments are bad, then activeOperation.
    CK_RV enterOperation(CK_SESSION_HANDLE hSession, bool argumentsBad, OperationKind kind) const;
    // The object the operation's key handle held at Init; CKR_KEY_HANDLE_INVALID when destroyed
    // or replaced.
    CK_RV operationKey(CK_SESSION_HANDLE hSession, PKCS11Object*& key);
    // Hands a kept result to the caller: its length when pOut is null, CKR_BUFFER_TOO_SMALL with
    // the length when it does not fit, else the bytes; a delivered result is dropped, and with
    // `ends` the operation ends.
    CK_RV deliver(CK_SESSION_HANDLE hSession, std::optional<SecretBytes>& kept, CK_BYTE_PTR pOut,
                  CK_ULONG_PTR pulOutLen, bool ends);
    // The last call of an operation (enterOperation first): the session's `result` kept from a
    // length query, else computed now (an error of the computation returned as it is, no result
    // at all as `noResult`), then delivered and the operation ended.
    CK_RV deliverComputed(CK_SESSION_HANDLE hSession, bool argumentsBad, OperationKind kind,
                          std::optional<SecretBytes> SoftTokenSession::*result,
                          const std::function<CK_RV(std::optional<SecretBytes>&)>& compute,
                          CK_RV noResult, CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen);
    // Sets up the session's des or rc2 for a cipher mechanism.
    CK_RV initCipher(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                     const PKCS11Object& key);
    CK_RV cipherInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey,
                     bool encrypting);
    CK_RV cipherUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pIn, CK_ULONG ulInLen,
                       CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen, bool encrypting);
    CK_RV cipherFinal(CK_SESSION_HANDLE hSession, CK_ULONG_PTR pulOutLen, bool encrypting);
    CK_RV computeEncrypt(CK_SESSION_HANDLE hSession, const unsigned char* data, CK_ULONG length,
                         std::optional<SecretBytes>& out);
    CK_RV computeDecrypt(CK_SESSION_HANDLE hSession, const unsigned char* data, CK_ULONG length,
                         std::optional<SecretBytes>& out);
    CK_RV signatureInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                        CK_OBJECT_HANDLE hKey, OperationKind kind);
    CK_RV recoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                      CK_OBJECT_HANDLE hKey, OperationKind kind);
    CK_RV signatureKey(CK_SESSION_HANDLE hSession, bool final,
                       std::optional<impl::RsaKeyMaterial>& rsa);
    CK_RV computeSignature(CK_SESSION_HANDLE hSession, const unsigned char* data, CK_ULONG length,
                           bool final, std::optional<SecretBytes>& out);
    CK_RV checkSignature(CK_SESSION_HANDLE hSession, const unsigned char* data, CK_ULONG length,
                         const unsigned char* signature, CK_ULONG signatureLength, bool final);
    CK_RV streamUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                       OperationKind kind);

    // Disk-token file routines. Every one opens the slot's file and closes it again; a file that
    // cannot be opened is CKR_TOKEN_NOT_PRESENT, a short read or write CKR_DEVICE_ERROR.
    CK_RV readTokenRecord(CK_SLOT_ID slotID);
    // Writes a changed record; only once it is in the file does the slot take it.
    CK_RV writeTokenRecord(CK_SLOT_ID slotID, const TokenRecord& record);
    void takeRecord(CK_SLOT_ID slotID, const TokenRecord& record);
    // Writes the header block of a new token, cutting the file to it.
    CK_RV createTokenFile(CK_SLOT_ID slotID, const TokenRecord& record);
    // Puts the slot's stored objects into free entries of the object table; all or none.
    CK_RV loadTokenObjects(CK_SESSION_HANDLE hSession);
    CK_RV reloadDirectory(CK_SLOT_ID slotID);
    CK_RV storeTokenObject(CK_OBJECT_HANDLE hObject, CK_SESSION_HANDLE hSession,
                           CK_OBJECT_CLASS objectClass, CK_ULONG type, bool isPrivate,
                           bool modifiable);
    // Applies a template to a stored object: the changed object is written first and replaces
    // the one in the table only once it is stored. The template's own answer, or the write's.
    CK_RV rewriteTokenObject(CK_OBJECT_HANDLE hObject, const CK_ATTRIBUTE* pTemplate,
                             CK_ULONG ulCount);
    // Writes the block of directory entry i (the data, then zeros) and the entry.
    CK_RV writeTokenObject(CK_SLOT_ID slotID, uint16_t i, const TokenDirectoryEntry& entry,
                           const SecretBytes& data);
    CK_RV eraseTokenObject(CK_SESSION_HANDLE hSession, uint16_t directoryIndex);
    // The stored bytes of a record: the record itself, or encrypted under the slot's master key.
    // Null for a private record without a master key.
    std::optional<SecretBytes> sealRecord(CK_SLOT_ID slotID, SecretBytes record,
                                          bool isPrivate) const;
    // Fills a private token object from its image under the slot's master key; it stays empty
    // when the image does not read back.
    void openPrivateObject(CK_ULONG e);
    // Drops the slot's token objects from the table.
    void dropTokenObjects(CK_SLOT_ID slotID);
    // Ends the login of a disk slot: nobody is logged in, the master key is wiped and the private
    // token objects are empty again.
    void endLogin(CK_SLOT_ID slotID);
    // Failure counting for a wrong PIN of that user type: the record write's result, else
    // CKR_PIN_LOCKED when the count reached 3 and `lockedAnswer`, else CKR_PIN_INCORRECT.
    CK_RV countFailure(CK_SLOT_ID slotID, CK_USER_TYPE userType, bool lockedAnswer);

    CK_ULONG slotCount;
    CK_INFO info{};
    std::vector<CK_SLOT_INFO> slotInfos;
    std::vector<CK_TOKEN_INFO> tokenInfos;
    SystemRandomGenerator random;
    std::vector<SoftTokenSlot> slots;
    std::array<SoftTokenSession, sessionEntries> sessions;
    std::array<SoftTokenObjectEntry, objectEntries> objects;
    std::array<SoftTokenOperation, sessionEntries> operations;
    std::array<std::unique_ptr<SoftTokenAlgorithms>, sessionEntries> algorithms;
    uint64_t nextSerial = 1;
};

}  // namespace nexa
