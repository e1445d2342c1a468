// The functions of PKCS#11 v2.20, for code that forwards to, wraps or fills a CK_FUNCTION_LIST.
// P11_FN_<Name>(X) expands to
//   X(Name, method, (parameters), (arguments))
// for the function C_<Name>: method is Name with a lower-case first letter (what wrappers call
// their method), parameters the parameter list as the standard's header names it, arguments those
// names.
//   P11_FUNCTIONS(X)       all 68, in the order of CK_FUNCTION_LIST
//   P11_CALLS(X)           the same without C_GetFunctionList, which hands a list out rather than
//                          being called through one
//   P11_FUNCTION(Name, X)  the function C_<Name> alone
#pragma once

#include <p11-kit/pkcs11.h>
#include <stddef.h>

// Holds one description of each PKCS#11 function and lets users generate code from it: they pass a
// macro X, which receives a function's names, parameter list and argument list. Those two lists
// keep their own parentheses, so X sees four arguments however many commas they hold, and can put
// params after a declared name and args after a called one. The list macros replay the
// descriptions in a fixed order. In C++, the checks at the end tie that order and the number of
// entries to CK_FUNCTION_LIST at compile time.
#define P11_FUNCTION(Name, X) P11_FN_##Name(X)

// The list is split around C_GetFunctionList, its fourth entry, so that P11_CALLS can leave it out
// without a second copy. Nothing separates the expansions, so X must supply its own semicolon,
// comma or operator.
#define P11_FUNCTIONS(X) P11_LIST_HEAD_(X) P11_FN_GetFunctionList(X) P11_LIST_TAIL_(X)
#define P11_CALLS(X) P11_LIST_HEAD_(X) P11_LIST_TAIL_(X)
// These three come before C_GetFunctionList in CK_FUNCTION_LIST; moving one of them into the tail
// would break the designated initializer below.
#define P11_LIST_HEAD_(X) P11_FN_Initialize(X) P11_FN_Finalize(X) P11_FN_GetInfo(X)
// clang-format off
#define P11_LIST_TAIL_(X) \
    P11_FN_GetSlotList(X) \
    P11_FN_GetSlotInfo(X) \
    P11_FN_GetTokenInfo(X) \
    P11_FN_GetMechanismList(X) \
    P11_FN_GetMechanismInfo(X) \
    P11_FN_InitToken(X) \
    P11_FN_InitPIN(X) \
    P11_FN_SetPIN(X) \
    P11_FN_OpenSession(X) \
    P11_FN_CloseSession(X) \
    P11_FN_CloseAllSessions(X) \
    P11_FN_GetSessionInfo(X) \
    P11_FN_GetOperationState(X) \
    P11_FN_SetOperationState(X) \
    P11_FN_Login(X) \
    P11_FN_Logout(X) \
    P11_FN_CreateObject(X) \
    P11_FN_CopyObject(X) \
    P11_FN_DestroyObject(X) \
    P11_FN_GetObjectSize(X) \
    P11_FN_GetAttributeValue(X) \
    P11_FN_SetAttributeValue(X) \
    P11_FN_FindObjectsInit(X) \
    P11_FN_FindObjects(X) \
    P11_FN_FindObjectsFinal(X) \
    P11_FN_EncryptInit(X) \
    P11_FN_Encrypt(X) \
    P11_FN_EncryptUpdate(X) \
    P11_FN_EncryptFinal(X) \
    P11_FN_DecryptInit(X) \
    P11_FN_Decrypt(X) \
    P11_FN_DecryptUpdate(X) \
    P11_FN_DecryptFinal(X) \
    P11_FN_DigestInit(X) \
    P11_FN_Digest(X) \
    P11_FN_DigestUpdate(X) \
    P11_FN_DigestKey(X) \
    P11_FN_DigestFinal(X) \
    P11_FN_SignInit(X) \
    P11_FN_Sign(X) \
    P11_FN_SignUpdate(X) \
    P11_FN_SignFinal(X) \
    P11_FN_SignRecoverInit(X) \
    P11_FN_SignRecover(X) \
    P11_FN_VerifyInit(X) \
    P11_FN_Verify(X) \
    P11_FN_VerifyUpdate(X) \
    P11_FN_VerifyFinal(X) \
    P11_FN_VerifyRecoverInit(X) \
    P11_FN_VerifyRecover(X) \
    P11_FN_DigestEncryptUpdate(X) \
    P11_FN_DecryptDigestUpdate(X) \
    P11_FN_SignEncryptUpdate(X) \
    P11_FN_DecryptVerifyUpdate(X) \
    P11_FN_GenerateKey(X) \
    P11_FN_GenerateKeyPair(X) \
    P11_FN_WrapKey(X) \
    P11_FN_UnwrapKey(X) \
    P11_FN_DeriveKey(X) \
    P11_FN_SeedRandom(X) \
    P11_FN_GenerateRandom(X) \
    P11_FN_GetFunctionStatus(X) \
    P11_FN_CancelFunction(X) \
    P11_FN_WaitForSlotEvent(X)
