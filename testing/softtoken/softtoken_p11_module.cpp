// The built-in token as a PKCS#11 module for outside hosts (pkcs11-tool, PyKCS11, benchmarks):
// it exports C_GetFunctionList and nothing else.

#include "softtoken_entry.h"

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(
    CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
    return softtoken_C_GetFunctionList(ppFunctionList);
}
