// NEXATOKEND: the token daemon that serves a card through the PKCS#11 module's token-daemon
// interface (pkcs11/module/tokend_interface.h). It never speaks to the card itself: the module's
// scripts do, in the reader the host gave the daemon.
//
// Settings: *.conf files of $NEXA_TOKEND_RESOURCES/NEXATOKEND (else the data folder), in name
// order, "key = value" lines: tclibkey (48 hex digits), uidkey (24 printable characters), then
// cachedspin ("yes"), tclibpath (the module's path enciphered under tclibkey, in hex) and
// tclibpathd (the module's path). The module is tc.so of that folder, else the installed one.
// Module paths and .conf files count only when absolute, regular, owned by root or this user and
// not writable by group or others.
#pragma once

#include "pkcs11/module/tokend_interface.h"
#include "tokend/kit/Daemon.h"
#include "tokend/kit/Token.h"

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class NEXAFILToken : public nexa::tokend::PinToken {
public:
    NEXAFILToken();
    ~NEXAFILToken() override;

    const char* daemonName() const override { return "NEXATOKEND"; }
    uint32_t probe(uint32_t flags, std::string& tokenUid) override;
    std::string establish() override;
    Tokend::AclEntries getAcl(const char* tag) override;
    void changePIN(int pinNum, const unsigned char* oldPin, size_t oldLength,
                   const unsigned char* newPin, size_t newLength) override;
    void verifyPIN(int pinNum, const unsigned char* pin, size_t length) override;
    void unverifyPIN(int pinNum) override;
    bool isLocked() override;

    void _verifyPIN(int pinNum, const unsigned char* pin, size_t length) override;
    void CachePIN(const unsigned char* pin, size_t length) override;
    // Signs or deciphers data with the module's key; outLength is the buffer size on entry.
    void ComputeCrypt(bool sign, uint32_t keyHandle, const unsigned char* data, size_t length,
                      unsigned char* output, size_t& outLength);

    int ReadConf();
    const std::string& modulePath() const { return mModulePath; }

private:
    void setting(const std::string& key, const std::string& value);
    bool bindModule();
    void requireModule() const;
    void fingerprint(unsigned char f[8]) const;
    void populate();

    std::string mModulePath;
    void* mModule = nullptr;
    C_GetTInterface_fn mGetInterface = nullptr;
    TC_INTERFACE* mInterface = nullptr;
    TC_HANDLE mTokenHandle = nullptr;
    TC_ITEM* mItems = nullptr;
    uint32_t mItemCount = 0;
    std::array<unsigned char, 24> tcLibKey{};
    std::array<unsigned char, 24> uidKey{};
    std::string mDisplayName;
};
