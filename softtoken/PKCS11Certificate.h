#pragma once
// Certificates (CKO_CERTIFICATE): subject and value fixed once complete, identifier, issuer and
// serial number always changeable. The X.509 and vendor-defined classes differ only in the
// certificate type.

#include "PKCS11Object.h"

namespace nexa {

class PKCS11Certificate : public PKCS11Storage {
public:
    explicit PKCS11Certificate(CK_CERTIFICATE_TYPE certificateType)
        : PKCS11Storage(CKO_CERTIFICATE), certificateType(certificateType) {}

    CK_CERTIFICATE_TYPE getCertificateType() const { return certificateType; }

    void serialize(ObjectRecordWriter& out) const override;
    bool deserialize(ObjectRecordReader& in) override;

protected:
    Attribute attribute(CK_ATTRIBUTE_TYPE type) const override;
    bool hasRequired() const override { return !subject.empty() && !value.empty(); }

private:
    CK_ULONG certificateType;
    SecretBytes subject;
    SecretBytes id;
    SecretBytes issuer;
    SecretBytes serialNumber;
    SecretBytes value;
};

class PKCS11PublicKeyCertificate final : public PKCS11Certificate {
public:
    PKCS11PublicKeyCertificate() : PKCS11Certificate(CKC_X_509) {}
};

class PKCS11VendorDefinedCertificate final : public PKCS11Certificate {
public:
    PKCS11VendorDefinedCertificate() : PKCS11Certificate(CKC_VENDOR_DEFINED) {}
};

}  // namespace nexa
