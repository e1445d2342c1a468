// The file path of the loaded object (shared library or program) that holds an address.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Fills buffer (when given) with zeros, then copies the absolute path of the object holding
   address when it fits with its terminating NUL. Returns the path's length (also when it did not
   fit), 0 when unknown. The directory part is resolved; the file name is kept as it was loaded,
   so that "<path>.conf" follows the name the object was loaded under. In a program the path of
   the executable is taken from /proc/self/exe. */
size_t GetModulePathFromAddress(const void* address, char* buffer, size_t size);

/* The same for the object that carries this library. */
size_t GetCurrentModulePath(char* buffer, size_t size);

#ifdef __cplusplus
}
#endif
