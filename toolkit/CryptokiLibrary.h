// One PKCS#11 function list: the built-in software token's, or that of a library loaded by path.
// One method per PKCS#11 function, named after it without "C_" and with a lower-case first letter,
// taking its arguments unchanged and returning its CK_RV unchanged. Without a bound list every
// method answers CKR_CRYPTOKI_NOT_INITIALIZED (0x190) without calling anything.
//
// The owner of this object owns it; a CryptoDevice only borrows it. Nothing here calls
// C_Initialize on its own: the built-in token works without it, a loaded library needs
// initialize() from the owner.
#pragma once

#include <p11-kit/pkcs11.h>

class CryptokiLibrary {
public:
    // Bound to the built-in software token; unbound when the token refuses its list.
    CryptokiLibrary();
    // Bound to the library at path (dlopen with RTLD_LAZY | RTLD_LOCAL, never closed). A library
    // that cannot be loaded prints "\n<loader message>\n" on standard output; one without
    // "C_GetFunctionList", or refusing its list, leaves the object unbound.
    explicit CryptokiLibrary(const char* path);
    CryptokiLibrary(const CryptokiLibrary&) = delete;
    CryptokiLibrary& operator=(const CryptokiLibrary&) = delete;
    // C_Finalize(NULL) once when bound; a loaded library stays loaded.
    ~CryptokiLibrary();

    bool isBound() const { return functionList != nullptr; }

    // Texts of PKCS#11 values, as new arrays (delete[]). Result codes in Italian ("errore
    // sconosciuto" for a code without text); mechanism names mostly without "CKM_" ("Unknown
    // Mechanism"); key-type and certificate-type names ("Unknown type"); session states ("Unknown
    // State"); flag sets as the names of the flags set, ascending, each followed by one blank
    // (unknown bits add nothing, no flags give the empty text).
    static char* resultText(CK_RV rv);
    static char* mechanismName(CK_MECHANISM_TYPE type);
    static char* keyTypeName(CK_KEY_TYPE type);
    static char* certificateTypeName(CK_CERTIFICATE_TYPE type);
    static char* sessionStateText(const CK_SESSION_INFO* info);
    static char* slotFlagsText(const CK_SLOT_INFO* info);
    static char* tokenFlagsText(const CK_TOKEN_INFO* info);
    static char* mechanismFlagsText(const CK_MECHANISM_INFO* info);
    static char* sessionFlagsText(const CK_SESSION_INFO* info);

    // C_Initialize with no mutex callbacks, CKF_OS_LOCKING_OK and no reserved pointer.
    CK_RV initialize();
    CK_RV initialize(CK_VOID_PTR initArgs);
    CK_RV finalize(CK_VOID_PTR reserved);

