// What ESSCertID (RFC 2634) and ESSCertIDv2 (RFC 5035) share after their hash algorithm:
// certHash OCTET STRING, issuerSerial IssuerSerial OPTIONAL, at the end of a SEQUENCE of either
// length form.
#pragma once

#include "OwnedBytes.h"

#include <cstdint>
#include <memory>

class BerFrame;
class Buffer;
class IssuerSerial;

class ESSCertIDCore {
public:
    ESSCertIDCore& operator=(const ESSCertIDCore&) = delete;

    // A copy kept (null leaves none); new copy (delete[]) or null; the length.
    void setCertHash(const unsigned char* bytes, uint32_t n) { certHash.set(bytes, n); }
    unsigned char* getCertHash() const { return certHash.copy(); }
    const unsigned char* peekCertHash() const { return certHash.get(); }
    uint32_t getCertHashLength() const { return certHash.size(); }
    // Copy in (null clears) and out (delete by the caller; null when absent).
    void setIssuerSerial(const IssuerSerial* value);
    IssuerSerial* getIssuerSerial() const;
    const IssuerSerial* peekIssuerSerial() const { return issuerSerial.get(); }

    // The length field of the SEQUENCE header at the read position, which is left where it was;
    // 0 when there is no SEQUENCE header.
    static uint32_t peekSequenceLength(Buffer* b);

protected:
    ESSCertIDCore();
    ESSCertIDCore(const ESSCertIDCore& other);
    ~ESSCertIDCore();

    uint32_t hashAndSerialLength(Buffer* b) const;
    void encodeHashAndSerial(Buffer* b) const;
    // certHash, then issuerSerial when the frame goes on, then the frame's end; 1 or 0.
    int decodeHashAndSerial(Buffer* b, const BerFrame& frame);

private:
    OwnedBytes certHash;
    std::unique_ptr<IssuerSerial> issuerSerial;
};