// clang-format on

#define P11_FN_Initialize(X) X(Initialize, initialize, (CK_VOID_PTR pInitArgs), (pInitArgs))
// The standard reserves pReserved and wants it null; a forwarder still passes it on so that the
// module can reject other values.
#define P11_FN_Finalize(X) X(Finalize, finalize, (CK_VOID_PTR pReserved), (pReserved))
#define P11_FN_GetInfo(X) X(GetInfo, getInfo, (CK_INFO_PTR pInfo), (pInfo))
// The callee stores the address of its own list through the double pointer. A wrapper that
// forwarded this call unchanged would hand out the inner module's list and be bypassed from then
// on.
#define P11_FN_GetFunctionList(X) \
    X(GetFunctionList, getFunctionList, (CK_FUNCTION_LIST_PTR_PTR ppFunctionList), (ppFunctionList))
// pulCount goes in as the capacity of pSlotList and comes out as the number of slots. A null
// pSlotList asks for the number alone, so callers usually call twice, and the number may have
// changed in between.
#define P11_FN_GetSlotList(X)                                                   \
    X(GetSlotList, getSlotList,                                                 \
      (CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount), \
      (tokenPresent, pSlotList, pulCount))
// The text fields written to pInfo are padded with blanks and have no terminating null; the same
// goes for those of C_GetTokenInfo.
#define P11_FN_GetSlotInfo(X) \
    X(GetSlotInfo, getSlotInfo, (CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo), (slotID, pInfo))
#define P11_FN_GetTokenInfo(X) \
    X(GetTokenInfo, getTokenInfo, (CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo), (slotID, pInfo))
// Follows the count protocol of C_GetSlotList; the count is in CK_MECHANISM_TYPE elements, not
// bytes.
#define P11_FN_GetMechanismList(X)                                                      \
    X(GetMechanismList, getMechanismList,                                               \
      (CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount), \
      (slotID, pMechanismList, pulCount))
// type is the bare mechanism number, passed by value. The cryptographic Init functions take a
// CK_MECHANISM_PTR instead, which adds the mechanism's parameters to that number.
#define P11_FN_GetMechanismInfo(X)                                              \
    X(GetMechanismInfo, getMechanismInfo,                                       \
      (CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo), \
      (slotID, type, pInfo))
// pLabel has no length argument because the standard fixes it at 32 bytes, padded with blanks and
// without a terminating null. Code that copies it must use that size rather than strlen. pPin, in
// contrast, is bounded by ulPinLen.
#define P11_FN_InitToken(X)                                                                 \
    X(InitToken, initToken,                                                                 \
      (CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel), \
      (slotID, pPin, ulPinLen, pLabel))
// Sets the normal user's PIN from a session in which the security officer is logged in, hence a
// session handle where C_InitToken takes a slot.
#define P11_FN_InitPIN(X)                                                                      \
    X(InitPIN, initPIN, (CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen), \
      (hSession, pPin, ulPinLen))
