/*
 * Binds one PKCS#11 function list, taken from the linked-in token or from a library opened at run
 * time, and forwards calls through it. The constructors either set functionList or leave it null.
 * The macro-generated methods all go through call, which tests the list and then the entry before
 * calling it.
 */
#include "CryptokiLibrary.h"

#include <dlfcn.h>

#include <cstdio>

// The built-in software token's entry, present when the program links the softtoken library
// (whose target makes the linker take it): the toolkit itself never depends on the token.
extern "C" CK_RV softtoken_getFunctionList(CK_FUNCTION_LIST_PTR_PTR list) __attribute__((weak));

CryptokiLibrary::CryptokiLibrary() {
    // An unlinked weak function has a null address, so the address is tested before the call.
    if (!softtoken_getFunctionList || softtoken_getFunctionList(&functionList) != CKR_OK)
        functionList = nullptr;
}

CryptokiLibrary::CryptokiLibrary(const char* path) {
    libraryHandle = dlopen(path, RTLD_LAZY | RTLD_LOCAL);
    if (!libraryHandle) {
        const char* message = dlerror();
        std::printf("\n%s\n", message ? message : "");
        std::fflush(stdout);
        return;
    }
    auto getFunctionList =
        reinterpret_cast<CK_C_GetFunctionList>(dlsym(libraryHandle, "C_GetFunctionList"));
    if (!getFunctionList || getFunctionList(&functionList) != CKR_OK)
        functionList = nullptr;
}

CryptokiLibrary::~CryptokiLibrary() {
    if (functionList)
        finalize(nullptr);
}

template <auto entry, class... Args>
CK_RV CryptokiLibrary::call(Args... args) {
    if (!functionList)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    auto function = functionList->*entry;
    if (!function)
        return CKR_FUNCTION_NOT_SUPPORTED;
    return function(args...);
}

CK_RV CryptokiLibrary::initialize() {
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    return initialize(&args);
}

// args brings its own parentheses and so forms the whole argument list of call.
#define CRYPTOKI_LIBRARY_CALL(Name, method, params, args) \
    CK_RV CryptokiLibrary::method params {                \
        return call<&CK_FUNCTION_LIST::C_##Name> args;    \
    }
P11_CALLS(CRYPTOKI_LIBRARY_CALL)
#undef CRYPTOKI_LIBRARY_CALL
