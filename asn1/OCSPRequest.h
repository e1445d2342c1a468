// An OCSP request (RFC 6960 OCSPRequest): SEQUENCE { tbsRequest TBSRequest, optionalSignature [0]
// EXPLICIT Signature OPTIONAL }.
//
// decodeWithTbsDigest keeps the digest of the tbsRequest's octets as received, made through the
// buffer's device with the digest of the signature's algorithm. signAndEncode signs the body's DER
// through the buffer's device unless the signature already holds bytes, which are then written
// unchanged without asking the device.
#pragma once

#include <cstdint>
#include <memory>

class AlgorithmIdentifier;
class Buffer;
class Certificates;
class DigestInfo;
class SecureBuffer;
class Signature;
class TBSRequest;

class OCSPRequest {
public:
    OCSPRequest();
    OCSPRequest(const OCSPRequest&) = delete;
    OCSPRequest& operator=(const OCSPRequest&) = delete;
    ~OCSPRequest();

    OCSPRequest* clone() const;

    // Deep copies in (null clears) and out (null when absent).
    void setTbsRequest(const TBSRequest* value);
    TBSRequest* getTbsRequest() const;
    const TBSRequest* peekTbsRequest() const { return tbsRequest.get(); }
    void setOptionalSignature(const Signature* value);
    Signature* getOptionalSignature() const;
    const Signature* peekOptionalSignature() const { return optionalSignature.get(); }
    // Create an empty signature when there is none, then set its member.
    void setSignatureAlgorithm(const AlgorithmIdentifier* algorithm);
    void setCerts(const Certificates* certs);
    // The digest kept by decodeWithTbsDigest; null when none.
    const DigestInfo* peekTbsDigest() const { return tbsDigest.get(); }

    void encode(Buffer* b) const;
    uint32_t encodedLength(Buffer* b) const;
    int decode(Buffer* b);
    // As decode; when a signature follows the body, keeps the digest of the body's octets.
    int decodeWithTbsDigest(SecureBuffer* b);
    // Appends the request, signing its body first when the signature holds no bytes but an
    // algorithm. 255, or 0 with nothing appended: no body, no signature, or the device made none.
    unsigned char signAndEncode(SecureBuffer* b);

private:
    uint32_t contentLength(Buffer* b) const;
    Signature* signatureToFill();
    int decodeParts(Buffer* b, SecureBuffer* digesting);

    std::unique_ptr<TBSRequest> tbsRequest;
    std::unique_ptr<Signature> optionalSignature;
    std::unique_ptr<DigestInfo> tbsDigest;
};