// Both PINs have the same pointer and length types, so swapping the old and the new pair in one of
// the two lists would still compile. Keep both lists in the same order.
#define P11_FN_SetPIN(X)                                                       \
    X(SetPIN, setPIN,                                                          \
      (CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen, \
       CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen),                            \
      (hSession, pOldPin, ulOldLen, pNewPin, ulNewLen))
// Notify and pApplication belong together: the module hands pApplication back to the callback.
// phSession receives the new handle, so a wrapper that maps handles has to replace the value there
// after the call succeeds.
#define P11_FN_OpenSession(X)                                                         \
    X(OpenSession, openSession,                                                       \
      (CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify, \
       CK_SESSION_HANDLE_PTR phSession),                                              \
      (slotID, flags, pApplication, Notify, phSession))
// An operation still active in the session ends with it, so a wrapper's records for that session
// should go at the same time.
#define P11_FN_CloseSession(X) \
    X(CloseSession, closeSession, (CK_SESSION_HANDLE hSession), (hSession))
// Takes a slot, not a session: a wrapper that tracks sessions must know which slot each was opened
// on to drop the right ones here.
#define P11_FN_CloseAllSessions(X) \
    X(CloseAllSessions, closeAllSessions, (CK_SLOT_ID slotID), (slotID))
#define P11_FN_GetSessionInfo(X)                                                               \
    X(GetSessionInfo, getSessionInfo, (CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo), \
      (hSession, pInfo))
// The length is a pointer because it carries the buffer size in and the size of the state out; a
// null pOperationState asks for the size.
#define P11_FN_GetOperationState(X)                             \
    X(GetOperationState, getOperationState,                     \
      (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState, \
       CK_ULONG_PTR pulOperationStateLen),                      \
      (hSession, pOperationState, pulOperationStateLen))
// Here the length is passed by value, since the saved state is input. The two key handles share a
// type, so the compiler would not notice if encryption and authentication were swapped. A handle
// of 0 stands for a key that is not needed.
#define P11_FN_SetOperationState(X)                                                           \
    X(SetOperationState, setOperationState,                                                   \
      (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState, CK_ULONG ulOperationStateLen, \
       CK_OBJECT_HANDLE hEncryptionKey, CK_OBJECT_HANDLE hAuthenticationKey),                 \
      (hSession, pOperationState, ulOperationStateLen, hEncryptionKey, hAuthenticationKey))
// A null pPin is legal for tokens with their own means of PIN entry, so a wrapper must not treat
// it as an error. The login holds for the application's sessions with that token, not just for
// hSession.
#define P11_FN_Login(X)                                                         \
    X(Login, login,                                                             \
      (CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, \
       CK_ULONG ulPinLen),                                                      \
      (hSession, userType, pPin, ulPinLen))
// Ends the login for the application's other sessions with the token too, and its handles to
// private objects become invalid.
#define P11_FN_Logout(X) X(Logout, logout, (CK_SESSION_HANDLE hSession), (hSession))
// ulCount is the number of CK_ATTRIBUTE entries in pTemplate, not a size in bytes.
#define P11_FN_CreateObject(X)                                                   \
    X(CreateObject, createObject,                                                \
      (CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, \
       CK_OBJECT_HANDLE_PTR phObject),                                           \
      (hSession, pTemplate, ulCount, phObject))
// hObject is the source and phNewObject receives the handle of the copy. The template names just
// the attributes that should differ, so it may be empty.
#define P11_FN_CopyObject(X)                                                             \
    X(CopyObject, copyObject,                                                            \
      (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate, \
       CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phNewObject),                              \
      (hSession, hObject, pTemplate, ulCount, phNewObject))
// hObject is no longer valid after success, so a cached copy of the handle has to be dropped.
#define P11_FN_DestroyObject(X)                                                             \
    X(DestroyObject, destroyObject, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject), \
      (hSession, hObject))
#define P11_FN_GetObjectSize(X)                                                     \
    X(GetObjectSize, getObjectSize,                                                 \
      (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize), \
      (hSession, hObject, pulSize))
