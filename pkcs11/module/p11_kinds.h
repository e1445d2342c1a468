// How the module answers each PKCS#11 function of the shared list: P11_KIND_<Name> is
//   special  C_Initialize, C_Finalize, C_GetFunctionList: own entry points, never forwarded
//   lua      by the Lua program's function of the same name in the table C
//   own      in C by the front end
//   notimpl  not implemented (CKR_FUNCTION_NOT_SUPPORTED)
// P11_BY_KIND(prefix, Name) names the macro prefix<kind> of the function C_<Name>; a function of
// the list without a kind here names a macro that does not exist, and the build fails.
#pragma once

#include "primitives/p11_functions.h"

#define P11_BY_KIND(prefix, Name) P11_BY_KIND_(prefix, P11_KIND_##Name)
#define P11_BY_KIND_(prefix, kind) P11_PASTE_(prefix, kind)
#define P11_PASTE_(prefix, kind) prefix##kind

#define P11_KIND_Initialize special
#define P11_KIND_Finalize special
#define P11_KIND_GetInfo lua
#define P11_KIND_GetFunctionList special
#define P11_KIND_GetSlotList lua
#define P11_KIND_GetSlotInfo lua
#define P11_KIND_GetTokenInfo lua
#define P11_KIND_GetMechanismList own
#define P11_KIND_GetMechanismInfo lua
#define P11_KIND_InitToken notimpl
#define P11_KIND_InitPIN lua
#define P11_KIND_SetPIN lua
#define P11_KIND_OpenSession lua
#define P11_KIND_CloseSession lua
#define P11_KIND_CloseAllSessions lua
#define P11_KIND_GetSessionInfo lua
#define P11_KIND_GetOperationState notimpl
#define P11_KIND_SetOperationState notimpl
#define P11_KIND_Login lua
#define P11_KIND_Logout lua
#define P11_KIND_CreateObject lua
#define P11_KIND_CopyObject notimpl
#define P11_KIND_DestroyObject lua
#define P11_KIND_GetObjectSize lua
#define P11_KIND_GetAttributeValue lua
#define P11_KIND_SetAttributeValue lua
#define P11_KIND_FindObjectsInit lua
#define P11_KIND_FindObjects lua
#define P11_KIND_FindObjectsFinal lua
#define P11_KIND_EncryptInit notimpl
#define P11_KIND_Encrypt notimpl
#define P11_KIND_EncryptUpdate notimpl
#define P11_KIND_EncryptFinal notimpl
#define P11_KIND_DecryptInit lua
#define P11_KIND_Decrypt lua
#define P11_KIND_DecryptUpdate notimpl
#define P11_KIND_DecryptFinal notimpl
#define P11_KIND_DigestInit lua
#define P11_KIND_Digest lua
#define P11_KIND_DigestUpdate lua
#define P11_KIND_DigestKey notimpl
#define P11_KIND_DigestFinal lua
#define P11_KIND_SignInit lua
#define P11_KIND_Sign lua
#define P11_KIND_SignUpdate lua
#define P11_KIND_SignFinal lua
#define P11_KIND_SignRecoverInit notimpl
#define P11_KIND_SignRecover notimpl
#define P11_KIND_VerifyInit notimpl
#define P11_KIND_Verify notimpl
#define P11_KIND_VerifyUpdate notimpl
#define P11_KIND_VerifyFinal notimpl
#define P11_KIND_VerifyRecoverInit notimpl
#define P11_KIND_VerifyRecover notimpl
#define P11_KIND_DigestEncryptUpdate notimpl
#define P11_KIND_DecryptDigestUpdate notimpl
#define P11_KIND_SignEncryptUpdate notimpl
#define P11_KIND_DecryptVerifyUpdate notimpl
#define P11_KIND_GenerateKey notimpl
#define P11_KIND_GenerateKeyPair lua
#define P11_KIND_WrapKey notimpl
#define P11_KIND_UnwrapKey notimpl
#define P11_KIND_DeriveKey notimpl
#define P11_KIND_SeedRandom notimpl
#define P11_KIND_GenerateRandom notimpl
#define P11_KIND_GetFunctionStatus notimpl
#define P11_KIND_CancelFunction notimpl
#define P11_KIND_WaitForSlotEvent own
