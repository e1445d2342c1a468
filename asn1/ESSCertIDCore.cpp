/*
 * Carries the certificate hash and the optional issuer and serial for derived classes, which write
 * the SEQUENCE header and any earlier field themselves. On reading, the derived class opens the
 * frame and decodeHashAndSerial closes it, so nothing may follow issuerSerial.
 */
#include "ESSCertIDCore.h"

#include "BerFrame.h"
#include "Buffer.h"
#include "IssuerSerial.h"
#include "derSpan.h"
#include "ownedCopy.h"

ESSCertIDCore::ESSCertIDCore() = default;

ESSCertIDCore::ESSCertIDCore(const ESSCertIDCore& other)
    : certHash(other.certHash), issuerSerial(cloneOf(other.issuerSerial)) {}

ESSCertIDCore::~ESSCertIDCore() = default;

void ESSCertIDCore::setIssuerSerial(const IssuerSerial* value) {
    keepCopy(&issuerSerial, value);
}

IssuerSerial* ESSCertIDCore::getIssuerSerial() const {
    return cloneOf(issuerSerial);
}

uint32_t ESSCertIDCore::peekSequenceLength(Buffer* b) {
    // The :: picks the free function; without it the method would call itself.
    return ::peekSequenceLength(b);
}

uint32_t ESSCertIDCore::hashAndSerialLength(Buffer* b) const {
    return b->octetStringEncodedLength(certHash.get(), certHash.size()) +
           (issuerSerial ? issuerSerial->encodedLength(b) : 0);
}

void ESSCertIDCore::encodeHashAndSerial(Buffer* b) const {
    b->writeOctetString(certHash.get(), certHash.size());
    if (issuerSerial)
        issuerSerial->encode(b);
}

int ESSCertIDCore::decodeHashAndSerial(Buffer* b, const BerFrame& frame) {
    issuerSerial.reset();
    unsigned char* bytes = nullptr;
    uint32_t n = 0;
    int read = !frame.atEnd(b) && b->readOctetString(&bytes, &n);
    // Passes null after a failed read, so an earlier hash does not survive.
    certHash.adopt(read ? bytes : nullptr, n);
    if (!read || frame.isPast(b))
        return 0;
    // Anything left after the hash must be an IssuerSerial.
    if (!frame.atEnd(b)) {
        issuerSerial.reset(new IssuerSerial());
        if (!issuerSerial->decode(b))
            return 0;
    }
    return frame.close(b);
}