// The template is both input and output: the module writes the values and each entry's ulValueLen,
// and a null pValue asks for the length alone. A wrapper that passes a copy of the template must
// copy the lengths back, even after errors such as CKR_BUFFER_TOO_SMALL, because the other entries
// are still filled in.
#define P11_FN_GetAttributeValue(X)                                                      \
    X(GetAttributeValue, getAttributeValue,                                              \
      (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate, \
       CK_ULONG ulCount),                                                                \
      (hSession, hObject, pTemplate, ulCount))
// Same parameter types as C_GetAttributeValue, but here the template is input, so there is nothing
// to copy back.
#define P11_FN_SetAttributeValue(X)                                                      \
    X(SetAttributeValue, setAttributeValue,                                              \
      (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate, \
       CK_ULONG ulCount),                                                                \
      (hSession, hObject, pTemplate, ulCount))
// Starts a search that belongs to the session and stays active until C_FindObjectsFinal. A ulCount
// of 0 sets no condition and matches every object the session can see.
#define P11_FN_FindObjectsInit(X)                                                 \
    X(FindObjectsInit, findObjectsInit,                                           \
      (CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount), \
      (hSession, pTemplate, ulCount))
// ulMaxObjectCount is the capacity of phObject and pulObjectCount receives the number delivered.
// Repeated calls continue the search, and a count of 0 marks its end: with 13 matches and room for
// 10, the calls yield 10, 3 and 0.
#define P11_FN_FindObjects(X)                                                                \
    X(FindObjects, findObjects,                                                              \
      (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount, \
       CK_ULONG_PTR pulObjectCount),                                                         \
      (hSession, phObject, ulMaxObjectCount, pulObjectCount))
// Needed even when the search has run dry, because a session cannot start a second search while
// one is active.
#define P11_FN_FindObjectsFinal(X) \
    X(FindObjectsFinal, findObjectsFinal, (CK_SESSION_HANDLE hSession), (hSession))
// Success leaves an encryption active in the session, to be used by one C_Encrypt or by a run of
// C_EncryptUpdate calls closed by C_EncryptFinal.
#define P11_FN_EncryptInit(X)                                                           \
    X(EncryptInit, encryptInit,                                                         \
      (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey), \
      (hSession, pMechanism, hKey))
// pulEncryptedDataLen holds the buffer size on entry and the output size on return. A null
// pEncryptedData asks for the size and leaves the operation active, as does CKR_BUFFER_TOO_SMALL;
// other outcomes end it. A wrapper that tracks active operations has to tell these cases apart.
#define P11_FN_Encrypt(X)                                                 \
    X(Encrypt, encrypt,                                                   \
      (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, \
       CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen),     \
      (hSession, pData, ulDataLen, pEncryptedData, pulEncryptedDataLen))
// The output can be shorter than the input, since a block cipher holds back an incomplete block:
// with 16-byte blocks, a first part of 10 bytes can yield 0 bytes.
#define P11_FN_EncryptUpdate(X)                                           \
    X(EncryptUpdate, encryptUpdate,                                       \
      (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen, \
       CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen),     \
      (hSession, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen))
// Takes no input, just the room for what the updates held back. It ends the operation, except when
// it reports the size or a buffer that is too small.
#define P11_FN_EncryptFinal(X)                                     \
    X(EncryptFinal, encryptFinal,                                  \
      (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart, \
       CK_ULONG_PTR pulLastEncryptedPartLen),                      \
      (hSession, pLastEncryptedPart, pulLastEncryptedPartLen))
// Sets up a decryption apart from any encryption, so the two can be active in one session for the
// combined update calls.
#define P11_FN_DecryptInit(X)                                                           \
    X(DecryptInit, decryptInit,                                                         \
      (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey), \
      (hSession, pMechanism, hKey))
