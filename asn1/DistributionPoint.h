// RFC 5280 DistributionPoint ::= SEQUENCE { distributionPoint [0] EXPLICIT DistributionPointName
// OPTIONAL, reasons [1] IMPLICIT ReasonFlags OPTIONAL, cRLIssuer [2] IMPLICIT GeneralNames
// OPTIONAL }: one element of the CRL distribution points extension.
//
// The reasons are held as a 32-bit value whose high byte is the BIT STRING's first octet (so
// keyCompromise alone, octet 0x40, reads 0x40000000), with the number of octets used and the
// unused-bit count, which are written back as read; -1 means absent. A BIT STRING of more than four
// octets fails. An element that is not known where [1] or [2] may stand ends the decode with
// success at the SEQUENCE's end, so nothing inside it is read as the next point.
#pragma once

#include <cstdint>
#include <memory>

class Buffer;
class DistributionPointName;
class GeneralNames;

class DistributionPoint {
public:
    static constexpr uint32_t maxReasonOctets = 4;

    DistributionPoint();
    DistributionPoint(const DistributionPoint&) = delete;
    DistributionPoint& operator=(const DistributionPoint&) = delete;
    ~DistributionPoint();

    DistributionPoint* clone() const;
    // Copies in (null clears) and out (delete by the caller; null when absent).
    void setDistributionPoint(const DistributionPointName* name);
    DistributionPointName* getDistributionPoint() const;
    const DistributionPointName* peekDistributionPoint() const { return distributionPoint.get(); }
    void setCRLIssuer(const GeneralNames* names);
    GeneralNames* getCRLIssuer() const;
    const GeneralNames* peekCRLIssuer() const { return cRLIssuer.get(); }
    // Octets up to the last non-zero one of the value, first octet from the high byte, with the
    // trailing zero bits of that octet as unused bits; 0 gives an empty BIT STRING and -1 none.
    void setReasons(int32_t value);
    // -1 when absent.
    int32_t getReasons() const { return hasReasons ? int32_t(reasons) : -1; }
    uint32_t getReasonsLength() const { return hasReasons ? reasonsLength : 0; }
    unsigned char getReasonsUnusedBits() const { return reasonsUnusedBits; }

    uint32_t encodedLength(Buffer* b) const;
    void encode(Buffer* b) const;
    // Definite lengths only.
    int decode(Buffer* b);

private:
    uint32_t contentLength(Buffer* b) const;
    uint32_t explicitNameLength(Buffer* b) const;
    void reasonOctets(unsigned char* octets) const;
    int decodeReasons(Buffer* b);

    std::unique_ptr<DistributionPointName> distributionPoint;
    bool hasReasons = false;
    uint32_t reasons = 0xFFFFFFFF;
    uint32_t reasonsLength = 0;
    unsigned char reasonsUnusedBits = 0;
    std::unique_ptr<GeneralNames> cRLIssuer;
};
