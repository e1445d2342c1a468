// What targets of several folders share: the check that stops a run, and the built-in token.
#pragma once

#include "CryptoDevice.h"
#include "CryptokiLibrary.h"

inline void check(bool condition) {
    if (!condition)
        __builtin_trap();
}

// A session on slot 0 of the built-in token, as the verification engine opens it; made once.
inline CryptoDevice* builtInDevice() {
    static CryptokiLibrary library;
    static CryptoDevice device(&library);
    static const bool opened = device.openSession(0, nullptr, 0) == 255;
    check(opened);
    return &device;
}
