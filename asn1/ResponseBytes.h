// The typed octets of an OCSP response (RFC 6960 ResponseBytes): SEQUENCE { responseType OBJECT
// IDENTIFIER, response OCTET STRING }; for id-pkix-ocsp-basic the octets hold a BasicOCSPResponse.
#pragma once

#include "ObjectIdentifier.h"
#include "OwnedBytes.h"

#include <cstdint>
#include <memory>

class Buffer;

class ResponseBytes {
public:
    ResponseBytes();
    ResponseBytes(const ResponseBytes&) = delete;
    ResponseBytes& operator=(const ResponseBytes&) = delete;
    ~ResponseBytes();

    ResponseBytes* clone() const;

    // Dotted text in (null clears) and out (new text, null when unset).
    void setResponseType(const char* oidText);
    char* getResponseType() const;
    // True when the type is set and equals the dotted text.
    bool hasResponseType(const char* oidText) const;
    // A copy in (null clears, length 0) and out (delete[]; null when absent).
    void setResponse(const unsigned char* bytes, uint32_t n);
    unsigned char* getResponse() const { return response.copy(); }
    const unsigned char* peekResponse() const { return response.get(); }
    uint32_t getResponseLength() const { return response.size(); }

    void encode(Buffer* b) const;
    uint32_t encodedLength(Buffer* b) const;
    int decode(Buffer* b);

private:
    uint32_t contentLength(Buffer* b) const;

    std::unique_ptr<ObjectIdentifier> responseType;
    OwnedBytes response;
};
