// The signed answer of an OCSP responder (RFC 6960 BasicOCSPResponse): SEQUENCE {
// tbsResponseData ResponseData, signatureAlgorithm AlgorithmIdentifier, signature BIT STRING,
// certs [0] EXPLICIT SEQUENCE OF Certificate OPTIONAL }.
//
// A decoded response keeps the body's octets exactly as received, and decodeWithTbsDigest also
// their digest; verification checks only those octets, so a body whose received form a
// re-encoding would change (an explicit DEFAULT value, BER) verifies as the responder signed it.
// The DER of the body is digested only for a response built here or whose body the caller
// replaced. The digest is made once and kept; a new signature algorithm drops it.
#pragma once

#include "ContentOctets.h"
#include "OwnedBytes.h"

#include <cstdint>
#include <memory>

class AlgorithmIdentifier;
class Buffer;
class Certificates;
class CryptoDevice;
class DigestInfo;
class ResponseData;
class SecureBuffer;
class SubjectPublicKeyInfo;

class BasicOCSPResponse {
public:
    BasicOCSPResponse();
    BasicOCSPResponse(const BasicOCSPResponse&) = delete;
    BasicOCSPResponse& operator=(const BasicOCSPResponse&) = delete;
    ~BasicOCSPResponse();

    BasicOCSPResponse* clone() const;

    // Deep copies in (null clears) and out (null when absent). A new body drops what was kept of
    // the received one.
    void setTbsResponseData(const ResponseData* value);
    ResponseData* getTbsResponseData() const;
    const ResponseData* peekTbsResponseData() const { return tbsResponseData.get(); }
    void setSignatureAlgorithm(const AlgorithmIdentifier* algorithm);
    void setSignatureAlgorithm(const char* oidText);
    AlgorithmIdentifier* getSignatureAlgorithm() const;
    const AlgorithmIdentifier* peekSignatureAlgorithm() const { return signatureAlgorithm.get(); }
    void setSignature(const unsigned char* bytes, uint32_t n);
    unsigned char* getSignature() const { return signature.copy(); }
    uint32_t getSignatureLength() const { return signature.size(); }
    void setCerts(const Certificates* value);
    Certificates* getCerts() const;
    const Certificates* peekCerts() const { return certs.get(); }
    const DigestInfo* peekTbsDigest() const { return tbsDigest.get(); }

    // 255 when the signer's key verifies the signature over the body's digest (made through the
    // device when none is kept), else 0.
    unsigned char verifySignature(CryptoDevice* device, const SubjectPublicKeyInfo* signer);
    // The same with the device digesting the body's octets itself; nothing is kept.
    unsigned char verifyDataSignature(CryptoDevice* device,
                                      const SubjectPublicKeyInfo* signer) const;
    // Appends the response, signing the body's DER through the buffer's device first unless a
    // signature is held (written unchanged, the device not asked). 255, or 0 with nothing
    // appended: no body, no signature and no algorithm, or the device made none.
    unsigned char signAndEncode(SecureBuffer* b);

    void encode(Buffer* b) const;
    uint32_t encodedLength(Buffer* b) const;
    int decode(Buffer* b);
    // As decode, also keeping the digest of the body's octets made through the buffer's device
    // with the digest of the signature algorithm.
    int decodeWithTbsDigest(SecureBuffer* b);

private:
    uint32_t contentLength(Buffer* b) const;
    int decodeParts(Buffer* b, SecureBuffer* digesting);
    void dropReceived();

    std::unique_ptr<ResponseData> tbsResponseData;
    std::unique_ptr<AlgorithmIdentifier> signatureAlgorithm;
    OwnedBytes signature;
    std::unique_ptr<Certificates> certs;
    std::unique_ptr<DigestInfo> tbsDigest;
    ContentOctets receivedBody;
};
