/*
 * Wraps the BIT STRING of its base class in a SEQUENCE, between an algorithm and optional
 * certificates. The length, encode and decode methods treat the three parts in that same order and
 * call the base for the middle one. The algorithm and certificates are owned deep copies, while
 * the signature bytes live in the base.
 */
#include "Signature.h"

#include "AlgorithmIdentifier.h"
#include "Buffer.h"
#include "Certificates.h"
#include "explicitTag.h"
#include "ownedCopy.h"

namespace {

constexpr unsigned char tagSequence = 0x30;
constexpr unsigned char tagCerts = 0xA0;

}  // namespace

Signature::Signature() = default;

Signature::~Signature() = default;

Signature* Signature::clone() const {
    auto* copy = new Signature();
    // The signature bytes belong to the base and are copied through its accessors; the other two
    // members are deep-copied by their setters.
    copy->setBytes(peekBytes(), getLength());
    copy->setSignatureAlgorithm(signatureAlgorithm.get());
    copy->setCerts(certs.get());
    return copy;
}

void Signature::setSignatureAlgorithm(const AlgorithmIdentifier* algorithm) {
    keepCopy(&signatureAlgorithm, algorithm);
}

void Signature::setSignatureAlgorithm(const char* oidText) {
    signatureAlgorithm.reset(oidText ? new AlgorithmIdentifier(oidText) : nullptr);
}

AlgorithmIdentifier* Signature::getSignatureAlgorithm() const {
    return cloneOf(signatureAlgorithm);
}

void Signature::setCerts(const Certificates* value) {
    keepCopy(&certs, value);
}

Certificates* Signature::getCerts() const {
    return cloneOf(certs);
}

uint32_t Signature::contentLength(Buffer* b) const {
    return (signatureAlgorithm ? signatureAlgorithm->encodedLength(b) : 0) +
           BitString::encodedLength(b) + (certs ? explicitEncodedLength(b, tagCerts, *certs) : 0);
}

uint32_t Signature::encodedLength(Buffer* b) const {
    return b->sequenceEncodedLength(contentLength(b));
}

void Signature::encode(Buffer* b) const {
    b->writeSequenceHeader(contentLength(b));
    if (signatureAlgorithm)
        signatureAlgorithm->encode(b);
    // The BitString qualifier is needed: a plain encode(b) would call this method again without
    // end.
    BitString::encode(b);
    if (certs)
        writeExplicit(b, tagCerts, *certs);
}

int Signature::decode(Buffer* b) {
    uint32_t end;
    if (!readElementHeader(b, tagSequence, &end))
        return 0;
    signatureAlgorithm.reset(new AlgorithmIdentifier());
    // The end is checked after each part, so an algorithm that overruns the SEQUENCE stops the
    // decode before the BIT STRING is read.
    if (!signatureAlgorithm->decode(b) || b->getPosition() > end || !BitString::decode(b) ||
        b->getPosition() > end)
        return 0;
    if (b->getPosition() == end)
        return 1;
    // Anything after the BIT STRING must be the [0] certificates, filling the SEQUENCE exactly.
    return readExplicit(b, tagCerts, end, &certs) && b->getPosition() == end ? 1 : 0;
}
