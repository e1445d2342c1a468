// The status of one certificate in an OCSP response (RFC 6960 CertStatus): CHOICE { good [0]
// IMPLICIT NULL (80 00), revoked [1] IMPLICIT RevokedInfo (A1 ...), unknown [2] IMPLICIT NULL
// (82 00) }. The choice is the chosen alternative's tag; any other tag writes nothing.
#pragma once

#include <cstdint>
#include <memory>

class Buffer;
class RevokedInfo;

class CertStatus {
public:
    static constexpr unsigned char good = 0x80;
    static constexpr unsigned char revoked = 0xA1;
    static constexpr unsigned char unknown = 0x82;

    CertStatus();
    CertStatus(const CertStatus&) = delete;
    CertStatus& operator=(const CertStatus&) = delete;
    ~CertStatus();

    CertStatus* clone() const;

    unsigned char getChoice() const { return choice; }
    // A deep copy of the revocation details; null unless some are held.
    RevokedInfo* getRevokedInfo() const;
    const RevokedInfo* peekRevokedInfo() const { return revokedInfo.get(); }
    // The first two keep an earlier revokedInfo, which only the revoked choice writes.
    void setGood() { choice = good; }
    void setUnknown() { choice = unknown; }
    void setRevoked(const RevokedInfo* info);

    void encode(Buffer* b) const;
    uint32_t encodedLength(Buffer* b) const;
    int decode(Buffer* b);

private:
    unsigned char choice = unknown;
    std::unique_ptr<RevokedInfo> revokedInfo;
};
