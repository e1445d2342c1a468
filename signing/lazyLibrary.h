// A shared library the program needs only for a few rarely used features (network posts, the
// Secret Service), opened on first use instead of at start, so its dependency chain costs nothing
// to a run that never uses it. Opened with RTLD_NOW | RTLD_LOCAL and never closed.
#pragma once

#include <dlfcn.h>

class LazyLibrary {
public:
    explicit LazyLibrary(const char* soname) : handle(dlopen(soname, RTLD_NOW | RTLD_LOCAL)) {}
    LazyLibrary(const LazyLibrary&) = delete;
    LazyLibrary& operator=(const LazyLibrary&) = delete;

    // Points *slot at the named function of the library (or of one it depends on); false when the
    // library did not load or lacks it.
    template <class Function>
    bool bind(const char* name, Function** slot) const {
        *slot = handle ? reinterpret_cast<Function*>(dlsym(handle, name)) : nullptr;
        return *slot != nullptr;
    }

private:
    void* handle;
};
