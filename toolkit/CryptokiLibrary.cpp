#include "CryptokiLibrary.h"

#include <dlfcn.h>

#include <cstdio>

// The built-in software token's entry; programs that use the toolkit's PKCS#11 binding link the
// softtoken library beside the toolkit.
extern "C" CK_RV softtoken_getFunctionList(CK_FUNCTION_LIST_PTR_PTR list);

CryptokiLibrary::CryptokiLibrary() {
    if (softtoken_getFunctionList(&functionList) != CKR_OK)
        functionList = nullptr;
}

CryptokiLibrary::CryptokiLibrary(const char* path) {
    libraryHandle = dlopen(path, RTLD_LAZY | RTLD_LOCAL);
    if (!libraryHandle) {
        const char* message = dlerror();
        std::printf("\n%s\n", message ? message : "");
        std::fflush(stdout);
        return;
    }
    auto getFunctionList =
        reinterpret_cast<CK_C_GetFunctionList>(dlsym(libraryHandle, "C_GetFunctionList"));
    if (!getFunctionList || getFunctionList(&functionList) != CKR_OK)
        functionList = nullptr;
}

CryptokiLibrary::~CryptokiLibrary() {
    if (functionList)
        finalize(nullptr);
}

template <auto entry, class... Args>
CK_RV CryptokiLibrary::call(Args... args) {
    if (!functionList)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    auto function = functionList->*entry;
    if (!function)
        return CKR_FUNCTION_NOT_SUPPORTED;
    return function(args...);
}

CK_RV CryptokiLibrary::initialize() {
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    return initialize(&args);
}

CK_RV CryptokiLibrary::initialize(CK_VOID_PTR initArgs) {
    return call<&CK_FUNCTION_LIST::C_Initialize>(initArgs);
}

CK_RV CryptokiLibrary::finalize(CK_VOID_PTR reserved) {
    return call<&CK_FUNCTION_LIST::C_Finalize>(reserved);
}

CK_RV CryptokiLibrary::getInfo(CK_INFO_PTR info) {
    return call<&CK_FUNCTION_LIST::C_GetInfo>(info);
}

CK_RV CryptokiLibrary::getSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR slotList,
                                   CK_ULONG_PTR count) {
    return call<&CK_FUNCTION_LIST::C_GetSlotList>(tokenPresent, slotList, count);
}

CK_RV CryptokiLibrary::getSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
    return call<&CK_FUNCTION_LIST::C_GetSlotInfo>(slot, info);
}

CK_RV CryptokiLibrary::getTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
    return call<&CK_FUNCTION_LIST::C_GetTokenInfo>(slot, info);
}

CK_RV CryptokiLibrary::getMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR mechanisms,
                                        CK_ULONG_PTR count) {
    return call<&CK_FUNCTION_LIST::C_GetMechanismList>(slot, mechanisms, count);
}

CK_RV CryptokiLibrary::getMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type,
                                        CK_MECHANISM_INFO_PTR info) {
    return call<&CK_FUNCTION_LIST::C_GetMechanismInfo>(slot, type, info);
}

CK_RV CryptokiLibrary::initToken(CK_SLOT_ID slot, CK_UTF8CHAR_PTR pin, CK_ULONG pinLength,
                                 CK_UTF8CHAR_PTR label) {
    return call<&CK_FUNCTION_LIST::C_InitToken>(slot, pin, pinLength, label);
}

CK_RV CryptokiLibrary::initPIN(CK_SESSION_HANDLE session, CK_UTF8CHAR_PTR pin, CK_ULONG pinLength) {
    return call<&CK_FUNCTION_LIST::C_InitPIN>(session, pin, pinLength);
}

CK_RV CryptokiLibrary::setPIN(CK_SESSION_HANDLE session, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLength,
                              CK_UTF8CHAR_PTR newPin, CK_ULONG newLength) {
    return call<&CK_FUNCTION_LIST::C_SetPIN>(session, oldPin, oldLength, newPin, newLength);
}

CK_RV CryptokiLibrary::openSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR application,
                                   CK_NOTIFY notify, CK_SESSION_HANDLE_PTR session) {
    return call<&CK_FUNCTION_LIST::C_OpenSession>(slot, flags, application, notify, session);
}

CK_RV CryptokiLibrary::closeSession(CK_SESSION_HANDLE session) {
    return call<&CK_FUNCTION_LIST::C_CloseSession>(session);
}

CK_RV CryptokiLibrary::closeAllSessions(CK_SLOT_ID slot) {
    return call<&CK_FUNCTION_LIST::C_CloseAllSessions>(slot);
}

