// PKCS#7 SignedData (RFC 2315), version 1: SEQUENCE { version, digestAlgorithms, contentInfo,
// certificates [0] IMPLICIT ExtendedCertificatesAndCertificates OPTIONAL, crls [1] IMPLICIT
// CertificateRevocationLists OPTIONAL, signerInfos }.
#pragma once

#include "SignedData.h"

class CertificateRevocationLists;
class ContentInfo;
class ExtendedCertificatesAndCertificates;
class PKCS7SignerInfos;

class PKCS7SignedData : public SignedData {
public:
    PKCS7SignedData();
    ~PKCS7SignedData() override;

    PKCS7SignedData* clone() const override;
    uint32_t encodedLength(Buffer* b) const override;
    void encode(Buffer* b) const override;
    int decode(Buffer* b) override;
    int decodeInPlace(Buffer* b) override;

    // Deep copies out (null when absent) and in (null clears).
    ContentInfo* getContentInfo() const;
    void setContentInfo(const ContentInfo* value);
    ContentInfo* peekContentInfo() const { return contentInfo.get(); }
    ExtendedCertificatesAndCertificates* getCertificates() const;
    void setCertificates(const ExtendedCertificatesAndCertificates* list);
    const ExtendedCertificatesAndCertificates* peekCertificates() const {
        return certificates.get();
    }
    CertificateRevocationLists* getCrls() const;
    void setCrls(const CertificateRevocationLists* list);
    const CertificateRevocationLists* peekCrls() const { return crls.get(); }
    PKCS7SignerInfos* getSignerInfos() const;
    void setSignerInfos(const PKCS7SignerInfos* list);
    const PKCS7SignerInfos* peekSignerInfos() const { return signerInfos.get(); }

private:
    PKCS7SignedData(const PKCS7SignedData& other);
    uint32_t contentLength(Buffer* b) const;
    int decodeWith(Buffer* b, bool inPlace);

    std::unique_ptr<ContentInfo> contentInfo;
    std::unique_ptr<ExtendedCertificatesAndCertificates> certificates;
    std::unique_ptr<CertificateRevocationLists> crls;
    std::unique_ptr<PKCS7SignerInfos> signerInfos;
};
