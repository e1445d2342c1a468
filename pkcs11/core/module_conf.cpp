#include "pkcs11/core/module_conf.h"

#include "pkcs11/core/module_path.h"

#include <fstream>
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

std::optional<std::string> ReadModuleSetting(std::string_view key) {
    try {
        const std::string confPath = ModuleConfPath();
        if (confPath.empty())
            return std::nullopt;
        std::ifstream conf(confPath);
        std::optional<std::string> value;
        std::string line;
        while (std::getline(conf, line)) {
            if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0 || line[key.size()] != '=')
                continue;
            const auto first = line.find_first_not_of(" \t", key.size() + 1);
            const auto last = line.find_last_not_of(" \t\r\n");
            value = (first == std::string::npos || last < first) ? std::string() : line.substr(first, last - first + 1);
        }
        return value;
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace nexa
