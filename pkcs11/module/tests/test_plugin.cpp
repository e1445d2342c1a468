// A hook plug-in for the module's tests. P_Init keeps the module's internal list; the plug-in's
// own list is that list with C_GetInfo answered here and C_Sign left empty, so that C_Sign goes
// to the module's own implementation. Its C_Initialize starts the module's own layer through the
// internal list, or fails with the code in NEXA_TEST_PLUGIN_RV when that is set.
#include <p11-kit/pkcs11.h>

#include <cstdlib>
#include <cstring>

#define PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

CK_FUNCTION_LIST_PTR g_internal = nullptr;
CK_FUNCTION_LIST g_list;

CK_RV pluginInitialize(CK_VOID_PTR args) {
    if (const char* rv = getenv("NEXA_TEST_PLUGIN_RV"))
        return strtoul(rv, nullptr, 0);
    return g_internal->C_Initialize(args);
}

CK_RV pluginGetInfo(CK_INFO_PTR info) {
    const CK_RV rv = g_internal->C_GetInfo(info);
    if (rv == CKR_OK)
        memcpy(info->libraryDescription, "test plug-in                    ", 32);
    return rv;
}

}  // namespace

PLUGIN_EXPORT void P_Init(CK_FUNCTION_LIST_PTR internal) {
    g_internal = internal;
}

// The list P_Init received, for the test to compare with the module's IC_GetFunctionList.
PLUGIN_EXPORT CK_FUNCTION_LIST_PTR plugin_received_list() {
    return g_internal;
}

PLUGIN_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    if (!g_internal)
        return CKR_GENERAL_ERROR;
    g_list = *g_internal;
    g_list.C_Initialize = pluginInitialize;
    g_list.C_GetInfo = pluginGetInfo;
    g_list.C_Sign = nullptr;
    *list = &g_list;
    return CKR_OK;
}
