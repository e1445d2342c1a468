// The entry of the built-in software token: one process-wide SoftToken, reached through a static
// PKCS#11 function list (version 2.0) whose entries forward to it under one process-wide mutex.
// The instance comes into being at the first C_GetFunctionList (with a list pointer) or
// C_Initialize and lives until the process ends; PKCS11SLOT is read then and only then.

#include "softtoken_entry.h"

#include "SoftToken.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {

using nexa::SoftToken;

std::mutex& entryMutex() {
    static std::mutex m;
    return m;
}

// Four disk slots named after PKCS11SLOT followed by 01 to 04, or none without it.
SoftToken& instance() {
    static SoftToken* const token = [] {
        std::vector<std::string> paths;
        if (const char* base = std::getenv("PKCS11SLOT"))
            for (int i = 1; i <= 4; ++i) {
                char number[8];
                std::snprintf(number, sizeof number, "%.2d", i);
                paths.push_back(std::string(base) + number);
            }
        // Never destroyed: callers may still hold handles when the process ends.
        return new SoftToken(paths);
    }();
    return *token;
}

// Runs a method of the instance under the mutex; nothing thrown leaves the library.
template <class Method>
CK_RV call(Method method) {
    try {
        std::lock_guard<std::mutex> lock(entryMutex());
        return method(instance());
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

}  // namespace

extern "C" {
CK_RV softtoken_C_Initialize(CK_VOID_PTR pInitArgs) {
    return call([&](SoftToken& t) { return t.initialize(pInitArgs); });
}
CK_RV softtoken_C_Finalize(CK_VOID_PTR pReserved) {
    return call([&](SoftToken& t) { return t.finalize(pReserved); });
}
CK_RV softtoken_C_GetInfo(CK_INFO_PTR pInfo) {
    return call([&](SoftToken& t) { return t.getInfo(pInfo); });
}
CK_RV softtoken_C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList,
                              CK_ULONG_PTR pulCount) {
    return call([&](SoftToken& t) { return t.getSlotList(tokenPresent, pSlotList, pulCount); });
}
CK_RV softtoken_C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
    return call([&](SoftToken& t) { return t.getSlotInfo(slotID, pInfo); });
}
CK_RV softtoken_C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
    return call([&](SoftToken& t) { return t.getTokenInfo(slotID, pInfo); });
}
CK_RV softtoken_C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                                   CK_ULONG_PTR pulCount) {
    return call([&](SoftToken& t) { return t.getMechanismList(slotID, pMechanismList, pulCount); });
}
CK_RV softtoken_C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type,
                                   CK_MECHANISM_INFO_PTR pInfo) {
    return call([&](SoftToken& t) { return t.getMechanismInfo(slotID, type, pInfo); });
}
CK_RV softtoken_C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen,
                            CK_UTF8CHAR_PTR pLabel) {
    return call([&](SoftToken& t) { return t.initToken(slotID, pPin, ulPinLen, pLabel); });
}
CK_RV softtoken_C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
    return call([&](SoftToken& t) { return t.initPIN(hSession, pPin, ulPinLen); });
}
CK_RV softtoken_C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
                         CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen) {
    return call(
        [&](SoftToken& t) { return t.setPIN(hSession, pOldPin, ulOldLen, pNewPin, ulNewLen); });
}
CK_RV softtoken_C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication,
                              CK_NOTIFY Notify, CK_SESSION_HANDLE_PTR phSession) {
    return call([&](SoftToken& t) {
        return t.openSession(slotID, flags, pApplication, Notify, phSession);
    });
}
CK_RV softtoken_C_CloseSession(CK_SESSION_HANDLE hSession) {
    return call([&](SoftToken& t) { return t.closeSession(hSession); });
}
CK_RV softtoken_C_CloseAllSessions(CK_SLOT_ID slotID) {
    return call([&](SoftToken& t) { return t.closeAllSessions(slotID); });
}
CK_RV softtoken_C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
    return call([&](SoftToken& t) { return t.getSessionInfo(hSession, pInfo); });
}
CK_RV softtoken_C_GetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                                    CK_ULONG_PTR pulOperationStateLen) {
    return call([&](SoftToken& t) {
        return t.getOperationState(hSession, pOperationState, pulOperationStateLen);
    });
}
CK_RV softtoken_C_SetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                                    CK_ULONG ulOperationStateLen, CK_OBJECT_HANDLE hEncryptionKey,
                                    CK_OBJECT_HANDLE hAuthenticationKey) {
    return call([&](SoftToken& t) {
        return t.setOperationState(hSession, pOperationState, ulOperationStateLen, hEncryptionKey,
                                   hAuthenticationKey);
    });
}
CK_RV softtoken_C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
                        CK_ULONG ulPinLen) {
    return call([&](SoftToken& t) { return t.login(hSession, userType, pPin, ulPinLen); });
}
CK_RV softtoken_C_Logout(CK_SESSION_HANDLE hSession) {
    return call([&](SoftToken& t) { return t.logout(hSession); });
}
CK_RV softtoken_C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                               CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phObject) {
    return call(
        [&](SoftToken& t) { return t.createObject(hSession, pTemplate, ulCount, phObject); });
}
CK_RV softtoken_C_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                             CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                             CK_OBJECT_HANDLE_PTR phNewObject) {
    return call([&](SoftToken& t) {
        return t.copyObject(hSession, hObject, pTemplate, ulCount, phNewObject);
    });
}
CK_RV softtoken_C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
    return call([&](SoftToken& t) { return t.destroyObject(hSession, hObject); });
}
CK_RV softtoken_C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                CK_ULONG_PTR pulSize) {
    return call([&](SoftToken& t) { return t.getObjectSize(hSession, hObject, pulSize); });
}
CK_RV softtoken_C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                    CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
    return call(
        [&](SoftToken& t) { return t.getAttributeValue(hSession, hObject, pTemplate, ulCount); });
}
CK_RV softtoken_C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                    CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
    return call(
        [&](SoftToken& t) { return t.setAttributeValue(hSession, hObject, pTemplate, ulCount); });
}
CK_RV softtoken_C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                                  CK_ULONG ulCount) {
    return call([&](SoftToken& t) { return t.findObjectsInit(hSession, pTemplate, ulCount); });
}
CK_RV softtoken_C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                              CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount) {
    return call([&](SoftToken& t) {
        return t.findObjects(hSession, phObject, ulMaxObjectCount, pulObjectCount);
    });
}
CK_RV softtoken_C_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
    return call([&](SoftToken& t) { return t.findObjectsFinal(hSession); });
}
CK_RV softtoken_C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                              CK_OBJECT_HANDLE hKey) {
    return call([&](SoftToken& t) { return t.encryptInit(hSession, pMechanism, hKey); });
}
CK_RV softtoken_C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                          CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen) {
    return call([&](SoftToken& t) {
        return t.encrypt(hSession, pData, ulDataLen, pEncryptedData, pulEncryptedDataLen);
    });
}
CK_RV softtoken_C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                                CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen) {
    return call([&](SoftToken& t) {
        return t.encryptUpdate(hSession, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen);
    });
}
CK_RV softtoken_C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,
                               CK_ULONG_PTR pulLastEncryptedPartLen) {
    return call([&](SoftToken& t) {
        return t.encryptFinal(hSession, pLastEncryptedPart, pulLastEncryptedPartLen);
    });
}
CK_RV softtoken_C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                              CK_OBJECT_HANDLE hKey) {
    return call([&](SoftToken& t) { return t.decryptInit(hSession, pMechanism, hKey); });
}
CK_RV softtoken_C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData,
                          CK_ULONG ulEncryptedDataLen, CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
    return call([&](SoftToken& t) {
        return t.decrypt(hSession, pEncryptedData, ulEncryptedDataLen, pData, pulDataLen);
    });
}
CK_RV softtoken_C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                                CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,
                                CK_ULONG_PTR pulPartLen) {
    return call([&](SoftToken& t) {
        return t.decryptUpdate(hSession, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen);
    });
}
CK_RV softtoken_C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart,
                               CK_ULONG_PTR pulLastPartLen) {
    return call([&](SoftToken& t) { return t.decryptFinal(hSession, pLastPart, pulLastPartLen); });
}
CK_RV softtoken_C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) {
    return call([&](SoftToken& t) { return t.digestInit(hSession, pMechanism); });
}
CK_RV softtoken_C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                         CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
    return call(
        [&](SoftToken& t) { return t.digest(hSession, pData, ulDataLen, pDigest, pulDigestLen); });
}
CK_RV softtoken_C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    return call([&](SoftToken& t) { return t.digestUpdate(hSession, pPart, ulPartLen); });
}
CK_RV softtoken_C_DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey) {
    return call([&](SoftToken& t) { return t.digestKey(hSession, hKey); });
}
CK_RV softtoken_C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest,
                              CK_ULONG_PTR pulDigestLen) {
    return call([&](SoftToken& t) { return t.digestFinal(hSession, pDigest, pulDigestLen); });
}
CK_RV softtoken_C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                           CK_OBJECT_HANDLE hKey) {
    return call([&](SoftToken& t) { return t.signInit(hSession, pMechanism, hKey); });
}
CK_RV softtoken_C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                       CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
    return call([&](SoftToken& t) {
        return t.sign(hSession, pData, ulDataLen, pSignature, pulSignatureLen);
    });
}
CK_RV softtoken_C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    return call([&](SoftToken& t) { return t.signUpdate(hSession, pPart, ulPartLen); });
}
CK_RV softtoken_C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                            CK_ULONG_PTR pulSignatureLen) {
    return call([&](SoftToken& t) { return t.signFinal(hSession, pSignature, pulSignatureLen); });
}
CK_RV softtoken_C_SignRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                  CK_OBJECT_HANDLE hKey) {
    return call([&](SoftToken& t) { return t.signRecoverInit(hSession, pMechanism, hKey); });
}
CK_RV softtoken_C_SignRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                              CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
    return call([&](SoftToken& t) {
        return t.signRecover(hSession, pData, ulDataLen, pSignature, pulSignatureLen);
    });
}
CK_RV softtoken_C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                             CK_OBJECT_HANDLE hKey) {
    return call([&](SoftToken& t) { return t.verifyInit(hSession, pMechanism, hKey); });
}
CK_RV softtoken_C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                         CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
    return call([&](SoftToken& t) {
        return t.verify(hSession, pData, ulDataLen, pSignature, ulSignatureLen);
    });
}
CK_RV softtoken_C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    return call([&](SoftToken& t) { return t.verifyUpdate(hSession, pPart, ulPartLen); });
}
CK_RV softtoken_C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                              CK_ULONG ulSignatureLen) {
    return call([&](SoftToken& t) { return t.verifyFinal(hSession, pSignature, ulSignatureLen); });
}
CK_RV softtoken_C_VerifyRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                    CK_OBJECT_HANDLE hKey) {
    return call([&](SoftToken& t) { return t.verifyRecoverInit(hSession, pMechanism, hKey); });
}
CK_RV softtoken_C_VerifyRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                                CK_ULONG ulSignatureLen, CK_BYTE_PTR pData,
                                CK_ULONG_PTR pulDataLen) {
    return call([&](SoftToken& t) {
        return t.verifyRecover(hSession, pSignature, ulSignatureLen, pData, pulDataLen);
    });
}
CK_RV softtoken_C_DigestEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,
                                      CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart,
                                      CK_ULONG_PTR pulEncryptedPartLen) {
    return call([&](SoftToken& t) {
        return t.digestEncryptUpdate(hSession, pPart, ulPartLen, pEncryptedPart,
                                     pulEncryptedPartLen);
    });
}
CK_RV softtoken_C_DecryptDigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                                      CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,
                                      CK_ULONG_PTR pulPartLen) {
    return call([&](SoftToken& t) {
        return t.decryptDigestUpdate(hSession, pEncryptedPart, ulEncryptedPartLen, pPart,
                                     pulPartLen);
    });
}
CK_RV softtoken_C_SignEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,
                                    CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart,
                                    CK_ULONG_PTR pulEncryptedPartLen) {
    return call([&](SoftToken& t) {
        return t.signEncryptUpdate(hSession, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen);
    });
}
CK_RV softtoken_C_DecryptVerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                                      CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,
                                      CK_ULONG_PTR pulPartLen) {
    return call([&](SoftToken& t) {
        return t.decryptVerifyUpdate(hSession, pEncryptedPart, ulEncryptedPartLen, pPart,
                                     pulPartLen);
    });
}
CK_RV softtoken_C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                              CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                              CK_OBJECT_HANDLE_PTR phKey) {
    return call([&](SoftToken& t) {
        return t.generateKey(hSession, pMechanism, pTemplate, ulCount, phKey);
    });
}
CK_RV softtoken_C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                  CK_ATTRIBUTE_PTR pPublicKeyTemplate,
                                  CK_ULONG ulPublicKeyAttributeCount,
                                  CK_ATTRIBUTE_PTR pPrivateKeyTemplate,
                                  CK_ULONG ulPrivateKeyAttributeCount,
                                  CK_OBJECT_HANDLE_PTR phPublicKey,
                                  CK_OBJECT_HANDLE_PTR phPrivateKey) {
    return call([&](SoftToken& t) {
        return t.generateKeyPair(hSession, pMechanism, pPublicKeyTemplate,
                                 ulPublicKeyAttributeCount, pPrivateKeyTemplate,
                                 ulPrivateKeyAttributeCount, phPublicKey, phPrivateKey);
    });
}
CK_RV softtoken_C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                          CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey,
                          CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen) {
    return call([&](SoftToken& t) {
        return t.wrapKey(hSession, pMechanism, hWrappingKey, hKey, pWrappedKey, pulWrappedKeyLen);
    });
}
CK_RV softtoken_C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                            CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey,
                            CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,
                            CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) {
    return call([&](SoftToken& t) {
        return t.unwrapKey(hSession, pMechanism, hUnwrappingKey, pWrappedKey, ulWrappedKeyLen,
                           pTemplate, ulAttributeCount, phKey);
    });
}
CK_RV softtoken_C_DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                            CK_OBJECT_HANDLE hBaseKey, CK_ATTRIBUTE_PTR pTemplate,
                            CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) {
    return call([&](SoftToken& t) {
        return t.deriveKey(hSession, pMechanism, hBaseKey, pTemplate, ulAttributeCount, phKey);
    });
}
CK_RV softtoken_C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen) {
    return call([&](SoftToken& t) { return t.seedRandom(hSession, pSeed, ulSeedLen); });
}
CK_RV softtoken_C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData,
                                 CK_ULONG ulRandomLen) {
    return call([&](SoftToken& t) { return t.generateRandom(hSession, pRandomData, ulRandomLen); });
}
CK_RV softtoken_C_GetFunctionStatus(CK_SESSION_HANDLE hSession) {
    return call([&](SoftToken& t) { return t.getFunctionStatus(hSession); });
}
CK_RV softtoken_C_CancelFunction(CK_SESSION_HANDLE hSession) {
    return call([&](SoftToken& t) { return t.cancelFunction(hSession); });
}
CK_RV softtoken_C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved) {
    return call([&](SoftToken& t) { return t.waitForSlotEvent(flags, pSlot, pReserved); });
}
}  // extern "C"

