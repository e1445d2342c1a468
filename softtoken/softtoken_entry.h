#pragma once
// The built-in software token's entry points. Every C_ function of PKCS#11 has a softtoken_C_
// trampoline reached through the list; no C_ name is exported.

#include <p11-kit/pkcs11.h>

extern "C" {
// The list of the built-in token (creating the token on the first call with a list pointer);
// CKR_ARGUMENTS_BAD for a null pointer.
CK_RV softtoken_C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList);
// The same: the entry the toolkit's CryptokiLibrary binds to.
CK_RV softtoken_getFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList);
}