// Mirrors C_Encrypt with the roles exchanged: the encrypted bytes and their length come first as
// input, the plain data second as output.
#define P11_FN_Decrypt(X)                                                                   \
    X(Decrypt, decrypt,                                                                     \
      (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen, \
       CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen),                                         \
      (hSession, pEncryptedData, ulEncryptedDataLen, pData, pulDataLen))
// Plain bytes may lag behind the input, as padding can be told from data just at the end of the
// message.
#define P11_FN_DecryptUpdate(X)                                                             \
    X(DecryptUpdate, decryptUpdate,                                                         \
      (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen, \
       CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen),                                         \
      (hSession, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen))
// Bad padding or an incomplete last block shows up here, after earlier parts have already been
// handed out by C_DecryptUpdate.
#define P11_FN_DecryptFinal(X)                                                          \
    X(DecryptFinal, decryptFinal,                                                       \
      (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen), \
      (hSession, pLastPart, pulLastPartLen))
// Takes no key handle, unlike the Init functions for encrypting, signing and verifying.
#define P11_FN_DigestInit(X)                                                             \
    X(DigestInit, digestInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism), \
      (hSession, pMechanism))
// Does the whole digest in one call and cannot finish a digest begun with C_DigestUpdate; that
// takes C_DigestFinal. The size query through a null pDigest works as in C_Encrypt.
#define P11_FN_Digest(X)                                                                       \
    X(Digest, digest,                                                                          \
      (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest, \
       CK_ULONG_PTR pulDigestLen),                                                             \
      (hSession, pData, ulDataLen, pDigest, pulDigestLen))
// Has no output parameters; the running digest stays in the session.
#define P11_FN_DigestUpdate(X)                                             \
    X(DigestUpdate, digestUpdate,                                          \
      (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen), \
      (hSession, pPart, ulPartLen))
// Feeds the value of a secret key into the running digest by handle, so the application need not
// see the key bytes. It mixes freely with C_DigestUpdate.
#define P11_FN_DigestKey(X) \
    X(DigestKey, digestKey, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey), (hSession, hKey))
// pulDigestLen must hold the size of pDigest on entry, so a forwarder has to pass the caller's
// pointer or copy the value both ways.
#define P11_FN_DigestFinal(X)                                                       \
    X(DigestFinal, digestFinal,                                                     \
      (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen), \
      (hSession, pDigest, pulDigestLen))
// For signatures carried apart from the data, including MACs, so hKey may be a private or a secret
// key.
#define P11_FN_SignInit(X)                                                              \
    X(SignInit, signInit,                                                               \
      (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey), \
      (hSession, pMechanism, hKey))
// pulSignatureLen is a pointer, as the signature is output here; a null pSignature asks for its
// size.
#define P11_FN_Sign(X)                                                                            \
    X(Sign, sign,                                                                                 \
      (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature, \
       CK_ULONG_PTR pulSignatureLen),                                                             \
      (hSession, pData, ulDataLen, pSignature, pulSignatureLen))
// Produces nothing until C_SignFinal, so the result code is the one sign that a part was accepted.
#define P11_FN_SignUpdate(X)                                                                       \
    X(SignUpdate, signUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen), \
      (hSession, pPart, ulPartLen))
#define P11_FN_SignFinal(X)                                                               \
    X(SignFinal, signFinal,                                                               \
      (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen), \
      (hSession, pSignature, pulSignatureLen))
// Begins a signature from which the data itself can be recovered. The list has no update or final
// step for this kind, so C_SignRecover takes the data in one piece.
#define P11_FN_SignRecoverInit(X)                                                       \
    X(SignRecoverInit, signRecoverInit,                                                 \
      (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey), \
      (hSession, pMechanism, hKey))
#define P11_FN_SignRecover(X)                                                                     \
    X(SignRecover, signRecover,                                                                   \
      (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature, \
       CK_ULONG_PTR pulSignatureLen),                                                             \
      (hSession, pData, ulDataLen, pSignature, pulSignatureLen))
// Success leaves a verification active, to be ended by C_Verify or by C_VerifyUpdate calls and
// C_VerifyFinal.
#define P11_FN_VerifyInit(X)                                                            \
    X(VerifyInit, verifyInit,                                                           \
      (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey), \
      (hSession, pMechanism, hKey))
