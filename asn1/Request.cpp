/*
 * Reads and writes one entry of an OCSP request: a certificate identifier, then optional
 * extensions in an explicit [0] wrapper. Setters and getters copy, so callers never share the
 * members except through peekReqCert(). The encoder writes the SEQUENCE header from a computed
 * length before the members.
 */
#include "Request.h"

#include "Buffer.h"
#include "CertID.h"
#include "Extensions.h"
#include "explicitTag.h"
#include "ownedCopy.h"

namespace {

constexpr unsigned char tagSequence = 0x30;
constexpr unsigned char tagExtensions = 0xA0;

}  // namespace

Request::Request() = default;

// Placed here because CertID and Extensions are incomplete in the header.
Request::~Request() = default;

Request* Request::clone() const {
    auto* copy = new Request();
    copy->setReqCert(reqCert.get());
    copy->setSingleRequestExtensions(singleRequestExtensions.get());
    return copy;
}

void Request::setReqCert(const CertID* value) {
    keepCopy(&reqCert, value);
}

CertID* Request::getReqCert() const {
    return cloneOf(reqCert);
}

void Request::setSingleRequestExtensions(const Extensions* value) {
    keepCopy(&singleRequestExtensions, value);
}

Extensions* Request::getSingleRequestExtensions() const {
    return cloneOf(singleRequestExtensions);
}

// Tests the same members as encode(); a part counted but not written, or the reverse, would make
// the SEQUENCE length wrong.
uint32_t Request::contentLength(Buffer* b) const {
    return (reqCert ? reqCert->encodedLength(b) : 0) +
           (singleRequestExtensions
                ? explicitEncodedLength(b, tagExtensions, *singleRequestExtensions)
                : 0);
}

uint32_t Request::encodedLength(Buffer* b) const {
    return b->sequenceEncodedLength(contentLength(b));
}

void Request::encode(Buffer* b) const {
    b->writeSequenceHeader(contentLength(b));
    if (reqCert)
        reqCert->encode(b);
    if (singleRequestExtensions)
        writeExplicit(b, tagExtensions, *singleRequestExtensions);
}

int Request::decode(Buffer* b) {
    uint32_t end;
    if (!readElementHeader(b, tagSequence, &end))
        return 0;
    reqCert.reset(new CertID());
    // CertID is not told where the SEQUENCE ends, so an overrun is caught by comparing positions
    // afterwards.
    if (!reqCert->decode(b) || b->getPosition() > end)
        return 0;
    if (b->getPosition() == end)
        return 1;
    // Whatever follows the identifier must be the extensions wrapper and must reach the end
    // exactly.
    return readExplicit(b, tagExtensions, end, &singleRequestExtensions) && b->getPosition() == end
               ? 1
               : 0;
}
