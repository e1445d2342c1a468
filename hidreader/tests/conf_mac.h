// The MAC line of a bridge configuration file, made by openssl (DES-CBC under K1, then DES
// decryption under K2 and encryption under K3 of the last block).
#pragma once

#include "testing/peerkit/peerkit.h"

#include <cctype>
#include <string>
#include <vector>

namespace conftest {

inline const std::string kKey = NEXA_BRIDGE_CONF_KEY;

// The MAC line of the given lines (without their ends).
inline std::string opensslMac(const std::vector<std::string>& lines) {
    std::string joined;
    for (const auto& l : lines)
        joined += l;
    peerkit::Bytes data(joined.begin(), joined.end());
    if (data.size() % 8 != 0)
        data.resize(data.size() + 8 - data.size() % 8, 0);
    const auto cbc = peerkit::opensslEnc(
        {"-des-cbc", "-K", kKey.substr(0, 16), "-iv", "0000000000000000"}, data);
    peerkit::Bytes last(cbc.end() - 8, cbc.end());
    last = peerkit::opensslEnc({"-d", "-des-ecb", "-K", kKey.substr(16, 16)}, last);
    last = peerkit::opensslEnc({"-des-ecb", "-K", kKey.substr(32, 16)}, last);
    std::string upper;
    for (char c : peerkit::hex(last))
        upper += char(toupper(c));
    return upper;
}

}  // namespace conftest
