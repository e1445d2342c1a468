// X.509 CertificateList ::= SEQUENCE { tbsCertList, signatureAlgorithm, signature BIT STRING }.
#pragma once

#include <cstdint>
#include <memory>

class AlgorithmIdentifier;
class BitString;
class Buffer;
class TBSCertList;

class CertificateList {
public:
    CertificateList();
    CertificateList(const CertificateList&) = delete;
    CertificateList& operator=(const CertificateList&) = delete;
    ~CertificateList();

    CertificateList* clone() const;

    // Deep copies out (null when absent) and in (null clears).
    TBSCertList* getTbsCertList() const;
    void setTbsCertList(const TBSCertList* body);
    // The body itself (delete by the caller); the CRL is left without one.
    TBSCertList* releaseTbsCertList();
    AlgorithmIdentifier* getSignatureAlgorithm() const;
    void setSignatureAlgorithm(const AlgorithmIdentifier* algorithm);
    BitString* getSignature() const;
    void setSignature(const BitString* value);

    const TBSCertList* peekTbsCertList() const { return tbsCertList.get(); }
    const AlgorithmIdentifier* peekSignatureAlgorithm() const { return signatureAlgorithm.get(); }
    const BitString* peekSignature() const { return signature.get(); }

    void encode(Buffer* b) const;
    uint32_t encodedLength(Buffer* b) const;
    // Refuses a CRL whose outer length runs past the written data before reading any field.
    int decode(Buffer* b);

private:
    uint32_t contentLength(Buffer* b) const;

    std::unique_ptr<TBSCertList> tbsCertList;
    std::unique_ptr<AlgorithmIdentifier> signatureAlgorithm;
    std::unique_ptr<BitString> signature;
};
