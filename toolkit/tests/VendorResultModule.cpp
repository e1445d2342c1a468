// A PKCS#11 module whose every call but C_Initialize and C_Finalize fails with a vendor-defined
// result wider than 32 bits, as no token at hand gives one.
#include <p11-kit/pkcs11.h>

namespace {

constexpr CK_RV wideResult = 0x8000000000000123UL;

CK_RV succeed(void*) {
    return CKR_OK;
}

CK_RV fail(CK_BBOOL, CK_SLOT_ID_PTR, CK_ULONG_PTR) {
    return wideResult;
}

CK_RV failInfo(CK_INFO_PTR) {
    return wideResult;
}

}  // namespace

extern "C" CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    static CK_FUNCTION_LIST functions = [] {
        CK_FUNCTION_LIST f{};
        f.version = {2, 20};
        f.C_Initialize = succeed;
        f.C_Finalize = succeed;
        f.C_GetInfo = failInfo;
        f.C_GetSlotList = fail;
        return f;
    }();
    *list = &functions;
    return CKR_OK;
}
