// PKCS#7 SignedData (RFC 2315), version 1: SEQUENCE { version, digestAlgorithms, contentInfo,
// certificates [0] IMPLICIT ExtendedCertificatesAndCertificates OPTIONAL, crls [1] IMPLICIT
// CertificateRevocationLists OPTIONAL, signerInfos }.
//
// Signing products also write version 1 with what RFC 5652 keeps for later versions, and openssl
// reads it: an inner content of another type than data (a time-stamp token's TSTInfo, national
// content types), whose octets are kept as plain data under its type, and [1] holding an OCSP
// response as another revocation format, for which the whole field is kept as revocation-info
// choices (revocationInfo) in place of crls.
#pragma once

#include "SignedData.h"

class CertificateRevocationLists;
class ContentInfo;
class ExtendedCertificatesAndCertificates;
class PKCS7SignerInfos;
class RevocationInfoChoices;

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
    // Setting crls or revocationInfo clears the other.
    CertificateRevocationLists* getCrls() const;
    void setCrls(const CertificateRevocationLists* list);
    const CertificateRevocationLists* peekCrls() const { return crls.get(); }
    RevocationInfoChoices* getRevocationInfo() const;
    void setRevocationInfo(const RevocationInfoChoices* list);
    const RevocationInfoChoices* peekRevocationInfo() const { return revocationInfo.get(); }
    PKCS7SignerInfos* getSignerInfos() const;
    void setSignerInfos(const PKCS7SignerInfos* list);
    const PKCS7SignerInfos* peekSignerInfos() const { return signerInfos.get(); }

private:
    PKCS7SignedData(const PKCS7SignedData& other);
    uint32_t contentLength(Buffer* b) const;
    int decodeWith(Buffer* b, bool inPlace);
    // The [1] field when present: CRLs, else revocation-info choices; 1 or 0.
    int decodeRevocationLists(Buffer* b, const BerFrame& frame, bool inPlace);

    std::unique_ptr<ContentInfo> contentInfo;
    std::unique_ptr<ExtendedCertificatesAndCertificates> certificates;
    std::unique_ptr<CertificateRevocationLists> crls;
    std::unique_ptr<RevocationInfoChoices> revocationInfo;
    std::unique_ptr<PKCS7SignerInfos> signerInfos;
};