CK_RV CryptokiLibrary::getSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO_PTR info) {
    return call<&CK_FUNCTION_LIST::C_GetSessionInfo>(session, info);
}

CK_RV CryptokiLibrary::getOperationState(CK_SESSION_HANDLE session, CK_BYTE_PTR state,
                                         CK_ULONG_PTR length) {
    return call<&CK_FUNCTION_LIST::C_GetOperationState>(session, state, length);
}

CK_RV CryptokiLibrary::setOperationState(CK_SESSION_HANDLE session, CK_BYTE_PTR state,
                                         CK_ULONG length, CK_OBJECT_HANDLE encryptionKey,
                                         CK_OBJECT_HANDLE authenticationKey) {
    return call<&CK_FUNCTION_LIST::C_SetOperationState>(session, state, length, encryptionKey,
                                                        authenticationKey);
}

CK_RV CryptokiLibrary::login(CK_SESSION_HANDLE session, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pin,
                             CK_ULONG pinLength) {
    return call<&CK_FUNCTION_LIST::C_Login>(session, userType, pin, pinLength);
}

CK_RV CryptokiLibrary::logout(CK_SESSION_HANDLE session) {
    return call<&CK_FUNCTION_LIST::C_Logout>(session);
}

CK_RV CryptokiLibrary::createObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR attributes,
                                    CK_ULONG count, CK_OBJECT_HANDLE_PTR object) {
    return call<&CK_FUNCTION_LIST::C_CreateObject>(session, attributes, count, object);
}

CK_RV CryptokiLibrary::copyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                  CK_ATTRIBUTE_PTR attributes, CK_ULONG count,
                                  CK_OBJECT_HANDLE_PTR newObject) {
    return call<&CK_FUNCTION_LIST::C_CopyObject>(session, object, attributes, count, newObject);
}

CK_RV CryptokiLibrary::destroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
    return call<&CK_FUNCTION_LIST::C_DestroyObject>(session, object);
}

CK_RV CryptokiLibrary::getObjectSize(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                     CK_ULONG_PTR size) {
    return call<&CK_FUNCTION_LIST::C_GetObjectSize>(session, object, size);
}

CK_RV CryptokiLibrary::getAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                         CK_ATTRIBUTE_PTR attributes, CK_ULONG count) {
    return call<&CK_FUNCTION_LIST::C_GetAttributeValue>(session, object, attributes, count);
}

CK_RV CryptokiLibrary::setAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                         CK_ATTRIBUTE_PTR attributes, CK_ULONG count) {
    return call<&CK_FUNCTION_LIST::C_SetAttributeValue>(session, object, attributes, count);
}

CK_RV CryptokiLibrary::findObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR attributes,
                                       CK_ULONG count) {
    return call<&CK_FUNCTION_LIST::C_FindObjectsInit>(session, attributes, count);
}

CK_RV CryptokiLibrary::findObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR objects,
                                   CK_ULONG maxCount, CK_ULONG_PTR count) {
    return call<&CK_FUNCTION_LIST::C_FindObjects>(session, objects, maxCount, count);
}

CK_RV CryptokiLibrary::findObjectsFinal(CK_SESSION_HANDLE session) {
    return call<&CK_FUNCTION_LIST::C_FindObjectsFinal>(session);
}

CK_RV CryptokiLibrary::encryptInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                                   CK_OBJECT_HANDLE key) {
    return call<&CK_FUNCTION_LIST::C_EncryptInit>(session, mechanism, key);
}

CK_RV CryptokiLibrary::encrypt(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length,
                               CK_BYTE_PTR encrypted, CK_ULONG_PTR encryptedLength) {
    return call<&CK_FUNCTION_LIST::C_Encrypt>(session, data, length, encrypted, encryptedLength);
}

CK_RV CryptokiLibrary::encryptUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG length,
                                     CK_BYTE_PTR encrypted, CK_ULONG_PTR encryptedLength) {
    return call<&CK_FUNCTION_LIST::C_EncryptUpdate>(session, part, length, encrypted,
                                                    encryptedLength);
}

CK_RV CryptokiLibrary::encryptFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR last,
                                    CK_ULONG_PTR lastLength) {
    return call<&CK_FUNCTION_LIST::C_EncryptFinal>(session, last, lastLength);
}

CK_RV CryptokiLibrary::decryptInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                                   CK_OBJECT_HANDLE key) {
    return call<&CK_FUNCTION_LIST::C_DecryptInit>(session, mechanism, key);
}

