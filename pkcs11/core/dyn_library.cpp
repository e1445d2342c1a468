/*
 * Wraps dlopen handles in heap objects that the caller owns from dyn_LoadLibrary until
 * dyn_FreeLibrary. Addresses from dyn_GetProcAddress must not be used once the library has been
 * unloaded.
 */
#include "pkcs11/core/dyn_library.h"

#include "pkcs11/core/clog.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <new>

extern "C" {

DYN_LIBRARY* dyn_LoadLibrary(const char* path) {
    if (!path)
        return nullptr;
    struct stat st {};
    if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
        cLogTracef("dyn_LoadLibrary(): %s is a directory", path);
        return nullptr;
    }
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // dlerror describes the latest failure and clears it, so it is read once, before anything
        // else can replace the text.
        const char* reason = dlerror();
        cLogTracef("dyn_LoadLibrary(): dlopen(%s) failed: %s", path, reason ? reason : "");
        return nullptr;
    }
    // Without memory for the wrapper the handle would have no owner, so it is closed again.
    DYN_LIBRARY* library = new (std::nothrow) DYN_LIBRARY{handle};
    if (!library)
        dlclose(handle);
    return library;
}

void* dyn_GetProcAddress(DYN_LIBRARY* library, const char* name) {
    if (!library || !library->handle || !name)
        return nullptr;
    return dlsym(library->handle, name);
}

int dyn_FreeLibrary(DYN_LIBRARY* library) {
    if (!library)
        return 0;
    if (library->handle)
        dlclose(library->handle);
    delete library;
    return 1;
}

}  // extern "C"
