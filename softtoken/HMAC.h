#pragma once
// HMAC (RFC 2104) over any MessageDigest, with the digest's block length (64, or 128 for
// SHA-384 and SHA-512), and the RFC 4211 password-based MAC key.

#include "PasswordBasedMac.h"

#include <cstdint>

namespace nexa {

class HMAC : public PasswordBasedMac {
public:
    HMAC() = default;
    ~HMAC() override;

    // Clears the padded-key block and the streamed state; key and digest stay. Call it between
    // two streamed MACs.
    void reset() override;
    // The first call after reset starts the inner hash with the padded key.
    void update(const unsigned char* data, size_t length) override;

    // Derives the key from a password with the salt and count of the parameter set with
    // setDigestAndParameter; without a parameter the key is cleared.
    void setPassword(const unsigned char* password, size_t length) override;
    // Derives the key from a password. With iterationCount >= 1 (RFC 4211): T = H(password ||
    // salt), then iterationCount - 1 times T = H(T); the key is T. Otherwise the password itself,
    // or its digest when longer than the block. False, with no key, without a digest.
    bool setPasswordWithSalt(const unsigned char* password, size_t length,
                             const unsigned char* salt, size_t saltLength, int32_t iterationCount);

protected:
    bool computeMac(const unsigned char* data, size_t length, unsigned char* out) override;
    bool finishMac(unsigned char* out) override;

private:
    unsigned blockLength() const { return digest->getBlockLength(); }
    // Replaces a key longer than the block by its digest.
    void shortenKey();
    void fillPad(uint8_t value);
    void startInner();

    uint8_t pad[128] = {};
    bool started = false;
};

}  // namespace nexa
