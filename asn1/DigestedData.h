// Digested data: PKCS7DigestedData (version 0) and CMSDigestedData (versions 2 and 4) share the
// version and the digest algorithm.
#pragma once

#include "Content.h"
#include "OwnedBytes.h"

#include <cstddef>
#include <cstdint>
#include <memory>

class AlgorithmIdentifier;
class BerFrame;

class DigestedData : public Content {
public:
    ~DigestedData() override;

    int32_t getVersion() const { return version; }
    // Deep copy out (null when absent) / in (null clears).
    AlgorithmIdentifier* getDigestAlgorithm() const;
    void setDigestAlgorithm(const AlgorithmIdentifier* algorithm);
    const AlgorithmIdentifier* peekDigestAlgorithm() const { return digestAlgorithm.get(); }
    // The digest: new copy (delete[]) or null; a copy kept, null leaves none.
    unsigned char* getDigest() const { return digest.copy(); }
    uint32_t getDigestLength() const { return digest.size(); }
    const unsigned char* peekDigest() const { return digest.get(); }
    void setDigest(const unsigned char* bytes, uint32_t n) { digest.set(bytes, n); }
    // The version of the digested data at the read position, which does not move; -1 when none.
    static int probeVersion(Buffer* b) { return peekVersion(b); }

protected:
    explicit DigestedData(int32_t initialVersion);
    DigestedData(const DigestedData& other);

    // version INTEGER and digestAlgorithm.
    uint32_t headLength(Buffer* b) const;
    void encodeHead(Buffer* b) const;
    // Opens the SEQUENCE and reads the version and the digest algorithm; 1 or 0. The content must
    // follow.
    int decodeHead(Buffer* b, BerFrame* frame);
    // The digest OCTET STRING (NULL when absent).
    uint32_t digestLength(Buffer* b) const;
    void encodeDigest(Buffer* b) const;
    // The digest and the end of the SEQUENCE; 1 or 0.
    int decodeDigest(Buffer* b, const BerFrame& frame);

    int32_t version;
    std::unique_ptr<AlgorithmIdentifier> digestAlgorithm;
    OwnedBytes digest;
};
