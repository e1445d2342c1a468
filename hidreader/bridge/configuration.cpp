/*
 * Loads key=value settings from a file and lets them count only if the MAC in its last line
 * matches. The same string goes through checkConfigurationMac and then parse, so nothing can
 * change between check and use. A file that can't be read or fails the check leaves the
 * configuration empty, and driverDeviceList then falls back to the built-in lists.
 */
#include "hidreader/bridge/configuration.h"

#include "pkcs11/core/module_conf.h"
#include "pkcs11/core/secure_messaging.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <mutex>

namespace {

constexpr size_t kMaxFileSize = 256 * 1024;
// Both lengths are the most characters one piece may hold; a longer line goes on in the next
// piece.
constexpr size_t kMacLineRead = 1022;
constexpr size_t kPairLineRead = 258;

// The file's bytes, read once: a regular file (no symbolic link) of bounded size, else empty.
bool readConfigurationFile(const std::string& path, std::string& out) {
    // O_NONBLOCK keeps the open from hanging on a FIFO, which the S_ISREG test on the open
    // descriptor then turns away.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && size_t(st.st_size) <= kMaxFileSize;
    char buffer[4096];
    while (ok) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        out.append(buffer, size_t(n));
        // Checked again after each chunk, since the file may grow after fstat.
        ok = out.size() <= kMaxFileSize;
    }
    close(fd);
    return ok;
}

// Splits content into pieces as fgets with a buffer of `room` characters would.
std::vector<std::string> pieces(const std::string& content, size_t room) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < content.size()) {
        // With room 4, "abcdef\n" yields "abcd" and "ef\n"; a piece keeps its newline and is never
        // empty.
        size_t end = content.find('\n', at);
        end = end == std::string::npos ? content.size() : end + 1;
        if (end - at > room)
            end = at + room;
        out.push_back(content.substr(at, end - at));
        at = end;
    }
    return out;
}

}  // namespace

void bridgeConfigurationKey(unsigned char key[24]) {
    nexa::ParseHex(NEXA_BRIDGE_CONF_KEY, key, 24);
}

bool checkConfigurationMac(const std::string& content, const unsigned char key[24]) {
    std::vector<std::string> lines = pieces(content, kMacLineRead);
    // At least one line must stand before the MAC line.
    if (lines.size() < 2 || lines.size() > size_t(Configuration::kMaxLines))
        return false;
    for (std::string& line : lines) {
        if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0)
            line.resize(line.size() - 2);
        else if (!line.empty() && line.back() == '\n')
            line.pop_back();
    }
    std::string input;
    for (size_t i = 0; i + 1 < lines.size(); ++i)
        input += lines[i];
    unsigned char mac[8];
    const bool made =
        MAC3_ISO9797_mac_padded(key, reinterpret_cast<const unsigned char*>(input.data()),
                                input.size(), mac) == 1;
    OPENSSL_cleanse(input.data(), input.size());
    if (!made)
        return false;
    char text[17];
    for (int i = 0; i < 8; ++i)
        snprintf(text + 2 * i, 3, "%02X", mac[i]);
    // The match is exact: lower-case digits, a trailing space or an empty line after the MAC make
    // it fail.
    return lines.back() == text;
}

Configuration* Configuration::GetInstance(const char* path) {
    assert(path != nullptr);
    static std::once_flag once;
    static Configuration* instance = nullptr;
    // Only the first call's path counts; later calls get the same instance, which is never
    // deleted.
    std::call_once(once, [path] {
        unsigned char key[24];
        bridgeConfigurationKey(key);
        instance = new Configuration(path, key);
        OPENSSL_cleanse(key, sizeof key);
    });
    return instance;
}

Configuration::Configuration(const char* path, const unsigned char key[24]) {
    std::string content;
    if (path && readConfigurationFile(std::string(path) + ".conf", content) &&
        checkConfigurationMac(content, key))
        parse(content);
}

std::unique_ptr<Configuration> Configuration::fromContent(const std::string& content,
                                                          const unsigned char key[24]) {
    std::unique_ptr<Configuration> configuration(new Configuration);
    if (checkConfigurationMac(content, key))
        configuration->parse(content);
    return configuration;
}

Configuration::~Configuration() = default;

void Configuration::parse(const std::string& content) {
    // Lines are cut at 258 characters here, and the rest of a longer one is read as a line of its
    // own. The MAC line has no '=' and becomes a key with an empty value, so count() includes it
    // unless kMaxPairs is reached first.
    for (const std::string& piece : pieces(content, kPairLineRead)) {
        if (int(m_keys.size()) == kMaxPairs)
            break;
        if (piece[0] == ';' || piece[0] == '_' || piece[0] == '#')
            continue;
        const size_t eq = piece.find('=');
        if (eq == 0)
            continue;
        if (eq == std::string::npos) {
            m_keys.push_back(piece);
            m_values.emplace_back();
            continue;
        }
        std::string value = piece.substr(eq + 1);
        if (!value.empty() && value.back() == '\n')
            value.pop_back();
        m_keys.push_back(piece.substr(0, eq));
        m_values.push_back(std::move(value));
    }
}

const char* Configuration::getValue(const char* key) const {
    // The pointer returned belongs to this object and lives no longer than it does.
    for (size_t i = 0; i < m_keys.size(); ++i)
        if (strcasecmp(m_keys[i].c_str(), key) == 0)
            return m_values[i].c_str();
    return nullptr;
}

std::string driverDeviceList(const Configuration& configuration, const char* driverKey) {
    // A key present with an empty value gives an empty list, not the built-in one, as getValue
    // returns null only for a missing key.
    if (const char* value = configuration.getValue(driverKey))
        return value;
    if (strcasecmp(driverKey, "tokndriver") == 0)
        return NEXA_BRIDGE_TOKEN_DEVICES;
    if (strcasecmp(driverKey, "nfctokndriver") == 0)
        return NEXA_BRIDGE_NFC_DEVICES;
    return {};
}
