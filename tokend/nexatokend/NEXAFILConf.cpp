/*
 * Gathers key and value pairs from the conf files of one folder into a single list. readSettings
 * takes the paths in the order confFiles gives them, puts each through trustedFile, and then
 * either parses it into the list or reports it to the caller. Repeated keys stay separate entries
 * in file order, so whoever walks the list decides which one counts. Values can be key material,
 * which is why wipeSettings overwrites them before emptying the list.
 */
#include "tokend/nexatokend/NEXAFILConf.h"

#include "tokend/kit/Daemon.h"

#include <openssl/crypto.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// Leading blanks; trailing blanks and line feeds (carriage returns stay).
std::string trim(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos)
        return {};
    size_t end = text.find_last_not_of(" \t\n");
    return text.substr(begin, end + 1 - begin);
}

}  // namespace

bool trustedFile(const std::string& path) {
    // stat follows symbolic links, so owner and mode are those of the link's target.
    struct stat st {};
    if (path.empty() || path[0] != '/' || stat(path.c_str(), &st) != 0)
        return false;
    return S_ISREG(st.st_mode) && (st.st_uid == 0 || st.st_uid == geteuid()) &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

static void readConfFile(const std::string& path, Settings& settings) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "re"), std::fclose);
    if (!file)
        return;
    char line[1024];
    for (;;) {
        std::memset(line, 0, sizeof line);
        if (!std::fgets(line, sizeof line, file.get()))
            break;
        std::string text = trim(line);
        size_t equals = text.find('=');
        if (text.empty() || text[0] == '#' || text[0] == ';' || equals == std::string::npos)
            continue;
        // Only the first equals sign divides: a=b=c gives key a and value b=c.
        settings.emplace_back(trim(text.substr(0, equals)), trim(text.substr(equals + 1)));
        OPENSSL_cleanse(text.data(), text.size());
    }
    OPENSSL_cleanse(line, sizeof line);
}

Settings readSettings(const std::string& folder,
                      const std::function<void(const std::string&)>& refused) {
    Settings settings;
    for (auto& path : nexa::tokend::confFiles(folder)) {
        if (trustedFile(path))
            readConfFile(path, settings);
        else if (refused)
            refused(path);
    }
    return settings;
}

void wipeSettings(Settings& settings) {
    for (auto& [key, value] : settings)
        OPENSSL_cleanse(value.data(), value.size());
    settings.clear();
}
