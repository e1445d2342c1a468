// What the ESS signing-certificate attribute values share: SEQUENCE { certs SEQUENCE OF the
// certificate identifiers, policies SEQUENCE OF PolicyInformation OPTIONAL }. Either length form
// is read; DER is written. Signed attributes are written back from their received values, so no
// signature depends on this encoding.
#pragma once

#include <cstdint>
#include <memory>

class Buffer;
class CertificatePolicies;

template <class List>
class SigningCertificateCore {
public:
    SigningCertificateCore(const SigningCertificateCore&) = delete;
    SigningCertificateCore& operator=(const SigningCertificateCore&) = delete;

    // Copies in (null clears) and out (delete by the caller; null when absent).
    void setCerts(const List* list);
    List* getCerts() const;
    const List* peekCerts() const { return certs.get(); }
    void setPolicies(const CertificatePolicies* list);
    CertificatePolicies* getPolicies() const;
    const CertificatePolicies* peekPolicies() const { return policies.get(); }

    uint32_t encodedLength(Buffer* b) const;
    void encode(Buffer* b) const;
    int decode(Buffer* b);

protected:
    SigningCertificateCore();
    ~SigningCertificateCore();

private:
    uint32_t contentLength(Buffer* b) const;

    std::unique_ptr<List> certs;
    std::unique_ptr<CertificatePolicies> policies;
};
