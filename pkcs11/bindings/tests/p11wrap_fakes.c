/* Test objects for p11wrap's load failures: one without C_GetFunctionList, one whose
   C_Initialize fails. */
#include <p11-kit/pkcs11.h>

#ifdef NO_FUNCTION_LIST
int p11wrap_fake_marker(void) {
    return 1;
}
#else
static CK_RV notInitialised(CK_VOID_PTR info) {
    (void)info;
    return CKR_CRYPTOKI_NOT_INITIALIZED;
}

static CK_RV failing(CK_VOID_PTR args) {
    (void)args;
    return CKR_DEVICE_ERROR;
}

static CK_FUNCTION_LIST functions;

CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    functions.version.major = 2;
    functions.version.minor = 20;
    functions.C_Initialize = failing;
    functions.C_GetInfo = (CK_C_GetInfo)notInitialised;
    *list = &functions;
    return CKR_OK;
}
#endif