    CK_RV getInfo(CK_INFO_PTR info);
    CK_RV getSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR slotList, CK_ULONG_PTR count);
    CK_RV getSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info);
    CK_RV getTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info);
    CK_RV getMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR mechanisms, CK_ULONG_PTR count);
    CK_RV getMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info);
    CK_RV initToken(CK_SLOT_ID slot, CK_UTF8CHAR_PTR pin, CK_ULONG pinLength,
                    CK_UTF8CHAR_PTR label);
    CK_RV initPIN(CK_SESSION_HANDLE session, CK_UTF8CHAR_PTR pin, CK_ULONG pinLength);
    CK_RV setPIN(CK_SESSION_HANDLE session, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLength,
                 CK_UTF8CHAR_PTR newPin, CK_ULONG newLength);
    CK_RV openSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR application, CK_NOTIFY notify,
                      CK_SESSION_HANDLE_PTR session);
    CK_RV closeSession(CK_SESSION_HANDLE session);
    CK_RV closeAllSessions(CK_SLOT_ID slot);
    CK_RV getSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO_PTR info);
    CK_RV getOperationState(CK_SESSION_HANDLE session, CK_BYTE_PTR state, CK_ULONG_PTR length);
    CK_RV setOperationState(CK_SESSION_HANDLE session, CK_BYTE_PTR state, CK_ULONG length,
                            CK_OBJECT_HANDLE encryptionKey, CK_OBJECT_HANDLE authenticationKey);
    CK_RV login(CK_SESSION_HANDLE session, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pin,
                CK_ULONG pinLength);
    CK_RV logout(CK_SESSION_HANDLE session);
    CK_RV createObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR attributes, CK_ULONG count,
                       CK_OBJECT_HANDLE_PTR object);
    CK_RV copyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                     CK_ATTRIBUTE_PTR attributes, CK_ULONG count, CK_OBJECT_HANDLE_PTR newObject);
    CK_RV destroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object);
    CK_RV getObjectSize(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ULONG_PTR size);
    CK_RV getAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                            CK_ATTRIBUTE_PTR attributes, CK_ULONG count);
    CK_RV setAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                            CK_ATTRIBUTE_PTR attributes, CK_ULONG count);
    CK_RV findObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR attributes, CK_ULONG count);
    CK_RV findObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR objects, CK_ULONG maxCount,
                      CK_ULONG_PTR count);
    CK_RV findObjectsFinal(CK_SESSION_HANDLE session);
    CK_RV encryptInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key);
    CK_RV encrypt(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length,
                  CK_BYTE_PTR encrypted, CK_ULONG_PTR encryptedLength);
    CK_RV encryptUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG length,
                        CK_BYTE_PTR encrypted, CK_ULONG_PTR encryptedLength);
    CK_RV encryptFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR last, CK_ULONG_PTR lastLength);
    CK_RV decryptInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key);
    CK_RV decrypt(CK_SESSION_HANDLE session, CK_BYTE_PTR encrypted, CK_ULONG encryptedLength,
                  CK_BYTE_PTR data, CK_ULONG_PTR length);
    CK_RV decryptUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR encrypted, CK_ULONG encryptedLength,
                        CK_BYTE_PTR part, CK_ULONG_PTR length);
    CK_RV decryptFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR last, CK_ULONG_PTR lastLength);
    CK_RV digestInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism);
    CK_RV digest(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR digest,
                 CK_ULONG_PTR digestLength);
    CK_RV digestUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG length);
    CK_RV digestKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key);
    CK_RV digestFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR digest, CK_ULONG_PTR digestLength);
    CK_RV signInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key);
    CK_RV sign(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR signature,
               CK_ULONG_PTR signatureLength);
    CK_RV signUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG length);
    CK_RV signFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR signature, CK_ULONG_PTR signatureLength);
    CK_RV signRecoverInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                          CK_OBJECT_HANDLE key);
    CK_RV signRecover(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length,
                      CK_BYTE_PTR signature, CK_ULONG_PTR signatureLength);
    CK_RV verifyInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key);
    CK_RV verify(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length,
                 CK_BYTE_PTR signature, CK_ULONG signatureLength);
    CK_RV verifyUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG length);
    CK_RV verifyFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR signature, CK_ULONG signatureLength);
    CK_RV verifyRecoverInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                            CK_OBJECT_HANDLE key);
    CK_RV verifyRecover(CK_SESSION_HANDLE session, CK_BYTE_PTR signature, CK_ULONG signatureLength,
                        CK_BYTE_PTR data, CK_ULONG_PTR length);
    CK_RV digestEncryptUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG length,
                              CK_BYTE_PTR encrypted, CK_ULONG_PTR encryptedLength);
    CK_RV decryptDigestUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR encrypted,
                              CK_ULONG encryptedLength, CK_BYTE_PTR part, CK_ULONG_PTR length);
    CK_RV signEncryptUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG length,
                            CK_BYTE_PTR encrypted, CK_ULONG_PTR encryptedLength);
    CK_RV decryptVerifyUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR encrypted,
                              CK_ULONG encryptedLength, CK_BYTE_PTR part, CK_ULONG_PTR length);
    CK_RV generateKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                      CK_ATTRIBUTE_PTR attributes, CK_ULONG count, CK_OBJECT_HANDLE_PTR key);
    CK_RV generateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                          CK_ATTRIBUTE_PTR publicAttributes, CK_ULONG publicCount,
                          CK_ATTRIBUTE_PTR privateAttributes, CK_ULONG privateCount,
                          CK_OBJECT_HANDLE_PTR publicKey, CK_OBJECT_HANDLE_PTR privateKey);
    CK_RV wrapKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                  CK_OBJECT_HANDLE wrappingKey, CK_OBJECT_HANDLE key, CK_BYTE_PTR wrapped,
                  CK_ULONG_PTR wrappedLength);
    CK_RV unwrapKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                    CK_OBJECT_HANDLE unwrappingKey, CK_BYTE_PTR wrapped, CK_ULONG wrappedLength,
                    CK_ATTRIBUTE_PTR attributes, CK_ULONG count, CK_OBJECT_HANDLE_PTR key);
    CK_RV deriveKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE baseKey,
                    CK_ATTRIBUTE_PTR attributes, CK_ULONG count, CK_OBJECT_HANDLE_PTR key);
    CK_RV seedRandom(CK_SESSION_HANDLE session, CK_BYTE_PTR seed, CK_ULONG length);
    CK_RV generateRandom(CK_SESSION_HANDLE session, CK_BYTE_PTR random, CK_ULONG length);
    CK_RV getFunctionStatus(CK_SESSION_HANDLE session);
    CK_RV cancelFunction(CK_SESSION_HANDLE session);
    CK_RV waitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot, CK_VOID_PTR reserved);

private:
    // The list's entry called with the arguments; 0x190 without a list, and
    // CKR_FUNCTION_NOT_SUPPORTED for an entry the library left empty.
    template <auto entry, class... Args>
    CK_RV call(Args... args);

    CK_FUNCTION_LIST_PTR functionList = nullptr;
    void* libraryHandle = nullptr;
};
