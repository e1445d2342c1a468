// The 68 functions of PKCS#11 v2.20 in the order of CK_FUNCTION_LIST, each with how the module
// answers it:
//   special  C_Initialize, C_Finalize, C_GetFunctionList: own entry points, never forwarded
//   lua      by the Lua program's function of the same name in the table C
//   own      in C by the front end
//   notimpl  not implemented (CKR_FUNCTION_NOT_SUPPORTED)
// X(kind, Name, (parameters), (arguments))
#pragma once

#include <p11-kit/pkcs11.h>

#define P11_FUNCTIONS(X)                                                                          \
    X(special, Initialize, (CK_VOID_PTR pInitArgs), (pInitArgs))                                  \
    X(special, Finalize, (CK_VOID_PTR pReserved), (pReserved))                                    \
    X(lua, GetInfo, (CK_INFO_PTR pInfo), (pInfo))                                                 \
    X(special, GetFunctionList, (CK_FUNCTION_LIST_PTR_PTR ppFunctionList), (ppFunctionList))      \
    X(lua, GetSlotList, (CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount), \
      (tokenPresent, pSlotList, pulCount))                                                        \
    X(lua, GetSlotInfo, (CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo), (slotID, pInfo))             \
    X(lua, GetTokenInfo, (CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo), (slotID, pInfo))           \
    X(own, GetMechanismList,                                                                      \
      (CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount),           \
      (slotID, pMechanismList, pulCount))                                                         \
    X(lua, GetMechanismInfo,                                                                      \
      (CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo),                   \
      (slotID, type, pInfo))                                                                      \
    X(notimpl, InitToken,                                                                         \
      (CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel),       \
      (slotID, pPin, ulPinLen, pLabel))                                                           \
    X(lua, InitPIN, (CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen),        \
      (hSession, pPin, ulPinLen))                                                                 \
    X(lua, SetPIN,                                                                                \
      (CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,                    \
       CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen),                                               \
      (hSession, pOldPin, ulOldLen, pNewPin, ulNewLen))                                           \
    X(lua, OpenSession,                                                                           \
      (CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,             \
       CK_SESSION_HANDLE_PTR phSession),                                                          \
      (slotID, flags, pApplication, Notify, phSession))                                           \
    X(lua, CloseSession, (CK_SESSION_HANDLE hSession), (hSession))                                \
    X(lua, CloseAllSessions, (CK_SLOT_ID slotID), (slotID))                                       \
    X(lua, GetSessionInfo, (CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo),               \
      (hSession, pInfo))                                                                          \
    X(notimpl, GetOperationState,                                                                 \
      (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,                                   \
       CK_ULONG_PTR pulOperationStateLen),                                                        \
      (hSession, pOperationState, pulOperationStateLen))                                          \
    X(notimpl, SetOperationState,                                                                 \
      (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState, CK_ULONG ulOperationStateLen,     \
       CK_OBJECT_HANDLE hEncryptionKey, CK_OBJECT_HANDLE hAuthenticationKey),                     \
      (hSession, pOperationState, ulOperationStateLen, hEncryptionKey, hAuthenticationKey))       \
    X(lua, Login,                                                                                 \
      (CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,                   \
       CK_ULONG ulPinLen),                                                                        \
      (hSession, userType, pPin, ulPinLen))                                                       \
    X(lua, Logout, (CK_SESSION_HANDLE hSession), (hSession))                                      \
    X(lua, CreateObject,                                                                          \
      (CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,                  \
       CK_OBJECT_HANDLE_PTR phObject),                                                            \
      (hSession, pTemplate, ulCount, phObject))                                                   \
    X(notimpl, CopyObject,                                                                        \
      (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,          \
       CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phNewObject),                                       \
      (hSession, hObject, pTemplate, ulCount, phNewObject))                                       \
    X(lua, DestroyObject, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject),                 \
      (hSession, hObject))                                                                        \
    X(lua, GetObjectSize,                                                                         \
      (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize),               \
      (hSession, hObject, pulSize))                                                               \
    X(lua, GetAttributeValue,                                                                     \
      (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,          \
       CK_ULONG ulCount),                                                                         \
      (hSession, hObject, pTemplate, ulCount))                                                    \
    X(lua, SetAttributeValue,                                                                     \
      (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,          \
       CK_ULONG ulCount),                                                                         \
      (hSession, hObject, pTemplate, ulCount))                                                    \
    X(lua, FindObjectsInit,                                                                       \
      (CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount),                 \
      (hSession, pTemplate, ulCount))                                                             \
    X(lua, FindObjects,                                                                           \
      (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,      \
       CK_ULONG_PTR pulObjectCount),                                                              \
      (hSession, phObject, ulMaxObjectCount, pulObjectCount))                                     \
    X(lua, FindObjectsFinal, (CK_SESSION_HANDLE hSession), (hSession))                            \
    X(notimpl, EncryptInit,                                                                       \
      (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey),           \
      (hSession, pMechanism, hKey))                                                               \
    X(notimpl, Encrypt,                                                                           \
      (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,                         \
       CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen),                             \
      (hSession, pData, ulDataLen, pEncryptedData, pulEncryptedDataLen))                          \
    X(notimpl, EncryptUpdate,                                                                     \
      (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,                         \
       CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen),                             \
      (hSession, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen))                          \
    X(notimpl, EncryptFinal,                                                                      \
      (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,                                \
       CK_ULONG_PTR pulLastEncryptedPartLen),                                                     \
      (hSession, pLastEncryptedPart, pulLastEncryptedPartLen))                                    \
    X(lua, DecryptInit,                                                                           \
      (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey),           \
      (hSession, pMechanism, hKey))                                                               \
    X(lua, Decrypt,                                                                               \
      (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen,       \
       CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen),                                               \
      (hSession, pEncryptedData, ulEncryptedDataLen, pData, pulDataLen))                          \
    X(notimpl, DecryptUpdate,                                                                     \
      (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen,       \
       CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen),                                               \
      (hSession, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen))                          \
    X(notimpl, DecryptFinal,                                                                      \
      (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen),           \
      (hSession, pLastPart, pulLastPartLen))                                                      \
    X(lua, DigestInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism),                 \
      (hSession, pMechanism))                                                                     \
    X(lua, Digest,                                                                                \
      (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest,    \
       CK_ULONG_PTR pulDigestLen),                                                                \
      (hSession, pData, ulDataLen, pDigest, pulDigestLen))                                        \
    X(lua, DigestUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen),     \
      (hSession, pPart, ulPartLen))                                                               \
    X(notimpl, DigestKey, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey), (hSession, hKey))  \
    X(lua, DigestFinal,                                                                           \
      (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen),               \
      (hSession, pDigest, pulDigestLen))                                                          \
    X(lua, SignInit,                                                                              \
      (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey),           \
      (hSession, pMechanism, hKey))                                                               \
    X(lua, Sign,                                                                                  \
      (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature, \
       CK_ULONG_PTR pulSignatureLen),                                                             \
      (hSession, pData, ulDataLen, pSignature, pulSignatureLen))                                  \
    X(lua, SignUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen),       \
      (hSession, pPart, ulPartLen))                                                               \
    X(lua, SignFinal,                                                                             \
      (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen),         \
      (hSession, pSignature, pulSignatureLen))                                                    \
    X(notimpl, SignRecoverInit,                                                                   \
      (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey),           \
      (hSession, pMechanism, hKey))                                                               \
    X(notimpl, SignRecover,                                                                       \
      (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature, \
       CK_ULONG_PTR pulSignatureLen),                                                             \
      (hSession, pData, ulDataLen, pSignature, pulSignatureLen))                                  \
    X(notimpl, VerifyInit,                                                                        \
      (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey),           \
      (hSession, pMechanism, hKey))                                                               \
    X(notimpl, Verify,                                                                            \
      (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature, \
       CK_ULONG ulSignatureLen),                                                                  \
      (hSession, pData, ulDataLen, pSignature, ulSignatureLen))                                   \
    X(notimpl, VerifyUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen), \
      (hSession, pPart, ulPartLen))                                                               \
    X(notimpl, VerifyFinal,                                                                       \
      (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen),              \
      (hSession, pSignature, ulSignatureLen))                                                     \
    X(notimpl, VerifyRecoverInit,                                                                 \
      (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey),           \
      (hSession, pMechanism, hKey))                                                               \
    X(notimpl, VerifyRecover,                                                                     \
      (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen,               \
       CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen),                                               \
      (hSession, pSignature, ulSignatureLen, pData, pulDataLen))                                  \
    X(notimpl, DigestEncryptUpdate,                                                               \
      (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,                         \
       CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen),                             \
      (hSession, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen))                          \
    X(notimpl, DecryptDigestUpdate,                                                               \
      (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen,       \
       CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen),                                               \
      (hSession, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen))                          \
    X(notimpl, SignEncryptUpdate,                                                                 \
      (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,                         \
       CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen),                             \
      (hSession, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen))                          \
    X(notimpl, DecryptVerifyUpdate,                                                               \
      (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen,       \
       CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen),                                               \
      (hSession, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen))                          \
    X(notimpl, GenerateKey,                                                                       \
      (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate,       \
       CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey),                                             \
      (hSession, pMechanism, pTemplate, ulCount, phKey))                                          \
    X(lua, GenerateKeyPair,                                                                       \
      (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,                                   \
       CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,                   \
       CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,                 \
       CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey),                      \
      (hSession, pMechanism, pPublicKeyTemplate, ulPublicKeyAttributeCount, pPrivateKeyTemplate,  \
       ulPrivateKeyAttributeCount, phPublicKey, phPrivateKey))                                    \
    X(notimpl, WrapKey,                                                                           \
      (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hWrappingKey,    \
       CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen),            \
      (hSession, pMechanism, hWrappingKey, hKey, pWrappedKey, pulWrappedKeyLen))                  \
    X(notimpl, UnwrapKey,                                                                         \
      (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hUnwrappingKey,  \
       CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,             \
       CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey),                                    \
      (hSession, pMechanism, hUnwrappingKey, pWrappedKey, ulWrappedKeyLen, pTemplate,             \
       ulAttributeCount, phKey))                                                                  \
    X(notimpl, DeriveKey,                                                                         \
      (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hBaseKey,        \
       CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey),        \
      (hSession, pMechanism, hBaseKey, pTemplate, ulAttributeCount, phKey))                       \
    X(notimpl, SeedRandom, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen),   \
      (hSession, pSeed, ulSeedLen))                                                               \
    X(notimpl, GenerateRandom,                                                                    \
      (CK_SESSION_HANDLE hSession, CK_BYTE_PTR RandomData, CK_ULONG ulRandomLen),                 \
      (hSession, RandomData, ulRandomLen))                                                        \
    X(notimpl, GetFunctionStatus, (CK_SESSION_HANDLE hSession), (hSession))                       \
    X(notimpl, CancelFunction, (CK_SESSION_HANDLE hSession), (hSession))                          \
    X(own, WaitForSlotEvent, (CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved),       \
      (flags, pSlot, pReserved))
