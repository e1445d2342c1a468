// Crypto devices of the PKI type tests: the built-in token as the verification engine opens it,
// and a softhsm2 token holding an RSA key pair made by pkcs11-tool.
#pragma once

#include "CryptoDevice.h"
#include "CryptokiLibrary.h"
#include "Pkcs11TestSupport.h"
#include "SecureBuffer.h"
#include "SubjectPublicKeyInfo.h"

#include <gtest/gtest.h>

#include <memory>

// A session on slot 0 of the built-in token, without a PIN.
struct BuiltInDevice {
    BuiltInDevice();
    CryptokiLibrary library;
    CryptoDevice device;
};

// A softhsm2 token whose RSA key pair (id 01, 2048 bits) is selected for signing.
struct SoftHsmSigner {
    SoftHsmSigner();
    SoftHsmToken token;
    std::unique_ptr<SubjectPublicKeyInfo> key;
    DeviceOver device;
};

// Decoded with the digest of the received body kept; a success must consume all the bytes.
template <class T>
std::unique_ptr<T> decodeWithDigest(CryptoDevice* device, const peerkit::Bytes& der) {
    SecureBuffer in(device, 10);
    in.assign(der.data(), uint32_t(der.size()));
    auto value = std::make_unique<T>();
    EXPECT_EQ(value->decodeWithTbsDigest(&in), 1);
    EXPECT_EQ(in.getPosition(), der.size());
    return value;
}
