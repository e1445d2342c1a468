// The answer about one certificate (RFC 6960 SingleResponse): SEQUENCE { certID CertID,
// certStatus CertStatus, thisUpdate GeneralizedTime, nextUpdate [0] EXPLICIT GeneralizedTime
// OPTIONAL, singleExtensions [1] EXPLICIT Extensions OPTIONAL }. The time setters keep only a
// GeneralizedTime; a decode requires one.
#pragma once

#include <cstdint>
#include <memory>

class Buffer;
class CertID;
class CertStatus;
class Extensions;
class Time;

class SingleResponse {
public:
    SingleResponse();
    SingleResponse(const SingleResponse&) = delete;
    SingleResponse& operator=(const SingleResponse&) = delete;
    ~SingleResponse();

    SingleResponse* clone() const;

    // Deep copies in (null clears) and out (null when absent).
    void setCertID(const CertID* value);
    CertID* getCertID() const;
    const CertID* peekCertID() const { return certID.get(); }
    void setCertStatus(const CertStatus* value);
    CertStatus* getCertStatus() const;
    const CertStatus* peekCertStatus() const { return certStatus.get(); }
    void setThisUpdate(const Time* time);
    Time* getThisUpdate() const;
    const Time* peekThisUpdate() const { return thisUpdate.get(); }
    void setNextUpdate(const Time* time);
    Time* getNextUpdate() const;
    const Time* peekNextUpdate() const { return nextUpdate.get(); }
    void setSingleExtensions(const Extensions* value);
    Extensions* getSingleExtensions() const;
    const Extensions* peekSingleExtensions() const { return singleExtensions.get(); }

    void encode(Buffer* b) const;
    uint32_t encodedLength(Buffer* b) const;
    int decode(Buffer* b);

private:
    uint32_t contentLength(Buffer* b) const;
    int decodeOptional(Buffer* b, uint32_t end);

    std::unique_ptr<CertID> certID;
    std::unique_ptr<CertStatus> certStatus;
    std::unique_ptr<Time> thisUpdate;
    std::unique_ptr<Time> nextUpdate;
    std::unique_ptr<Extensions> singleExtensions;
};
