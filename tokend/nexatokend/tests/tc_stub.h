// The state of the stub token-daemon interface the tests load in place of the module: what its
// calls answer, and a log of the calls made. The test reaches it through dlsym("tc_stub").
#pragma once

#include "pkcs11/module/tokend_interface.h"

#include <cstdint>
#include <string>
#include <vector>

struct TcStubItem {
    uint32_t keyHandle = 0;
    uint32_t alwaysAuthenticate = 0;
    std::vector<unsigned char> cert, modulus, exponent;
};

struct TcStubState {
    std::string serial = "1234567890ABCDEF";
    uint32_t initResult = 0;
    uint32_t itemsResult = 0;
    std::vector<TcStubItem> items;
    uint32_t signResult = 0;
    uint32_t decryptResult = 0;
    std::vector<unsigned char> output;  // what sign and decrypt return
    std::string goodPin = "12345678";
    uint32_t wrongPinResult = 0xA0;
    // "init <reader>", "items", "sign <key> <length> <buffer>", "decrypt …", "verify <n>",
    // "unverify"; PIN values are never logged.
    std::vector<std::string> calls;
    std::vector<TC_ITEM> built;
};
