// RFC 3281 AttCertIssuer ::= CHOICE { v1Form GeneralNames, v2Form [0] IMPLICIT V2Form }, with
// V2Form ::= SEQUENCE { issuerName GeneralNames OPTIONAL, baseCertificateID [0] IMPLICIT
// IssuerSerial OPTIONAL, objectDigestInfo [1] IMPLICIT ObjectDigestInfo OPTIONAL }. The v1 form is
// written whenever it is held.
#pragma once

#include <cstdint>
#include <memory>

class AttCertIssuerSerial;
class Buffer;
class GeneralNames;
class ObjectDigestInfo;

class AttCertIssuer {
public:
    AttCertIssuer();
    AttCertIssuer(const AttCertIssuer&) = delete;
    AttCertIssuer& operator=(const AttCertIssuer&) = delete;
    ~AttCertIssuer();

    AttCertIssuer* clone() const;
    // Deep copies out (null when absent) and in (null clears).
    GeneralNames* getV1Form() const;
    void setV1Form(const GeneralNames* names);
    const GeneralNames* peekV1Form() const { return v1Form.get(); }
    GeneralNames* getIssuerName() const;
    void setIssuerName(const GeneralNames* names);
    const GeneralNames* peekIssuerName() const { return issuerName.get(); }
    AttCertIssuerSerial* getBaseCertificateID() const;
    void setBaseCertificateID(const AttCertIssuerSerial* value);
    const AttCertIssuerSerial* peekBaseCertificateID() const { return baseCertificateID.get(); }
    ObjectDigestInfo* getObjectDigestInfo() const;
    void setObjectDigestInfo(const ObjectDigestInfo* value);
    const ObjectDigestInfo* peekObjectDigestInfo() const { return objectDigestInfo.get(); }

    uint32_t encodedLength(Buffer* b) const;
    void encode(Buffer* b) const;
    int decode(Buffer* b);

private:
    uint32_t v2ContentLength(Buffer* b) const;

    std::unique_ptr<GeneralNames> v1Form;
    std::unique_ptr<GeneralNames> issuerName;
    std::unique_ptr<AttCertIssuerSerial> baseCertificateID;
    std::unique_ptr<ObjectDigestInfo> objectDigestInfo;
};