CK_RV CryptokiLibrary::decrypt(CK_SESSION_HANDLE session, CK_BYTE_PTR encrypted,
                               CK_ULONG encryptedLength, CK_BYTE_PTR data, CK_ULONG_PTR length) {
    return call<&CK_FUNCTION_LIST::C_Decrypt>(session, encrypted, encryptedLength, data, length);
}

CK_RV CryptokiLibrary::decryptUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR encrypted,
                                     CK_ULONG encryptedLength, CK_BYTE_PTR part,
                                     CK_ULONG_PTR length) {
    return call<&CK_FUNCTION_LIST::C_DecryptUpdate>(session, encrypted, encryptedLength, part,
                                                    length);
}

CK_RV CryptokiLibrary::decryptFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR last,
                                    CK_ULONG_PTR lastLength) {
    return call<&CK_FUNCTION_LIST::C_DecryptFinal>(session, last, lastLength);
}

CK_RV CryptokiLibrary::digestInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism) {
    return call<&CK_FUNCTION_LIST::C_DigestInit>(session, mechanism);
}

CK_RV CryptokiLibrary::digest(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length,
                              CK_BYTE_PTR digest, CK_ULONG_PTR digestLength) {
    return call<&CK_FUNCTION_LIST::C_Digest>(session, data, length, digest, digestLength);
}

CK_RV CryptokiLibrary::digestUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG length) {
    return call<&CK_FUNCTION_LIST::C_DigestUpdate>(session, part, length);
}

CK_RV CryptokiLibrary::digestKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key) {
    return call<&CK_FUNCTION_LIST::C_DigestKey>(session, key);
}

CK_RV CryptokiLibrary::digestFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR digest,
                                   CK_ULONG_PTR digestLength) {
    return call<&CK_FUNCTION_LIST::C_DigestFinal>(session, digest, digestLength);
}

CK_RV CryptokiLibrary::signInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                                CK_OBJECT_HANDLE key) {
    return call<&CK_FUNCTION_LIST::C_SignInit>(session, mechanism, key);
}

CK_RV CryptokiLibrary::sign(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length,
                            CK_BYTE_PTR signature, CK_ULONG_PTR signatureLength) {
    return call<&CK_FUNCTION_LIST::C_Sign>(session, data, length, signature, signatureLength);
}

CK_RV CryptokiLibrary::signUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG length) {
    return call<&CK_FUNCTION_LIST::C_SignUpdate>(session, part, length);
}

CK_RV CryptokiLibrary::signFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR signature,
                                 CK_ULONG_PTR signatureLength) {
    return call<&CK_FUNCTION_LIST::C_SignFinal>(session, signature, signatureLength);
}

CK_RV CryptokiLibrary::signRecoverInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                                       CK_OBJECT_HANDLE key) {
    return call<&CK_FUNCTION_LIST::C_SignRecoverInit>(session, mechanism, key);
}

CK_RV CryptokiLibrary::signRecover(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length,
                                   CK_BYTE_PTR signature, CK_ULONG_PTR signatureLength) {
    return call<&CK_FUNCTION_LIST::C_SignRecover>(session, data, length, signature,
                                                  signatureLength);
}

CK_RV CryptokiLibrary::verifyInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                                  CK_OBJECT_HANDLE key) {
    return call<&CK_FUNCTION_LIST::C_VerifyInit>(session, mechanism, key);
}

CK_RV CryptokiLibrary::verify(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length,
                              CK_BYTE_PTR signature, CK_ULONG signatureLength) {
    return call<&CK_FUNCTION_LIST::C_Verify>(session, data, length, signature, signatureLength);
}

CK_RV CryptokiLibrary::verifyUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG length) {
    return call<&CK_FUNCTION_LIST::C_VerifyUpdate>(session, part, length);
}

CK_RV CryptokiLibrary::verifyFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR signature,
                                   CK_ULONG signatureLength) {
    return call<&CK_FUNCTION_LIST::C_VerifyFinal>(session, signature, signatureLength);
}

CK_RV CryptokiLibrary::verifyRecoverInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                                         CK_OBJECT_HANDLE key) {
    return call<&CK_FUNCTION_LIST::C_VerifyRecoverInit>(session, mechanism, key);
}

CK_RV CryptokiLibrary::verifyRecover(CK_SESSION_HANDLE session, CK_BYTE_PTR signature,
                                     CK_ULONG signatureLength, CK_BYTE_PTR data,
                                     CK_ULONG_PTR length) {
    return call<&CK_FUNCTION_LIST::C_VerifyRecover>(session, signature, signatureLength, data,
                                                    length);
}

