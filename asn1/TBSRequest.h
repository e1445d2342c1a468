// The body of an OCSP request (RFC 6960 TBSRequest): SEQUENCE { version [0] EXPLICIT INTEGER
// OPTIONAL, requestorName [1] EXPLICIT GeneralName OPTIONAL, requestList SEQUENCE OF Request,
// requestExtensions [2] EXPLICIT Extensions OPTIONAL }. The version element is written when the
// version is not 0 or a decode met it, so a received explicit version 0 is written back.
#pragma once

#include <cstdint>
#include <memory>

class Buffer;
class Extensions;
class GeneralName;
class RequestList;

class TBSRequest {
public:
    TBSRequest();
    TBSRequest(const TBSRequest&) = delete;
    TBSRequest& operator=(const TBSRequest&) = delete;
    ~TBSRequest();

    TBSRequest* clone() const;

    int32_t getVersion() const { return version; }
    void setVersion(int32_t value) { version = value; }
    unsigned char getVersionPresent() const { return versionPresent; }
    // Deep copies in (null clears) and out (null when absent).
    void setRequestorName(const GeneralName* value);
    GeneralName* getRequestorName() const;
    void setRequestList(const RequestList* value);
    RequestList* getRequestList() const;
    const RequestList* peekRequestList() const { return requestList.get(); }
    void setRequestExtensions(const Extensions* value);
    Extensions* getRequestExtensions() const;

    void encode(Buffer* b) const;
    uint32_t encodedLength(Buffer* b) const;
    int decode(Buffer* b);

private:
    uint32_t contentLength(Buffer* b) const;
    bool writesVersion() const { return version != 0 || versionPresent; }

    int32_t version = 0;
    std::unique_ptr<GeneralName> requestorName;
    std::unique_ptr<RequestList> requestList;
    std::unique_ptr<Extensions> requestExtensions;
    unsigned char versionPresent = 0;
};
