// The PKCS#11 module as its hosts see it: a fresh copy of libnexapki.so in a folder of its own,
// with a configuration file beside it, loaded with dlopen (and, the module staying mapped, with
// state of its own: every copy is another file).
// The copy runs the contract program (P11_MAINLUA), which records every call it receives in a
// file of the folder; its trace log goes to the folder's "log".
#pragma once

#include "test_environment.h"
#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>

#include <dlfcn.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

struct ModuleOptions {
    std::string conf;    // the configuration file's text; none when empty
    std::string script;  // Lua text for the contract program (P11_TEST_SCRIPT)
    std::optional<std::string> program =
        ContractProgramPath();  // P11_MAINLUA; none: the embedded one
    std::string subfolder;      // the module's folder inside the test's

    ModuleOptions& withConf(std::string text) {
        conf = std::move(text);
        return *this;
    }
    ModuleOptions& withScript(std::string text) {
        script = std::move(text);
        return *this;
    }
    ModuleOptions& withProgram(std::optional<std::string> path) {
        program = std::move(path);
        return *this;
    }
    ModuleOptions& inSubfolder(std::string name) {
        subfolder = std::move(name);
        return *this;
    }
};

// The lines of a record file, which is removed (none: no lines).
inline std::vector<std::string> TakeLines(const std::filesystem::path& file) {
    std::vector<std::string> lines;
    if (std::filesystem::exists(file)) {
        std::istringstream in(peerkit::readFile<std::string>(file));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        std::filesystem::remove(file);
    }
    return lines;
}

class ModuleCopy {
public:
    explicit ModuleCopy(const ModuleOptions& options = {})
        : path_(dir_ / options.subfolder / "libnexapki.so"),
          record_(dir_ / "record.txt"),
          program_("P11_MAINLUA", options.program),
          recordEnv_("P11_TEST_RECORD", record_.string()),
          scriptEnv_("P11_TEST_SCRIPT", options.script.empty()
                                            ? std::nullopt
                                            : std::optional<std::string>(options.script)),
          traceEnv_("NEXA_TRACE_DIR", (dir_ / "log").string()) {
        std::filesystem::create_directory(dir_ / "log");
        std::filesystem::create_directories(path_.parent_path());
        std::filesystem::copy_file(NEXA_MODULE, path_);
        if (!options.conf.empty())
            peerkit::writeFile(path_.string() + ".conf", options.conf);
        handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle_)
            throw std::runtime_error(dlerror());
        auto getList = reinterpret_cast<CK_C_GetFunctionList>(symbol("C_GetFunctionList"));
        auto getInternal = reinterpret_cast<CK_C_GetFunctionList>(symbol("IC_GetFunctionList"));
        if (getList(&f) != CKR_OK || getInternal(&internal) != CKR_OK)
            throw std::runtime_error("no function list");
    }
    ~ModuleCopy() {
        if (f)
            f->C_Finalize(nullptr);
        dlclose(handle_);
    }
    ModuleCopy(const ModuleCopy&) = delete;
    ModuleCopy& operator=(const ModuleCopy&) = delete;

    void* symbol(const char* name) const {
        void* address = dlsym(handle_, name);
        if (!address)
            throw std::runtime_error(std::string("missing export ") + name);
        return address;
    }
    template <class T>
    T& variable(const char* name) const {
        return *static_cast<T*>(symbol(name));
    }

    // The test's folder (holding the record, the trace log and the module's folder).
    const std::filesystem::path& folder() const { return dir_.path(); }
    const std::filesystem::path& path() const { return path_; }

    // The calls the program recorded so far (and forgets them).
    std::vector<std::string> takeRecords() { return TakeLines(record_); }

    // The deciphered trace log.
    std::string trace() const {
        std::string text;
        for (const auto& entry : std::filesystem::directory_iterator(dir_ / "log"))
            text += peerkit::decipherTraceLog(entry.path(), NEXA_LOG_KEY, NEXA_LOG_IV);
        return text;
    }

    CK_FUNCTION_LIST_PTR f = nullptr;         // the public list
    CK_FUNCTION_LIST_PTR internal = nullptr;  // the IC_ list

private:
    peerkit::TempDir dir_;
    std::filesystem::path path_, record_;
    ScopedEnv program_, recordEnv_, scriptEnv_, traceEnv_;
    void* handle_ = nullptr;
};

// True when every text of wanted occurs in text, in that order.
inline bool ContainsInOrder(const std::string& text, const std::vector<std::string>& wanted) {
    size_t at = 0;
    for (const auto& w : wanted) {
        at = text.find(w, at);
        if (at == std::string::npos)
            return false;
        at += w.size();
    }
    return true;
}
