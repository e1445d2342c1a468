#pragma once
// A keyed MAC over a MessageDigest that it borrows. The key is given raw or derived from a
// password with the salt and iteration count of a PBMParameter (HMAC). Results come as a new
// DigestInfo of the digest's algorithm, or go into the caller's array of getMacLength() bytes.

#include "MessageDigest.h"
#include "SecretBytes.h"

#include <cstddef>
#include <memory>
#include <optional>

class AlgorithmIdentifier;
class DigestInfo;
class PBMParameter;

namespace nexa {

class PasswordBasedMac {
public:
    PasswordBasedMac();
    virtual ~PasswordBasedMac();
    PasswordBasedMac(const PasswordBasedMac&) = delete;
    PasswordBasedMac& operator=(const PasswordBasedMac&) = delete;

    // Drops the key and the parameter.
    virtual void reset();
    // A copy of the key (empty keys included); a null key clears it.
    virtual void setKey(const unsigned char* key, size_t length);
    // Derives the key from a password and the parameter's salt and count; nothing here.
    virtual void setPassword(const unsigned char* password, size_t length);
    // Absorbs data into a streamed MAC.
    virtual void update(const unsigned char* data, size_t length);

    // One-shot MAC of data. False, or null, without digest or key.
    bool mac(const unsigned char* data, size_t length, unsigned char* out);
    DigestInfo* mac(const unsigned char* data, size_t length);
    // Result of the streamed MAC. False, or null, without digest or key.
    bool final(unsigned char* out);
    DigestInfo* final();

    // The hash function, borrowed; the MAC length follows it.
    void setDigest(MessageDigest* digest);
    // The same, and a copy of the password-based MAC parameter (null clears it).
    void setDigestAndParameter(MessageDigest* digest, const PBMParameter* parameter);
    // A copy of the parameter's MAC algorithm (deleted by the caller), null when absent.
    AlgorithmIdentifier* getMacAlgorithm() const;
    unsigned getMacLength() const { return macLength; }
    bool hasKey() const { return key.has_value(); }

protected:
    virtual bool computeMac(const unsigned char* data, size_t length, unsigned char* out);
    virtual bool finishMac(unsigned char* out);

    MessageDigest* digest = nullptr;
    std::unique_ptr<PBMParameter> parameter;
    std::optional<SecretBytes> key;
    unsigned macLength = 0;
};

}  // namespace nexa
