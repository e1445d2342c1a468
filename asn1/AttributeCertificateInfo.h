// RFC 3281 AttributeCertificateInfo ::= SEQUENCE { version AttCertVersion (v2 = 1), holder,
// issuer AttCertIssuer, signature, serialNumber, attrCertValidityPeriod, attributes,
// issuerUniqueID OPTIONAL, extensions OPTIONAL }. The version is always written.
#pragma once

#include "AttCertInfoBase.h"

class AttCertIssuer;
class Holder;

class AttributeCertificateInfo : public AttCertInfoBase {
public:
    AttributeCertificateInfo();
    ~AttributeCertificateInfo();

    AttributeCertificateInfo* clone() const;
    int32_t getVersion() const { return version; }
    void setVersion(int32_t value) { version = value; }
    // Deep copies out (null when absent) and in (null clears).
    Holder* getHolder() const;
    void setHolder(const Holder* value);
    const Holder* peekHolder() const { return holder.get(); }
    AttCertIssuer* getIssuer() const;
    void setIssuer(const AttCertIssuer* value);
    const AttCertIssuer* peekIssuer() const { return issuer.get(); }
    AttCertValidityPeriod* getAttrCertValidityPeriod() const;
    void setAttrCertValidityPeriod(const AttCertValidityPeriod* value);
    const AttCertValidityPeriod* peekAttrCertValidityPeriod() const { return validityPeriod.get(); }

    uint32_t encodedLength(Buffer* b) const;
    void encode(Buffer* b) const;
    int decode(Buffer* b);

private:
    AttributeCertificateInfo(const AttributeCertificateInfo& other);
    uint32_t contentLength(Buffer* b) const;

    int32_t version = 1;
    std::unique_ptr<Holder> holder;
    std::unique_ptr<AttCertIssuer> issuer;
};
