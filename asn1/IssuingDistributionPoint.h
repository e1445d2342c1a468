// RFC 5280 IssuingDistributionPoint ::= SEQUENCE { distributionPoint [0] EXPLICIT
// DistributionPointName OPTIONAL, onlyContainsUserCerts [1] BOOLEAN DEFAULT FALSE,
// onlyContainsCACerts [2] BOOLEAN DEFAULT FALSE, onlySomeReasons [3] ReasonFlags OPTIONAL,
// indirectCRL [4] BOOLEAN DEFAULT FALSE, onlyContainsAttributeCerts [5] BOOLEAN DEFAULT FALSE },
// all IMPLICIT: the value of CRL extension 2.5.29.28.
//
// The flags keep the byte read (0 = FALSE) and are written only when not 0, with that byte. The
// elements are read in this order only; whatever is left after [4] must be [5], and the SEQUENCE
// must be used up. onlySomeReasons is written with the trailing zero bits of its last octet as
// the unused-bit count.
#pragma once

#include "OwnedBytes.h"

#include <cstdint>
#include <memory>

class Buffer;
class DistributionPointName;

class IssuingDistributionPoint {
public:
    IssuingDistributionPoint();
    IssuingDistributionPoint(const IssuingDistributionPoint&) = delete;
    IssuingDistributionPoint& operator=(const IssuingDistributionPoint&) = delete;
    ~IssuingDistributionPoint();

    IssuingDistributionPoint* clone() const;
    // Copy in (null clears) and out (delete by the caller; null when absent).
    void setDistributionPoint(const DistributionPointName* name);
    DistributionPointName* getDistributionPoint() const;
    const DistributionPointName* peekDistributionPoint() const { return distributionPoint.get(); }
    void setOnlyContainsUserCerts(unsigned char flag) { onlyContainsUserCerts = flag; }
    unsigned char getOnlyContainsUserCerts() const { return onlyContainsUserCerts; }
    void setOnlyContainsCACerts(unsigned char flag) { onlyContainsCACerts = flag; }
    unsigned char getOnlyContainsCACerts() const { return onlyContainsCACerts; }
    void setIndirectCRL(unsigned char flag) { indirectCRL = flag; }
    unsigned char getIndirectCRL() const { return indirectCRL; }
    void setOnlyContainsAttributeCerts(unsigned char flag) { onlyContainsAttributeCerts = flag; }
    unsigned char getOnlyContainsAttributeCerts() const { return onlyContainsAttributeCerts; }
    // The BIT STRING's octets: a copy kept (null clears); new copy (delete[]) or null; the count.
    void setOnlySomeReasons(const unsigned char* bytes, uint32_t n) {
        onlySomeReasons.set(bytes, n);
    }
    unsigned char* getOnlySomeReasons() const { return onlySomeReasons.copy(); }
    uint32_t getOnlySomeReasonsLength() const { return onlySomeReasons.size(); }

    uint32_t encodedLength(Buffer* b) const;
    void encode(Buffer* b) const;
    // Definite lengths only.
    int decode(Buffer* b);

private:
    uint32_t contentLength(Buffer* b) const;
    int decodeElements(Buffer* b, uint32_t end);

    std::unique_ptr<DistributionPointName> distributionPoint;
    unsigned char onlyContainsUserCerts = 0;
    unsigned char onlyContainsCACerts = 0;
    OwnedBytes onlySomeReasons;
    unsigned char indirectCRL = 0;
    unsigned char onlyContainsAttributeCerts = 0;
};
