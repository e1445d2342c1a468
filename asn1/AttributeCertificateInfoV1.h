// The X.509 (1997) attribute certificate info that CMS carries as v1AttrCert:
// AttributeCertificateInfoV1 ::= SEQUENCE { version DEFAULT v1 (0), subject CHOICE {
// baseCertificateID [0] EXPLICIT IssuerSerial, subjectName [1] EXPLICIT GeneralNames },
// issuer GeneralNames, signature, serialNumber, attCertValidityPeriod, attributes,
// issuerUniqueID OPTIONAL, extensions OPTIONAL }. The version is written only when above 0; the
// subject is written as baseCertificateID whenever that is held.
#pragma once

#include "AttCertInfoBase.h"

class AttCertIssuerSerial;
class GeneralNames;

class AttributeCertificateInfoV1 : public AttCertInfoBase {
public:
    AttributeCertificateInfoV1();
    ~AttributeCertificateInfoV1();

    AttributeCertificateInfoV1* clone() const;
    int32_t getVersion() const { return version; }
    void setVersion(int32_t value) { version = value; }
    // Deep copies out (null when absent) and in (null clears).
    AttCertIssuerSerial* getBaseCertificateID() const;
    void setBaseCertificateID(const AttCertIssuerSerial* value);
    const AttCertIssuerSerial* peekBaseCertificateID() const { return baseCertificateID.get(); }
    GeneralNames* getSubjectName() const;
    void setSubjectName(const GeneralNames* names);
    const GeneralNames* peekSubjectName() const { return subjectName.get(); }
    GeneralNames* getIssuer() const;
    void setIssuer(const GeneralNames* names);
    const GeneralNames* peekIssuer() const { return issuer.get(); }
    AttCertValidityPeriod* getAttCertValidityPeriod() const;
    void setAttCertValidityPeriod(const AttCertValidityPeriod* value);
    const AttCertValidityPeriod* peekAttCertValidityPeriod() const { return validityPeriod.get(); }

    uint32_t encodedLength(Buffer* b) const;
    void encode(Buffer* b) const;
    int decode(Buffer* b);

private:
    AttributeCertificateInfoV1(const AttributeCertificateInfoV1& other);
    uint32_t subjectLength(Buffer* b) const;
    uint32_t contentLength(Buffer* b) const;

    int32_t version = 0;
    std::unique_ptr<AttCertIssuerSerial> baseCertificateID;
    std::unique_ptr<GeneralNames> subjectName;
    std::unique_ptr<GeneralNames> issuer;
};
