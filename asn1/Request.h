// One entry of an OCSP request (RFC 6960 Request): SEQUENCE { reqCert CertID,
// singleRequestExtensions [0] EXPLICIT Extensions OPTIONAL }.
#pragma once

#include <cstdint>
#include <memory>

class Buffer;
class CertID;
class Extensions;

class Request {
public:
    Request();
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;
    ~Request();

    Request* clone() const;
    // Deep copies in (null clears) and out (null when absent).
    void setReqCert(const CertID* value);
    CertID* getReqCert() const;
    const CertID* peekReqCert() const { return reqCert.get(); }
    void setSingleRequestExtensions(const Extensions* value);
    Extensions* getSingleRequestExtensions() const;

    void encode(Buffer* b) const;
    uint32_t encodedLength(Buffer* b) const;
    int decode(Buffer* b);

private:
    uint32_t contentLength(Buffer* b) const;

    std::unique_ptr<CertID> reqCert;
    std::unique_ptr<Extensions> singleRequestExtensions;
};
