// Loader of other shared libraries (hook plug-ins, other PKCS#11 libraries).
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DYN_LIBRARY {
    void* handle; /* dlopen handle */
} DYN_LIBRARY;

/* Loads the library with immediate binding and local symbols; null for a directory or when the
   library cannot be loaded (the reason is traced). */
DYN_LIBRARY* dyn_LoadLibrary(const char* path);
/* The entry point, or null for a null handle or an unknown name. */
void* dyn_GetProcAddress(DYN_LIBRARY* library, const char* name);
/* 0 for a null handle, else 1 after unloading and freeing it. */
int dyn_FreeLibrary(DYN_LIBRARY* library);

#ifdef __cplusplus
}
#endif
