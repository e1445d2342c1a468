// Input: the content of a bridge configuration file, checked under the build's key and, when the
// check holds, parsed; the check and the parse also run on the content with a valid MAC line made
// for it, so that the parser sees every input.
#include "hidreader/bridge/configuration.h"

#include "pkcs11/core/secure_messaging.h"

#include <cstdio>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    unsigned char key[24];
    bridgeConfigurationKey(key);
    const std::string content(reinterpret_cast<const char*>(data), size);
    Configuration::fromContent(content, key)->getValue("debug_level");

    std::string joined;
    for (char c : content)
        if (c != '\n' && c != '\r')
            joined += c;
    unsigned char mac[8];
    if (MAC3_ISO9797_mac_padded(key, reinterpret_cast<const unsigned char*>(joined.data()),
                                joined.size(), mac) != 1)
        return 0;
    char line[18] = {'\n'};
    for (int i = 0; i < 8; ++i)
        snprintf(line + 1 + 2 * i, 3, "%02X", mac[i]);
    const auto configuration = Configuration::fromContent(content + line, key);
    configuration->getValue("name_prefix");
    driverDeviceList(*configuration, "tokndriver");
    return 0;
}
