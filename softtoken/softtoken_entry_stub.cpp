// Stands in for the software token's entry until the token itself is built: binding to it fails,
// so a CryptokiLibrary made by the default constructor stays unbound.
#include <p11-kit-1/p11-kit/pkcs11.h>

extern "C" CK_RV softtoken_getFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    (void)list;
    return CKR_FUNCTION_FAILED;
}
