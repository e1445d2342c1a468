// A copy of the probe module loaded under a chosen path (a copy, so that every load is a fresh
// object with its own state and its own idea of its path).
#pragma once

#include "pkcs11/core/gui_plugin.h"

#include <dlfcn.h>

#include <filesystem>
#include <stdexcept>
#include <string>

class Probe {
public:
    // Copies the module to copyPath and loads it through loadPath (the same file, or a symlink).
    Probe(const std::filesystem::path& copyPath, const std::filesystem::path& loadPath) {
        std::filesystem::copy_file(NEXA_CORE_PROBE, copyPath,
                                   std::filesystem::copy_options::overwrite_existing);
        handle_ = dlopen(loadPath.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle_)
            throw std::runtime_error(dlerror());
        modulePath = reinterpret_cast<decltype(modulePath)>(dlsym(handle_, "probe_module_path"));
        loadHelper = reinterpret_cast<decltype(loadHelper)>(dlsym(handle_, "probe_load_extplg"));
        trace = reinterpret_cast<decltype(trace)>(dlsym(handle_, "probe_trace"));
        if (!modulePath || !loadHelper || !trace)
            throw std::runtime_error("probe entry points missing");
    }
    explicit Probe(const std::filesystem::path& path) : Probe(path, path) {}
    ~Probe() { dlclose(handle_); }
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    void* handle() const { return handle_; }

    size_t (*modulePath)(char*, size_t) = nullptr;
    GUI_PLUGIN* (*loadHelper)() = nullptr;
    void (*trace)(const char*) = nullptr;

private:
    void* handle_ = nullptr;
};
