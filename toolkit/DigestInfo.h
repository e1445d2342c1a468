// PKCS#1 DigestInfo ::= SEQUENCE { digestAlgorithm AlgorithmIdentifier, digest OCTET STRING }.
// Every digest the toolkit computes comes back as one; signatures are made and checked over its
// DER, so a verifier compares whole encodings, never equals() alone.
#pragma once

#include "OwnedBytes.h"

#include <cstdint>
#include <memory>

class AlgorithmIdentifier;
class Buffer;

class DigestInfo {
public:
    DigestInfo();
    DigestInfo& operator=(const DigestInfo&) = delete;
    ~DigestInfo();

    DigestInfo* clone() const;

    // The algorithm from dotted text (parameters NULL) or a deep copy; null clears.
    void setAlgorithm(const char* oidText);
    void setAlgorithm(const AlgorithmIdentifier* algorithm);
    // Deep copy (delete by the caller), null when none.
    AlgorithmIdentifier* getAlgorithm() const;
    const AlgorithmIdentifier* peekAlgorithm() const { return digestAlgorithm.get(); }
    // New dotted text (delete[]), null when none.
    char* getAlgorithmText() const;
    // Keeps a copy of n bytes; null clears.
    void setDigest(const unsigned char* digest, uint32_t n);
    // New copy (delete[]), null when none.
    unsigned char* getDigest() const { return digest.copy(); }
    const unsigned char* peekDigest() const { return digest.get(); }
    uint32_t getDigestLength() const { return digest.size(); }

    // 255 when both digests have the same length and bytes; the algorithms are not compared.
    unsigned char equals(const DigestInfo* other) const;
    // The algorithm's parameters field: 255 writes NULL, 0 leaves it out (both forms occur in
    // PKCS#1 signatures). Without an algorithm nothing is set and 0 is read.
    void setParametersPresent(unsigned char flag);
    unsigned char getParametersPresent() const;

    // No digest is written as NULL.
    void encode(Buffer* b) const;
    uint32_t encodedLength(Buffer* b) const;
    // The digest may be a primitive or constructed OCTET STRING, or NULL; 1 or 0.
    int decode(Buffer* b);

private:
    uint32_t contentLength(Buffer* b) const;

    std::unique_ptr<AlgorithmIdentifier> digestAlgorithm;
    OwnedBytes digest;
};