// ulSignatureLen is passed by value where C_Sign has a pointer, because the signature is input.
// There is no size query, and the verdict is the return code, with CKR_SIGNATURE_INVALID for a
// mismatch.
#define P11_FN_Verify(X)                                                                          \
    X(Verify, verify,                                                                             \
      (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature, \
       CK_ULONG ulSignatureLen),                                                                  \
      (hSession, pData, ulDataLen, pSignature, ulSignatureLen))
#define P11_FN_VerifyUpdate(X)                                             \
    X(VerifyUpdate, verifyUpdate,                                          \
      (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen), \
      (hSession, pPart, ulPartLen))
// Ends the verification whatever the verdict, so a second attempt with another signature must
// start again at C_VerifyInit.
#define P11_FN_VerifyFinal(X)                                                        \
    X(VerifyFinal, verifyFinal,                                                      \
      (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen), \
      (hSession, pSignature, ulSignatureLen))
#define P11_FN_VerifyRecoverInit(X)                                                     \
    X(VerifyRecoverInit, verifyRecoverInit,                                             \
      (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey), \
      (hSession, pMechanism, hKey))
// The signature comes first and the data second, the reverse of C_Verify, because the data is what
// the call produces.
#define P11_FN_VerifyRecover(X)                                                     \
    X(VerifyRecover, verifyRecover,                                                 \
      (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen, \
       CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen),                                 \
      (hSession, pSignature, ulSignatureLen, pData, pulDataLen))
// Advances two operations at once: the part is digested and encrypted. Both must have been started
// in the session, and each is closed by its own Final call.
#define P11_FN_DigestEncryptUpdate(X)                                     \
    X(DigestEncryptUpdate, digestEncryptUpdate,                           \
      (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen, \
       CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen),     \
      (hSession, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen))
// The digest runs over the decrypted bytes, not over the input, which makes it the counterpart of
// C_DigestEncryptUpdate.
#define P11_FN_DecryptDigestUpdate(X)                                                       \
    X(DecryptDigestUpdate, decryptDigestUpdate,                                             \
      (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen, \
       CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen),                                         \
      (hSession, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen))
// The signature covers the plain part, while the encrypted part is what comes back.
#define P11_FN_SignEncryptUpdate(X)                                       \
    X(SignEncryptUpdate, signEncryptUpdate,                               \
      (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen, \
       CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen),     \
      (hSession, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen))
// The decrypted bytes are returned before the verdict is known; that comes with C_VerifyFinal.
#define P11_FN_DecryptVerifyUpdate(X)                                                       \
    X(DecryptVerifyUpdate, decryptVerifyUpdate,                                             \
      (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen, \
       CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen),                                         \
      (hSession, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen))
// There is no input key: the mechanism and the template decide what is made, and phKey receives
// its handle.
#define P11_FN_GenerateKey(X)                                                               \
    X(GenerateKey, generateKey,                                                             \
      (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate, \
       CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey),                                       \
      (hSession, pMechanism, pTemplate, ulCount, phKey))
// The public half comes before the private half, both in the templates and in the handles. The
// types of the two halves are equal, so an exchange in one list would compile and mix up the keys.
#define P11_FN_GenerateKeyPair(X)                                                                \
    X(GenerateKeyPair, generateKeyPair,                                                          \
      (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,                                  \
       CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,                  \
       CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,                \
       CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey),                     \
      (hSession, pMechanism, pPublicKeyTemplate, ulPublicKeyAttributeCount, pPrivateKeyTemplate, \
       ulPrivateKeyAttributeCount, phPublicKey, phPrivateKey))
// hWrappingKey protects and hKey is protected; both are plain object handles, so the order is all
// that tells them apart. The length is a pointer and allows the usual size query.
#define P11_FN_WrapKey(X)                                                                      \
    X(WrapKey, wrapKey,                                                                        \
      (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hWrappingKey, \
       CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen),         \
      (hSession, pMechanism, hWrappingKey, hKey, pWrappedKey, pulWrappedKeyLen))
