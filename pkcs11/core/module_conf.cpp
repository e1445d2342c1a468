#include "pkcs11/core/module_conf.h"

#include "pkcs11/core/module_path.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace nexa {

std::string ModuleConfPath() {
    const size_t length = GetCurrentModulePath(nullptr, 0);
    if (length == 0)
        return {};
    std::vector<char> path(length + 1);
    if (GetCurrentModulePath(path.data(), path.size()) != length)
        return {};
    return std::string(path.data(), length) + ".conf";
}

bool ForEachConfLine(const char* path, const std::function<void(const char*)>& apply) {
    const std::unique_ptr<FILE, int (*)(FILE*)> conf(fopen(path, "re"), fclose);
    if (!conf)
        return false;
    char line[1024];
    bool lineStart = true;
    while (fgets(line, sizeof line, conf.get())) {
        if (lineStart)
            apply(line);
        lineStart = std::strchr(line, '\n') != nullptr;
    }
    return true;
}

std::optional<std::string> ReadModuleSetting(std::string_view key) {
    try {
        const std::string confPath = ModuleConfPath();
        if (confPath.empty())
            return std::nullopt;
        std::optional<std::string> value;
        ForEachConfLine(confPath.c_str(), [&](const char* text) {
            const std::string_view line(text);
            if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0 ||
                line[key.size()] != '=')
                return;
            const auto first = line.find_first_not_of(" \t", key.size() + 1);
            const auto last = line.find_last_not_of(" \t\r\n");
            value = (first == std::string_view::npos || last < first)
                        ? std::string()
                        : std::string(line.substr(first, last - first + 1));
        });
        return value;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace nexa
