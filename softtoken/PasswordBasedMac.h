#pragma once
// A keyed MAC over a MessageDigest that it borrows. The key is given raw or derived from a
// password (HMAC). Results go into the caller's array of getMacLength() bytes.

#include "MessageDigest.h"
#include "SecretBytes.h"

#include <cstddef>
#include <optional>

namespace nexa {

class PasswordBasedMac {
public:
    PasswordBasedMac() = default;
    virtual ~PasswordBasedMac() = default;
    PasswordBasedMac(const PasswordBasedMac&) = delete;
    PasswordBasedMac& operator=(const PasswordBasedMac&) = delete;

    // Drops the key.
    virtual void reset();
    // A copy of the key (empty keys included); a null key clears it.
    virtual void setKey(const unsigned char* key, size_t length);
    // Absorbs data into a streamed MAC.
    virtual void update(const unsigned char* data, size_t length);

    // One-shot MAC of data. False without digest or key.
    bool mac(const unsigned char* data, size_t length, unsigned char* out);
    // Result of the streamed MAC. False without digest or key.
    bool final(unsigned char* out);

    // The hash function, borrowed; the MAC length follows it.
    void setDigest(MessageDigest* digest);
    unsigned getMacLength() const { return macLength; }
    bool hasKey() const { return key.has_value(); }

protected:
    virtual bool computeMac(const unsigned char* data, size_t length, unsigned char* out);
    virtual bool finishMac(unsigned char* out);

    MessageDigest* digest = nullptr;
    std::optional<SecretBytes> key;
    unsigned macLength = 0;
};

} // namespace nexa
