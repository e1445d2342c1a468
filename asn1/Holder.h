// RFC 3281 Holder ::= SEQUENCE { baseCertificateID [0] IMPLICIT IssuerSerial OPTIONAL,
// entityName [1] IMPLICIT GeneralNames OPTIONAL, objectDigestInfo [2] IMPLICIT ObjectDigestInfo
// OPTIONAL }.
#pragma once

#include <cstdint>
#include <memory>

class AttCertIssuerSerial;
class Buffer;
class GeneralNames;
class ObjectDigestInfo;

// Sole owner of its three members, each null when absent. Copying is deleted because the members
// are unique pointers; clone makes the deep copy instead.
class Holder {
public:
    Holder();
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    // Defined in the .cpp file, where the member types are complete; unique_ptr cannot delete a
    // type that is only forward declared.
    ~Holder();

    Holder* clone() const;
    // Deep copies out (null when absent) and in (null clears).
    AttCertIssuerSerial* getBaseCertificateID() const;
    void setBaseCertificateID(const AttCertIssuerSerial* value);
    // Borrowed pointer: it dangles once the member is set again, decode runs or the Holder is
    // destroyed.
    const AttCertIssuerSerial* peekBaseCertificateID() const { return baseCertificateID.get(); }
    GeneralNames* getEntityName() const;
    void setEntityName(const GeneralNames* names);
    const GeneralNames* peekEntityName() const { return entityName.get(); }
    ObjectDigestInfo* getObjectDigestInfo() const;
    void setObjectDigestInfo(const ObjectDigestInfo* value);
    const ObjectDigestInfo* peekObjectDigestInfo() const { return objectDigestInfo.get(); }

    uint32_t encodedLength(Buffer* b) const;
    void encode(Buffer* b) const;
    int decode(Buffer* b);

private:
    // Octets inside the SEQUENCE, without its header; encodedLength and encode both rely on it.
    uint32_t contentLength(Buffer* b) const;

    std::unique_ptr<AttCertIssuerSerial> baseCertificateID;
    std::unique_ptr<GeneralNames> entityName;
    std::unique_ptr<ObjectDigestInfo> objectDigestInfo;
};