// The wrapped bytes are input here, so their length is passed by value. The template describes the
// key to be created, and phKey receives its handle.
#define P11_FN_UnwrapKey(X)                                                                      \
    X(UnwrapKey, unwrapKey,                                                                      \
      (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hUnwrappingKey, \
       CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,            \
       CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey),                                   \
      (hSession, pMechanism, hUnwrappingKey, pWrappedKey, ulWrappedKeyLen, pTemplate,            \
       ulAttributeCount, phKey))
// Like C_UnwrapKey, creates a key from a template, but its value comes from hBaseKey and the
// mechanism's parameters.
#define P11_FN_DeriveKey(X)                                                                \
    X(DeriveKey, deriveKey,                                                                \
      (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hBaseKey, \
       CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey), \
      (hSession, pMechanism, hBaseKey, pTemplate, ulAttributeCount, phKey))
#define P11_FN_SeedRandom(X)                                                                       \
    X(SeedRandom, seedRandom, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen), \
      (hSession, pSeed, ulSeedLen))
// ulRandomLen is by value: the call fills exactly that many bytes or fails, so there is no size
// query. RandomData goes without the usual p prefix, as in the standard's header.
#define P11_FN_GenerateRandom(X)                                                  \
    X(GenerateRandom, generateRandom,                                             \
      (CK_SESSION_HANDLE hSession, CK_BYTE_PTR RandomData, CK_ULONG ulRandomLen), \
      (hSession, RandomData, ulRandomLen))
// A leftover of parallel execution, like C_CancelFunction; version 2 modules answer
// CKR_FUNCTION_NOT_PARALLEL. Both still hold a place in the list and must stay here for the layout
// to match.
#define P11_FN_GetFunctionStatus(X) \
    X(GetFunctionStatus, getFunctionStatus, (CK_SESSION_HANDLE hSession), (hSession))
#define P11_FN_CancelFunction(X) \
    X(CancelFunction, cancelFunction, (CK_SESSION_HANDLE hSession), (hSession))
// Blocks until a slot event occurs unless flags contains CKF_DONT_BLOCK, so a wrapper should not
// hold a lock across it that other calls need.
#define P11_FN_WaitForSlotEvent(X)        \
    X(WaitForSlotEvent, waitForSlotEvent, \
      (CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved), (flags, pSlot, pReserved))

#ifdef __cplusplus
// The list is CK_FUNCTION_LIST's: as many entries, and designated initializers must follow the
// members' order.
#define P11_DESIGNATE_(Name, method, params, args) .C_##Name = nullptr,
// Placed after a leading 0, the expansions form the sum 0 +1 +1 and so on, with one term for each
// entry.
#define P11_COUNT_(Name, method, params, args) +1
// The real check is that the body compiles: a misspelled, repeated or misplaced name makes the
// initializer ill-formed.
constexpr bool p11FunctionsInListOrder() {
    // A member left out would just be initialised to null without an error, which is why the
    // entries are counted as well.
    constexpr CK_FUNCTION_LIST list = {.version = {}, P11_FUNCTIONS(P11_DESIGNATE_)};
    // Holds by construction, as the initializer sets the member to null; it gives the
    // static_assert a value to evaluate.
    return list.C_WaitForSlotEvent == nullptr;
}
static_assert(p11FunctionsInListOrder());
// Compares the entry count with the structure's real size. Measuring from C_Initialize takes in
// the version field and its padding: with 8-byte pointers and C_Initialize at offset 8, the size
// must be 8 + 68 * 8 = 552.
static_assert(0 P11_FUNCTIONS(P11_COUNT_) == 68 &&
              sizeof(CK_FUNCTION_LIST) ==
                  offsetof(CK_FUNCTION_LIST, C_Initialize) + 68 * sizeof(CK_C_Initialize));
#undef P11_DESIGNATE_
#undef P11_COUNT_
#endif
