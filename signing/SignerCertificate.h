// A signer's certificate as an envelope carries it: its DER, the certificate type decoded from it,
// and what a signer info takes from it.
#pragma once

#include "digests.h"

#include <cstddef>
#include <memory>
#include <vector>

class Certificate;
class IssuerAndSerialNumber;

class SignerCertificate {
public:
    SignerCertificate();
    SignerCertificate(const SignerCertificate&) = delete;
    SignerCertificate& operator=(const SignerCertificate&) = delete;
    ~SignerCertificate();

    // False, nothing kept, unless the bytes are one certificate that encodes back to exactly them:
    // the envelope then carries the very bytes the hash in the signed attributes covers.
    bool load(const unsigned char* der, size_t n);

    const Certificate& certificate() const { return *decoded; }
    const std::vector<unsigned char>& der() const { return bytes; }
    // SHA-256 of the DER.
    const Sha256& hash() const { return derHash; }
    // The issuer and the serial number as the certificate holds them.
    std::unique_ptr<IssuerAndSerialNumber> issuerAndSerialNumber() const;

private:
    std::vector<unsigned char> bytes;
    std::unique_ptr<Certificate> decoded;
    Sha256 derHash{};
};
