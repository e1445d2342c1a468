// RFC 3161 TimeStampResp ::= SEQUENCE { status PKIStatusInfo, timeStampToken TimeStampToken
// OPTIONAL }: a time-stamp authority's reply. decode creates a TimeStampToken and gives its
// ContentInfo decode's result (2 when only the token's certificates failed, nothing after them
// read); a token followed by anything inside the SEQUENCE fails. Either length form is read.
#pragma once

#include <cstdint>
#include <memory>

class Buffer;
class ContentInfo;
class PKIStatusInfo;

class TimeStampResp {
public:
    TimeStampResp();
    TimeStampResp(const TimeStampResp&) = delete;
    TimeStampResp& operator=(const TimeStampResp&) = delete;
    ~TimeStampResp();

    TimeStampResp* clone() const;
    // Copy in (null clears) and out (delete by the caller; null when absent).
    void setStatus(const PKIStatusInfo* value);
    PKIStatusInfo* getStatus() const;
    const PKIStatusInfo* peekStatus() const { return status.get(); }
    // The token's clone (a plain ContentInfo) in (null clears) and out (null when absent).
    void setTimeStampToken(const ContentInfo* token);
    ContentInfo* getTimeStampToken() const;
    const ContentInfo* peekTimeStampToken() const { return timeStampToken.get(); }
    // The length field of the header at the read position, which is left where it was.
    static uint32_t peekLength(Buffer* b);

    uint32_t encodedLength(Buffer* b) const;
    void encode(Buffer* b) const;
    // 1, 0, or 2 as above.
    int decode(Buffer* b);

private:
    uint32_t contentLength(Buffer* b) const;

    std::unique_ptr<PKIStatusInfo> status;
    std::unique_ptr<ContentInfo> timeStampToken;
};
