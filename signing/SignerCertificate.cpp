/*
 * Keeps one certificate as three matching things: its DER, the object decoded from it and its
 * SHA-256. A successful load must come before the other methods, since issuerAndSerialNumber goes
 * through the decoded object without testing it.
 */
#include "SignerCertificate.h"

#include "Buffer.h"
#include "Certificate.h"
#include "IssuerAndSerialNumber.h"
#include "Name.h"

#include <algorithm>
#include <cstdint>

SignerCertificate::SignerCertificate() = default;

SignerCertificate::~SignerCertificate() = default;

bool SignerCertificate::load(const unsigned char* der, size_t n) {
    if (!der || n == 0 || n > UINT32_MAX)
        return false;
    Buffer in;
    in.attach(der, uint32_t(n));
    auto certificate = std::make_unique<Certificate>();
    // Bytes left over after the certificate refuse the input just as a decoding error does. The
    // members are assigned after the last check, so a refused input leaves an earlier certificate
    // in place.
    if (certificate->decode(&in) != 1 || in.getPosition() != n ||
        !certificate->peekTbsCertificate())
        return false;
    Buffer out;
    certificate->encode(&out);
    if (out.getLength() != n || !std::equal(der, der + n, out.getData()))
        return false;
    bytes.assign(der, der + n);
    decoded = std::move(certificate);
    derHash = sha256Of(der, n);
    return true;
}

std::unique_ptr<IssuerAndSerialNumber> SignerCertificate::issuerAndSerialNumber() const {
    auto identifier = std::make_unique<IssuerAndSerialNumber>();
    const TBSCertificate* body = decoded->peekTbsCertificate();
    identifier->setIssuer(body->peekIssuer());
    identifier->setSerialNumber(body->getSerialNumber());
    return identifier;
}
