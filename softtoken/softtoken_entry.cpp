// The entry of the built-in software token: one process-wide SoftToken, reached through a static
// PKCS#11 function list (version 2.0) whose entries forward to it under one process-wide mutex.
// The instance comes into being at the first C_GetFunctionList (with a list pointer) or
// C_Initialize and lives until the process ends; PKCS11SLOT is read then and only then.

#include "softtoken_entry.h"

#include "SoftToken.h"
#include "primitives/p11_functions.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {

using nexa::SoftToken;

std::mutex& entryMutex() {
    static std::mutex m;
    return m;
}

// Four disk slots named after PKCS11SLOT followed by 01 to 04, or none without it.
SoftToken& instance() {
    static SoftToken* const token = [] {
        std::vector<std::string> paths;
        if (const char* base = std::getenv("PKCS11SLOT"))
            for (int i = 1; i <= 4; ++i) {
                char number[8];
                std::snprintf(number, sizeof number, "%.2d", i);
                paths.push_back(std::string(base) + number);
            }
        // Never destroyed: callers may still hold handles when the process ends.
        return new SoftToken(paths);
    }();
    return *token;
}

// Runs a method of the instance under the mutex; nothing thrown leaves the library.
template <class Method>
CK_RV call(Method method) {
    try {
        std::lock_guard<std::mutex> lock(entryMutex());
        return method(instance());
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

}  // namespace

// The trampolines: each function's arguments, unchanged, to the method of the same name.
#define SOFTTOKEN_TRAMPOLINE(Name, method, params, args)          \
    extern "C" CK_RV softtoken_C_##Name params {                  \
        return call([&](SoftToken& t) { return t.method args; }); \
    }
P11_CALLS(SOFTTOKEN_TRAMPOLINE)
#undef SOFTTOKEN_TRAMPOLINE

namespace {

CK_FUNCTION_LIST functionList;

void fillFunctionList() {
    functionList.version = {2, 0};
#define SOFTTOKEN_LIST_ENTRY(Name, method, params, args) functionList.C_##Name = softtoken_C_##Name;
    P11_FUNCTIONS(SOFTTOKEN_LIST_ENTRY)
#undef SOFTTOKEN_LIST_ENTRY
}

}  // namespace

extern "C" CK_RV softtoken_C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
    if (ppFunctionList == nullptr)
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = call([](SoftToken&) {
        fillFunctionList();
        return CKR_OK;
    });
    if (rv == CKR_OK)
        *ppFunctionList = &functionList;
    return rv;
}

extern "C" CK_RV softtoken_getFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
    return softtoken_C_GetFunctionList(ppFunctionList);
}
