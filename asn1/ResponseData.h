// The signed body of a basic OCSP response (RFC 6960 ResponseData): SEQUENCE { version [0]
// EXPLICIT INTEGER OPTIONAL, responderID ResponderID, producedAt GeneralizedTime, responses
// SEQUENCE OF SingleResponse, responseExtensions [1] EXPLICIT Extensions OPTIONAL }. The version
// element is written when the version is not 0 or a decode met an explicit 0.
#pragma once

#include <cstdint>
#include <memory>

class Buffer;
class Extensions;
class ResponderID;
class SingleResponseList;
class Time;

class ResponseData {
public:
    ResponseData();
    ResponseData(const ResponseData&) = delete;
    ResponseData& operator=(const ResponseData&) = delete;
    ~ResponseData();

    ResponseData* clone() const;

    int32_t getVersion() const { return version; }
    void setVersion(int32_t value) { version = value; }
    unsigned char getVersionPresent() const { return versionPresent; }
    // Deep copies in (null clears) and out (null when absent); producedAt keeps only a
    // GeneralizedTime.
    void setResponderID(const ResponderID* value);
    ResponderID* getResponderID() const;
    const ResponderID* peekResponderID() const { return responderID.get(); }
    void setProducedAt(const Time* time);
    Time* getProducedAt() const;
    const Time* peekProducedAt() const { return producedAt.get(); }
    void setResponses(const SingleResponseList* value);
    SingleResponseList* getResponses() const;
    const SingleResponseList* peekResponses() const { return responses.get(); }
    void setResponseExtensions(const Extensions* value);
    Extensions* getResponseExtensions() const;
    const Extensions* peekResponseExtensions() const { return responseExtensions.get(); }

    void encode(Buffer* b) const;
    uint32_t encodedLength(Buffer* b) const;
    int decode(Buffer* b);

private:
    uint32_t contentLength(Buffer* b) const;
    bool writesVersion() const { return version != 0 || versionPresent; }
    int readVersion(Buffer* b, uint32_t end);

    int32_t version = 0;
    std::unique_ptr<ResponderID> responderID;
    std::unique_ptr<Time> producedAt;
    std::unique_ptr<SingleResponseList> responses;
    std::unique_ptr<Extensions> responseExtensions;
    unsigned char versionPresent = 0;
};
