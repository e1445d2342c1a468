// CMS CertificateChoices ::= CHOICE { certificate Certificate, extendedCertificate [0] IMPLICIT,
// v1AttrCert [1] IMPLICIT, v2AttrCert [2] IMPLICIT, other [3] IMPLICIT OtherCertificateFormat }.
// The first held alternative, in that order, is written; a setter replaces only its own.
//
// RFC 3369 put version 2 attribute certificates under [1], and some time-stamping authorities
// still do: a [1] whose info starts with version v2 is read as the v2AttrCert and written back
// under [1].
#pragma once

#include <cstdint>
#include <memory>

class AttributeCertificate;
class AttributeCertificateV1;
class Buffer;
class Certificate;
class ExtendedCertificate;
class OtherCertificateFormat;

class CertificateChoices {
public:
    CertificateChoices();
    CertificateChoices(const CertificateChoices&) = delete;
    CertificateChoices& operator=(const CertificateChoices&) = delete;
    ~CertificateChoices();

    CertificateChoices* clone() const;
    // Deep copies out (null when not held) and in (null clears).
    Certificate* getCertificate() const;
    void setCertificate(const Certificate* value);
    const Certificate* peekCertificate() const { return certificate.get(); }
    ExtendedCertificate* getExtendedCertificate() const;
    void setExtendedCertificate(const ExtendedCertificate* value);
    const ExtendedCertificate* peekExtendedCertificate() const { return extendedCertificate.get(); }
    AttributeCertificateV1* getV1AttrCert() const;
    void setV1AttrCert(const AttributeCertificateV1* value);
    const AttributeCertificateV1* peekV1AttrCert() const { return v1AttrCert.get(); }
    AttributeCertificate* getV2AttrCert() const;
    void setV2AttrCert(const AttributeCertificate* value);
    const AttributeCertificate* peekV2AttrCert() const { return v2AttrCert.get(); }
    OtherCertificateFormat* getOther() const;
    void setOther(const OtherCertificateFormat* value);
    const OtherCertificateFormat* peekOther() const { return other.get(); }

    uint32_t encodedLength(Buffer* b) const;
    void encode(Buffer* b) const;
    // By the tag: 30, A0, A1, A2 or A3; any other fails.
    int decode(Buffer* b);
    // As decode, the signed alternatives keeping their received bodies in place (SignedStructure).
    int decodeInPlace(Buffer* b);

private:
    int decodeWith(Buffer* b, bool inPlace);

    std::unique_ptr<Certificate> certificate;
    std::unique_ptr<ExtendedCertificate> extendedCertificate;
    std::unique_ptr<AttributeCertificateV1> v1AttrCert;
    std::unique_ptr<AttributeCertificate> v2AttrCert;
    std::unique_ptr<OtherCertificateFormat> other;
    // The tag the v2AttrCert is written under.
    unsigned char v2AttrCertTag;
};
