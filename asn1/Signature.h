// The optional signature of an OCSP request (RFC 6960 Signature): SEQUENCE { signatureAlgorithm
// AlgorithmIdentifier, signature BIT STRING, certs [0] EXPLICIT SEQUENCE OF Certificate OPTIONAL }.
// The signature value is the base's bytes, written with 0 unused bits (no bytes: NULL).
#pragma once

#include "BitString.h"

#include <cstdint>
#include <memory>

class AlgorithmIdentifier;
class Buffer;
class Certificates;

class Signature : public BitString {
public:
    Signature();
    Signature(const Signature&) = delete;
    Signature& operator=(const Signature&) = delete;
    ~Signature();

    Signature* clone() const;
    // Deep copies in (null clears) and out (null when absent); the text form builds the algorithm
    // from dotted text.
    void setSignatureAlgorithm(const AlgorithmIdentifier* algorithm);
    void setSignatureAlgorithm(const char* oidText);
    AlgorithmIdentifier* getSignatureAlgorithm() const;
    const AlgorithmIdentifier* peekSignatureAlgorithm() const { return signatureAlgorithm.get(); }
    void setCerts(const Certificates* value);
    Certificates* getCerts() const;

    void encode(Buffer* b) const;
    uint32_t encodedLength(Buffer* b) const;
    int decode(Buffer* b);

private:
    uint32_t contentLength(Buffer* b) const;

    std::unique_ptr<AlgorithmIdentifier> signatureAlgorithm;
    std::unique_ptr<Certificates> certs;
};
