// RFC 5035 ESSCertIDv2 ::= SEQUENCE { hashAlgorithm AlgorithmIdentifier DEFAULT sha256, certHash
// OCTET STRING, issuerSerial IssuerSerial OPTIONAL }. An element that does not start with a
// SEQUENCE is the certHash of the default: the algorithm then reads as SHA-256 and is written out
// (as SHA-256 with NULL parameters) like any algorithm held. Either length form is read; DER is
// written.
#pragma once

#include "ESSCertIDCore.h"

#include <memory>

class AlgorithmIdentifier;

class ESSCertIDv2 : public ESSCertIDCore {
public:
    static constexpr const char* defaultHashAlgorithm = "2.16.840.1.101.3.4.2.1";

    ESSCertIDv2();
    ~ESSCertIDv2();

    ESSCertIDv2* clone() const;
    // Copy in (null clears), or from dotted text with NULL parameters; deep copy out (delete by
    // the caller) or new dotted text (delete[]); null when absent.
    void setHashAlgorithm(const AlgorithmIdentifier* algorithm);
    void setHashAlgorithm(const char* oidText);
    AlgorithmIdentifier* getHashAlgorithm() const;
    char* getHashAlgorithmOid() const;
    const AlgorithmIdentifier* peekHashAlgorithm() const { return hashAlgorithm.get(); }

    uint32_t encodedLength(Buffer* b) const;
    void encode(Buffer* b) const;
    int decode(Buffer* b);

private:
    ESSCertIDv2(const ESSCertIDv2& other);
    uint32_t contentLength(Buffer* b) const;

    std::unique_ptr<AlgorithmIdentifier> hashAlgorithm;
};
