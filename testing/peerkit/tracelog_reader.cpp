/*
 * Decrypts a trace log through the openssl tool, leaving out its first 16 bytes; a shorter file
 * gives an empty string.
 */
#include "testing/peerkit/peerkit.h"

namespace peerkit {

std::string decipherTraceLog(const std::filesystem::path& file, const std::string& keyHex,
                             const std::string& ivHex) {
    const std::string bytes = readFile<std::string>(file);
    if (bytes.size() < 16)
        return {};
    return run({"openssl", "enc", "-d", "-des-ede3-cfb", "-K", keyHex, "-iv", ivHex, "-nopad"},
               bytes.substr(16))
        .output;
}

}  // namespace peerkit
