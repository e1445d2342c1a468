// PKCS#7 ExtendedCertificateOrCertificate ::= CHOICE { certificate Certificate,
// extendedCertificate [0] IMPLICIT ExtendedCertificate }. The certificate is written when it is
// held.
#pragma once

#include <cstdint>
#include <memory>

class Buffer;
class Certificate;
class ExtendedCertificate;

class ExtendedCertificateOrCertificate {
public:
    ExtendedCertificateOrCertificate();
    ExtendedCertificateOrCertificate(const ExtendedCertificateOrCertificate&) = delete;
    ExtendedCertificateOrCertificate& operator=(const ExtendedCertificateOrCertificate&) = delete;
    ~ExtendedCertificateOrCertificate();

    ExtendedCertificateOrCertificate* clone() const;
    // Deep copies out (null when not held) and in (null clears).
    Certificate* getCertificate() const;
    void setCertificate(const Certificate* value);
    const Certificate* peekCertificate() const { return certificate.get(); }
    ExtendedCertificate* getExtendedCertificate() const;
    void setExtendedCertificate(const ExtendedCertificate* value);
    const ExtendedCertificate* peekExtendedCertificate() const { return extendedCertificate.get(); }

    uint32_t encodedLength(Buffer* b) const;
    void encode(Buffer* b) const;
    // [0] gives the extended certificate; anything else is read as a certificate.
    int decode(Buffer* b);
    // As decode, keeping the received bodies in place (SignedStructure).
    int decodeInPlace(Buffer* b);

private:
    int decodeWith(Buffer* b, bool inPlace);

    std::unique_ptr<Certificate> certificate;
    std::unique_ptr<ExtendedCertificate> extendedCertificate;
};
