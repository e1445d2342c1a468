// What the token daemons share beyond the token classes: their settings files, the PIN entries
// of their tokens and the credentials the host hands to authenticate, the PIN kept for the next
// key operation, the key schema and the DigestInfo headers of their signatures.
#pragma once

#include "tokend/kit/Token.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace nexa::tokend {

// The daemon's resource folder: $NEXA_TOKEND_RESOURCES/<daemon>, else the data folder's.
std::string resourceFolder(const char* daemon);
// The *.conf files of a folder in name order.
std::vector<std::string> confFiles(const std::string& folder);

// The PIN number of the credentials' entry tag "PIN<n>"; -1 without credentials or match.
int tagPinNumber(const Tokend::AccessCredentials* credentials);
// A password, prompted-password or protected-password sample.
bool passwordSample(const Tokend::Sample& sample);

// The token's ACL: anyone reads; PINs 1 and 2 each by password, prompted password or PIN subject.
Tokend::AclEntries pinTokenAcl();

// A PIN the host handed without a tag, kept until the next key operation; wiped when it goes.
class PinCache {
public:
    ~PinCache() { wipe(); }
    // A length of 0 or above 128 keeps nothing.
    void store(const unsigned char* pin, size_t length);
    void wipe();
    // With a PIN kept: verify(pin); a refused PIN is wiped, never sent again (each try costs
    // one of the card's attempts); with consume, wiped afterwards too.
    void verify(bool consume, const std::function<void(const unsigned char*, size_t)>& verify);

private:
    std::array<unsigned char, 128> pin{};
    int length = -1;
};

// A card token with PIN 1 (main) and PIN 2 (digital signature): the last status of each, the
// PIN the host handed ahead for the next key operation, and what both daemons answer alike.
// A status is the word of whatever verified the PIN; `unknownStatus` before any try and after a
// reset.
class PinToken : public Tokend::ISO7816Token {
public:
    explicit PinToken(uint32_t unknownStatus)
        : mPinStatusMain(unknownStatus), mPinStatusDS(unknownStatus), mUnknown(unknownStatus) {}

    void authenticate(uint32_t mode, const Tokend::AccessCredentials* credentials) override;
    Tokend::AclEntry getOwner() override;
    uint32_t pinStatus(int pinNum) override;
    void didDisconnect() override;
    void didEnd() override;

    // Verifies PIN n, keeping its status; throws unless it was taken.
    virtual void _verifyPIN(int pinNum, const unsigned char* pin, size_t length) = 0;
    // The kept PIN, if any, verified as PIN n (see PinCache::verify).
    void VerifyCachedPIN(int pinNum, bool consume);
    virtual void CachePIN(const unsigned char* pin, size_t length);
    virtual void resetPinStatus();
    bool cacheDsPin() const { return m_bCacheDsPin; }

protected:
    void wipePinCache() { pinCache.wipe(); }

    bool m_bCacheDsPin = false;
    uint32_t mPinStatusMain;
    uint32_t mPinStatusDS;

private:
    const uint32_t mUnknown;
    PinCache pinCache;
};

// authenticate as the daemons answer it: the reset mode unverifies; a tag "PIN<n>" with one
// password sample verifies it (and keeps it with cacheDsPin for PIN 2); one password sample
// without a tag is only kept.
void authenticatePins(Tokend::Token& token, uint32_t mode,
                      const Tokend::AccessCredentials* credentials, bool cacheDsPin,
                      const std::function<void(const unsigned char*, size_t)>& cachePin);

// Certificates, RSA private keys (1024 bits unless a record says otherwise, sensitive, never
// extractable) and generic records.
void createKeySchema(Tokend::Schema& schema);

// The DigestInfo header for a signature of the given digest algorithm (SHA-1, MD5; none for the
// raw CSSM_ALGID_NONE), after checking the digest's length.
Tokend::Bytes digestInfoPrefix(uint32_t signOnly, size_t inputLength);

}  // namespace nexa::tokend
