#pragma once
// The hash functions of the software token: MD5, SHA-1, RIPEMD-160 and SHA-256/384/512 behind one
// interface. Results come as a new DigestInfo carrying the algorithm, or go into the caller's
// array of getLength() bytes.

#include <cstdint>
#include <memory>

class AlgorithmIdentifier;
class DigestInfo;

namespace nexa {

class MessageDigest {
public:
    virtual ~MessageDigest();
    MessageDigest(const MessageDigest&) = delete;
    MessageDigest& operator=(const MessageDigest&) = delete;

    // Back to the standard initial value with nothing absorbed.
    virtual void reset() = 0;
    // Absorbs any number of bytes; whole blocks are compressed straight from data.
    virtual void update(const unsigned char* data, uint64_t length) = 0;
    // Pads, compresses the last block or two and writes the digest. The object is spent until
    // the next reset.
    void final(unsigned char* out);
    // The same as a new DigestInfo (deleted by the caller) of the algorithm's identifier, whose
    // parameters are written as NULL, and the digest.
    DigestInfo* final();
    // The standard digest of data alone (resets first).
    void digest(const unsigned char* data, uint64_t length, unsigned char* out);
    DigestInfo* digest(const unsigned char* data, uint64_t length);
    // The chained form that the disk-token key derivation is built on. The SHA classes continue
    // from the chaining value left by reset or by the previous chained call, compress data padded
    // with its own length only, and keep the resulting chaining value, which is also the output;
    // the streaming state is not touched. The other classes give the standard digest.
    virtual void digestContinued(const unsigned char* data, uint64_t length, unsigned char* out);

    virtual unsigned getLength() const = 0;
    // Bytes per compressed block: 64, or 128 for SHA-384 and SHA-512.
    virtual unsigned getBlockLength() const = 0;
    // 2 MD5, 3 SHA-1, 4 RIPEMD-160, 5 SHA-256, 6 SHA-384, 7 SHA-512.
    uint8_t getType() const { return type; }
    // The algorithm's object identifier in dotted text.
    const char* getOid() const { return oid; }
    // A new copy of the algorithm's identifier (deleted by the caller).
    AlgorithmIdentifier* getAlgorithmIdentifier() const;
    // A new DigestInfo (deleted by the caller) of this algorithm over the given result bytes (a
    // digest, or a MAC made with this digest).
    DigestInfo* digestInfoOf(const unsigned char* result, unsigned length) const;

    // Digest length for a type code (12, 13 and 14 are the HMAC codes of MD5, SHA-1 and
    // RIPEMD-160); 0 for codes without a digest.
    static unsigned lengthOfType(int type);
    // Digest length for an algorithm's dotted object identifier; 0 for any other text.
    static unsigned lengthOfAlgorithm(const char* oid);

protected:
    MessageDigest(uint8_t type, const char* oid);
    virtual void finish(unsigned char* out) = 0;

private:
    uint8_t type;
    const char* oid;
    std::unique_ptr<AlgorithmIdentifier> algorithm;
};

}  // namespace nexa
