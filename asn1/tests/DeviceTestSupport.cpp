/*
 * Opens each test device in its constructor; a failed step is recorded as a non-fatal test
 * failure, so construction still finishes.
 */
#include "DeviceTestSupport.h"

using namespace peerkit;

BuiltInDevice::BuiltInDevice() : device(&library) {
    EXPECT_EQ(device.openSession(0, nullptr, 0), 255) << std::hex << device.getLastRv();
}

SoftHsmSigner::SoftHsmSigner()
    : key(publicKeyInfoOf(readFile(token.rsaKeyPair("CA key")))), device(softhsmModule) {
    EXPECT_TRUE(device.open());
    const unsigned char id = 0x01;
    EXPECT_EQ(device->selectPrivateKeyById(&id, 1), 255);
}
