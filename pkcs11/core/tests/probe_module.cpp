// A stand-in for a shared object that carries the middleware's helpers (the PKCS#11 module):
// tests load copies of it under chosen names to see what the helpers make of their own path.
#include "pkcs11/core/clog.h"
#include "pkcs11/core/gui_plugin.h"
#include "pkcs11/core/module_path.h"

#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))

PROBE_EXPORT size_t probe_module_path(char* buffer, size_t size) {
    return GetCurrentModulePath(buffer, size);
}
PROBE_EXPORT GUI_PLUGIN* probe_load_extplg() {
    return load_extplg();
}
PROBE_EXPORT void probe_trace(const char* text) {
    cLogTrace(text);
}