namespace {

CK_FUNCTION_LIST functionList;

void fillFunctionList() {
    functionList.version = {2, 0};
    functionList.C_Initialize = softtoken_C_Initialize;
    functionList.C_Finalize = softtoken_C_Finalize;
    functionList.C_GetInfo = softtoken_C_GetInfo;
    functionList.C_GetFunctionList = softtoken_C_GetFunctionList;
    functionList.C_GetSlotList = softtoken_C_GetSlotList;
    functionList.C_GetSlotInfo = softtoken_C_GetSlotInfo;
    functionList.C_GetTokenInfo = softtoken_C_GetTokenInfo;
    functionList.C_GetMechanismList = softtoken_C_GetMechanismList;
    functionList.C_GetMechanismInfo = softtoken_C_GetMechanismInfo;
    functionList.C_InitToken = softtoken_C_InitToken;
    functionList.C_InitPIN = softtoken_C_InitPIN;
    functionList.C_SetPIN = softtoken_C_SetPIN;
    functionList.C_OpenSession = softtoken_C_OpenSession;
    functionList.C_CloseSession = softtoken_C_CloseSession;
    functionList.C_CloseAllSessions = softtoken_C_CloseAllSessions;
    functionList.C_GetSessionInfo = softtoken_C_GetSessionInfo;
    functionList.C_GetOperationState = softtoken_C_GetOperationState;
    functionList.C_SetOperationState = softtoken_C_SetOperationState;
    functionList.C_Login = softtoken_C_Login;
    functionList.C_Logout = softtoken_C_Logout;
    functionList.C_CreateObject = softtoken_C_CreateObject;
    functionList.C_CopyObject = softtoken_C_CopyObject;
    functionList.C_DestroyObject = softtoken_C_DestroyObject;
    functionList.C_GetObjectSize = softtoken_C_GetObjectSize;
    functionList.C_GetAttributeValue = softtoken_C_GetAttributeValue;
    functionList.C_SetAttributeValue = softtoken_C_SetAttributeValue;
    functionList.C_FindObjectsInit = softtoken_C_FindObjectsInit;
    functionList.C_FindObjects = softtoken_C_FindObjects;
    functionList.C_FindObjectsFinal = softtoken_C_FindObjectsFinal;
    functionList.C_EncryptInit = softtoken_C_EncryptInit;
    functionList.C_Encrypt = softtoken_C_Encrypt;
    functionList.C_EncryptUpdate = softtoken_C_EncryptUpdate;
    functionList.C_EncryptFinal = softtoken_C_EncryptFinal;
    functionList.C_DecryptInit = softtoken_C_DecryptInit;
    functionList.C_Decrypt = softtoken_C_Decrypt;
    functionList.C_DecryptUpdate = softtoken_C_DecryptUpdate;
    functionList.C_DecryptFinal = softtoken_C_DecryptFinal;
    functionList.C_DigestInit = softtoken_C_DigestInit;
    functionList.C_Digest = softtoken_C_Digest;
    functionList.C_DigestUpdate = softtoken_C_DigestUpdate;
    functionList.C_DigestKey = softtoken_C_DigestKey;
    functionList.C_DigestFinal = softtoken_C_DigestFinal;
    functionList.C_SignInit = softtoken_C_SignInit;
    functionList.C_Sign = softtoken_C_Sign;
    functionList.C_SignUpdate = softtoken_C_SignUpdate;
    functionList.C_SignFinal = softtoken_C_SignFinal;
    functionList.C_SignRecoverInit = softtoken_C_SignRecoverInit;
    functionList.C_SignRecover = softtoken_C_SignRecover;
    functionList.C_VerifyInit = softtoken_C_VerifyInit;
    functionList.C_Verify = softtoken_C_Verify;
    functionList.C_VerifyUpdate = softtoken_C_VerifyUpdate;
    functionList.C_VerifyFinal = softtoken_C_VerifyFinal;
    functionList.C_VerifyRecoverInit = softtoken_C_VerifyRecoverInit;
    functionList.C_VerifyRecover = softtoken_C_VerifyRecover;
    functionList.C_DigestEncryptUpdate = softtoken_C_DigestEncryptUpdate;
    functionList.C_DecryptDigestUpdate = softtoken_C_DecryptDigestUpdate;
    functionList.C_SignEncryptUpdate = softtoken_C_SignEncryptUpdate;
    functionList.C_DecryptVerifyUpdate = softtoken_C_DecryptVerifyUpdate;
    functionList.C_GenerateKey = softtoken_C_GenerateKey;
    functionList.C_GenerateKeyPair = softtoken_C_GenerateKeyPair;
    functionList.C_WrapKey = softtoken_C_WrapKey;
    functionList.C_UnwrapKey = softtoken_C_UnwrapKey;
    functionList.C_DeriveKey = softtoken_C_DeriveKey;
    functionList.C_SeedRandom = softtoken_C_SeedRandom;
    functionList.C_GenerateRandom = softtoken_C_GenerateRandom;
    functionList.C_GetFunctionStatus = softtoken_C_GetFunctionStatus;
    functionList.C_CancelFunction = softtoken_C_CancelFunction;
    functionList.C_WaitForSlotEvent = softtoken_C_WaitForSlotEvent;
}

}  // namespace

extern "C" CK_RV softtoken_C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
    if (ppFunctionList == nullptr)
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = call([](SoftToken&) {
        fillFunctionList();
        return CKR_OK;
    });
    if (rv == CKR_OK)
        *ppFunctionList = &functionList;
    return rv;
}

extern "C" CK_RV softtoken_getFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
    return softtoken_C_GetFunctionList(ppFunctionList);
}