CK_RV CryptokiLibrary::digestEncryptUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part,
                                           CK_ULONG length, CK_BYTE_PTR encrypted,
                                           CK_ULONG_PTR encryptedLength) {
    return call<&CK_FUNCTION_LIST::C_DigestEncryptUpdate>(session, part, length, encrypted,
                                                          encryptedLength);
}

CK_RV CryptokiLibrary::decryptDigestUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR encrypted,
                                           CK_ULONG encryptedLength, CK_BYTE_PTR part,
                                           CK_ULONG_PTR length) {
    return call<&CK_FUNCTION_LIST::C_DecryptDigestUpdate>(session, encrypted, encryptedLength, part,
                                                          length);
}

CK_RV CryptokiLibrary::signEncryptUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part,
                                         CK_ULONG length, CK_BYTE_PTR encrypted,
                                         CK_ULONG_PTR encryptedLength) {
    return call<&CK_FUNCTION_LIST::C_SignEncryptUpdate>(session, part, length, encrypted,
                                                        encryptedLength);
}

CK_RV CryptokiLibrary::decryptVerifyUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR encrypted,
                                           CK_ULONG encryptedLength, CK_BYTE_PTR part,
                                           CK_ULONG_PTR length) {
    return call<&CK_FUNCTION_LIST::C_DecryptVerifyUpdate>(session, encrypted, encryptedLength, part,
                                                          length);
}

CK_RV CryptokiLibrary::generateKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                                   CK_ATTRIBUTE_PTR attributes, CK_ULONG count,
                                   CK_OBJECT_HANDLE_PTR key) {
    return call<&CK_FUNCTION_LIST::C_GenerateKey>(session, mechanism, attributes, count, key);
}

CK_RV CryptokiLibrary::generateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                                       CK_ATTRIBUTE_PTR publicAttributes, CK_ULONG publicCount,
                                       CK_ATTRIBUTE_PTR privateAttributes, CK_ULONG privateCount,
                                       CK_OBJECT_HANDLE_PTR publicKey,
                                       CK_OBJECT_HANDLE_PTR privateKey) {
    return call<&CK_FUNCTION_LIST::C_GenerateKeyPair>(session, mechanism, publicAttributes,
                                                      publicCount, privateAttributes, privateCount,
                                                      publicKey, privateKey);
}

CK_RV CryptokiLibrary::wrapKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                               CK_OBJECT_HANDLE wrappingKey, CK_OBJECT_HANDLE key,
                               CK_BYTE_PTR wrapped, CK_ULONG_PTR wrappedLength) {
    return call<&CK_FUNCTION_LIST::C_WrapKey>(session, mechanism, wrappingKey, key, wrapped,
                                              wrappedLength);
}

CK_RV CryptokiLibrary::unwrapKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                                 CK_OBJECT_HANDLE unwrappingKey, CK_BYTE_PTR wrapped,
                                 CK_ULONG wrappedLength, CK_ATTRIBUTE_PTR attributes,
                                 CK_ULONG count, CK_OBJECT_HANDLE_PTR key) {
    return call<&CK_FUNCTION_LIST::C_UnwrapKey>(session, mechanism, unwrappingKey, wrapped,
                                                wrappedLength, attributes, count, key);
}

CK_RV CryptokiLibrary::deriveKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                                 CK_OBJECT_HANDLE baseKey, CK_ATTRIBUTE_PTR attributes,
                                 CK_ULONG count, CK_OBJECT_HANDLE_PTR key) {
    return call<&CK_FUNCTION_LIST::C_DeriveKey>(session, mechanism, baseKey, attributes, count,
                                                key);
}

CK_RV CryptokiLibrary::seedRandom(CK_SESSION_HANDLE session, CK_BYTE_PTR seed, CK_ULONG length) {
    return call<&CK_FUNCTION_LIST::C_SeedRandom>(session, seed, length);
}

CK_RV CryptokiLibrary::generateRandom(CK_SESSION_HANDLE session, CK_BYTE_PTR random,
                                      CK_ULONG length) {
    return call<&CK_FUNCTION_LIST::C_GenerateRandom>(session, random, length);
}

CK_RV CryptokiLibrary::getFunctionStatus(CK_SESSION_HANDLE session) {
    return call<&CK_FUNCTION_LIST::C_GetFunctionStatus>(session);
}

CK_RV CryptokiLibrary::cancelFunction(CK_SESSION_HANDLE session) {
    return call<&CK_FUNCTION_LIST::C_CancelFunction>(session);
}

CK_RV CryptokiLibrary::waitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot, CK_VOID_PTR reserved) {
    return call<&CK_FUNCTION_LIST::C_WaitForSlotEvent>(flags, slot, reserved);
}
