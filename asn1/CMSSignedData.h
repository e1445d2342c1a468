// CMS SignedData (RFC 5652), versions 3 to 5 (4 by default): SEQUENCE { version,
// digestAlgorithms, encapContentInfo, certificates [0] IMPLICIT CertificateSet OPTIONAL, crls [1]
// IMPLICIT RevocationInfoChoices OPTIONAL, signerInfos }.
//
// The certificates are read in the IMPLICIT form first; when that fails, as [0] EXPLICIT around
// the SET, which some writers produce; when both fail the decode returns 2.
#pragma once

#include "SignedData.h"

class CertificateSet;
class EncapsulatedContentInfo;
class RevocationInfoChoices;
class SignerInfos;

class CMSSignedData : public SignedData {
public:
    CMSSignedData();
    explicit CMSSignedData(int32_t version);
    ~CMSSignedData() override;

    CMSSignedData* clone() const override;
    uint32_t encodedLength(Buffer* b) const override;
    void encode(Buffer* b) const override;
    int decode(Buffer* b) override;
    int decodeInPlace(Buffer* b) override;

    // Deep copies out (null when absent) and in (null clears).
    EncapsulatedContentInfo* getEncapContentInfo() const;
    void setEncapContentInfo(const EncapsulatedContentInfo* value);
    const EncapsulatedContentInfo* peekEncapContentInfo() const { return encapContentInfo.get(); }
    CertificateSet* getCertificates() const;
    void setCertificates(const CertificateSet* list);
    const CertificateSet* peekCertificates() const { return certificates.get(); }
    RevocationInfoChoices* getCrls() const;
    void setCrls(const RevocationInfoChoices* list);
    const RevocationInfoChoices* peekCrls() const { return crls.get(); }
    SignerInfos* getSignerInfos() const;
    void setSignerInfos(const SignerInfos* list);
    const SignerInfos* peekSignerInfos() const { return signerInfos.get(); }

private:
    CMSSignedData(const CMSSignedData& other);
    uint32_t contentLength(Buffer* b) const;
    int decodeWith(Buffer* b, bool inPlace);
    // The certificate set in either tagging; 1 or 0.
    int decodeCertificates(Buffer* b, bool inPlace);

    std::unique_ptr<EncapsulatedContentInfo> encapContentInfo;
    std::unique_ptr<CertificateSet> certificates;
    std::unique_ptr<RevocationInfoChoices> crls;
    std::unique_ptr<SignerInfos> signerInfos;
};
