// The bridge's configuration file: the program's path + ".conf", accepted only when its last line
// is the ISO/IEC 9797-1 MAC algorithm 3 of the other lines (joined without their line ends) under
// the configuration key, as 16 upper-case hex digits. The file is read once, at most 256 lines
// and 256 KiB, and the bytes checked are the bytes parsed.
#pragma once

#include <memory>
#include <string>
#include <vector>

// The configuration key (24 bytes) from the build setting NEXA_BRIDGE_CONF_KEY.
void bridgeConfigurationKey(unsigned char key[24]);

// Whether the file's content carries a valid MAC line under key.
bool checkConfigurationMac(const std::string& content, const unsigned char key[24]);

class Configuration {
public:
    static constexpr int kMaxPairs = 50;
    static constexpr int kMaxLines = 256;

    // The process's instance, made on first call from path (".conf" is appended).
    static Configuration* GetInstance(const char* path);
    // Reads path + ".conf" under key.
    Configuration(const char* path, const unsigned char key[24]);
    // The pairs of a file's content, when its MAC line holds under key.
    static std::unique_ptr<Configuration> fromContent(const std::string& content,
                                                      const unsigned char key[24]);
    ~Configuration();
    Configuration(const Configuration&) = delete;
    Configuration& operator=(const Configuration&) = delete;

    // The value of the first pair whose key equals key ignoring case, or null.
    const char* getValue(const char* key) const;
    int count() const { return int(m_keys.size()); }

private:
    Configuration() = default;
    void parse(const std::string& content);

    std::vector<std::string> m_keys;
    std::vector<std::string> m_values;
};

// The device list of a driver key ("tokndriver", "nfctokndriver"): the configuration's value,
// else the built-in list (build settings NEXA_BRIDGE_TOKEN_DEVICES, NEXA_BRIDGE_NFC_DEVICES).
std::string driverDeviceList(const Configuration& configuration, const char* driverKey);
