// Why and when a certificate was revoked (RFC 6960 RevokedInfo): SEQUENCE { revocationTime
// GeneralizedTime, revocationReason [0] EXPLICIT CRLReason OPTIONAL }. A reason of 255 is absent.
// CertStatus carries it under the implicit tag A1 (encodeTagged, decodeTagged).
#pragma once

#include <cstdint>
#include <memory>

class Buffer;
class Time;

class RevokedInfo {
public:
    static constexpr unsigned char noReason = 255;

    RevokedInfo();
    RevokedInfo(const RevokedInfo&) = delete;
    RevokedInfo& operator=(const RevokedInfo&) = delete;
    ~RevokedInfo();

    RevokedInfo* clone() const;

    // A copy of a GeneralizedTime; any other time, like null, clears.
    void setRevocationTime(const Time* time);
    Time* getRevocationTime() const;
    const Time* peekRevocationTime() const { return revocationTime.get(); }
    unsigned char getRevocationReason() const { return revocationReason; }
    void setRevocationReason(unsigned char reason) { revocationReason = reason; }

    void encode(Buffer* b) const;
    void encodeTagged(Buffer* b, unsigned char tag) const;
    uint32_t encodedLength(Buffer* b) const;
    int decode(Buffer* b);
    // Under the implicit tag; the time is then taken whatever its kind.
    int decodeTagged(Buffer* b, unsigned char tag);

private:
    uint32_t contentLength(Buffer* b) const;
    int decodeContent(Buffer* b, unsigned char tag, bool generalizedOnly);

    std::unique_ptr<Time> revocationTime;
    unsigned char revocationReason = noReason;
};
