#include "testing/peerkit/peerkit.h"

namespace peerkit {

std::string DecipherTraceLog(const std::filesystem::path& file, const std::string& keyHex,
                             const std::string& ivHex) {
    const std::string bytes = ReadFile(file);
    if (bytes.size() < 16)
        return {};
    return Run({"openssl", "enc", "-d", "-des-ede3-cfb", "-K", keyHex, "-iv", ivHex, "-nopad"},
               bytes.substr(16))
        .output;
}

}  // namespace peerkit
