// An OCSP responder's reply (RFC 6960 OCSPResponse): SEQUENCE { responseStatus ENUMERATED,
// responseBytes [0] EXPLICIT ResponseBytes OPTIONAL }. The status is one content byte: 0
// successful, 1 malformedRequest, 2 internalError, 3 tryLater, 5 sigRequired, 6 unauthorized.
#pragma once

#include <cstdint>
#include <memory>

class Buffer;
class ResponseBytes;

class OCSPResponse {
public:
    OCSPResponse();
    OCSPResponse(const OCSPResponse&) = delete;
    OCSPResponse& operator=(const OCSPResponse&) = delete;
    ~OCSPResponse();

    OCSPResponse* clone() const;

    unsigned char getResponseStatus() const { return responseStatus; }
    void setResponseStatus(unsigned char value) { responseStatus = value; }
    // Deep copies in (null clears) and out (null when absent).
    void setResponseBytes(const ResponseBytes* value);
    ResponseBytes* getResponseBytes() const;
    const ResponseBytes* peekResponseBytes() const { return responseBytes.get(); }

    void encode(Buffer* b) const;
    uint32_t encodedLength(Buffer* b) const;
    int decode(Buffer* b);

private:
    uint32_t contentLength(Buffer* b) const;

    unsigned char responseStatus = 0;
    std::unique_ptr<ResponseBytes> responseBytes;
};
