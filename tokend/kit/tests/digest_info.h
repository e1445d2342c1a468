// The SHA-256 DigestInfo of a document, as a host hands it to the daemons for a raw signature;
// the digest is openssl's.
#pragma once

#include "testing/peerkit/peerkit.h"

#include <string>

inline std::string sha256Info(const std::string& document) {
    const std::string digest =
        peerkit::firstWord(peerkit::runOk({"openssl", "dgst", "-sha256", "-r"}, document));
    return std::string(
               "\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20", 19) +
           std::string(reinterpret_cast<const char*>(peerkit::fromHex(digest).data()), 32);
}
