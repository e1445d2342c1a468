// Entry points of the PKCS#11 module libnexapki beside PKCS#11's own C_ functions: the module's
// own implementation (the IC_ layer, one function per PKCS#11 function), two extras and the hook
// plug-in that the configuration file may name.
//
// A hook plug-in is a library in the module's folder that exports C_GetFunctionList and may
// export P_Init. P_Init receives the IC_ list, so that the plug-in can call the module's own
// implementation; every entry the plug-in's list fills takes the place of the module's own.
#pragma once

#include "pkcs11/core/dyn_library.h"
#include "primitives/p11_functions.h"

#define P11_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

#define P11_DECLARE_IC(Name, method, params, args) P11_EXPORT CK_RV IC_##Name params;
P11_FUNCTIONS(P11_DECLARE_IC)
#undef P11_DECLARE_IC

/* Extras outside PKCS#11; both answer CKR_FUNCTION_NOT_SUPPORTED. */
P11_EXPORT CK_RV C_LoadTest(void);
P11_EXPORT CK_RV C_LoadCode(void);

/* The loaded hook plug-in and the function list it gave, or null. */
P11_EXPORT extern DYN_LIBRARY* g_hHookPlugin;
P11_EXPORT extern CK_FUNCTION_LIST_PTR g_pHookPluginFnList;

typedef void (*P_Init_fn)(CK_FUNCTION_LIST_PTR internalList);

#ifdef __cplusplus
}
#endif
