// X.509 Certificate ::= SEQUENCE { tbsCertificate, signatureAlgorithm, signature BIT STRING }.
#pragma once

#include <cstdint>
#include <memory>

class AlgorithmIdentifier;
class BitString;
class Buffer;
class TBSCertificate;

class Certificate {
public:
    static constexpr size_t textCapacity = 8192;

    Certificate();
    Certificate(const Certificate&) = delete;
    Certificate& operator=(const Certificate&) = delete;
    ~Certificate();

    Certificate* clone() const;

    // Deep copies out (null when absent) and in (null clears).
    TBSCertificate* getTbsCertificate() const;
    void setTbsCertificate(const TBSCertificate* body);
    AlgorithmIdentifier* getSignatureAlgorithm() const;
    void setSignatureAlgorithm(const AlgorithmIdentifier* algorithm);
    // A new identifier of the dotted text with NULL parameters, as the body's signature field.
    void setSignatureAlgorithmOid(const char* oidText);
    BitString* getSignature() const;
    void setSignature(const BitString* value);

    const TBSCertificate* peekTbsCertificate() const { return tbsCertificate.get(); }
    const AlgorithmIdentifier* peekSignatureAlgorithm() const { return signatureAlgorithm.get(); }
    const BitString* peekSignature() const { return signature.get(); }

    // The public key's own validity test; 255 without a body or a key.
    unsigned char hasCanonicalKeyEncoding() const;
    // New 8192-byte text: the body's text, then the signature algorithm.
    char* toText() const;

    void encode(Buffer* b) const;
    uint32_t encodedLength(Buffer* b) const;
    // Refuses a certificate whose outer length runs past the written data before reading any of
    // its fields.
    int decode(Buffer* b);

private:
    uint32_t contentLength(Buffer* b) const;

    std::unique_ptr<TBSCertificate> tbsCertificate;
    std::unique_ptr<AlgorithmIdentifier> signatureAlgorithm;
    std::unique_ptr<BitString> signature;
};
