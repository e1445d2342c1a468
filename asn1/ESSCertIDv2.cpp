/*
 * Puts an optional hash algorithm in front of the hash and serial that ESSCertIDCore handles,
 * inside one SEQUENCE. contentLength and encode take the same fields, so the header matches what
 * follows it. decode settles the algorithm before it passes the open frame to the base, which
 * reads the rest and closes it.
 */
#include "ESSCertIDv2.h"

#include "AlgorithmIdentifier.h"
#include "BerFrame.h"
#include "Buffer.h"
#include "ownedCopy.h"

namespace {
constexpr unsigned char tagSequence = 0x30;
}

ESSCertIDv2::ESSCertIDv2() = default;

ESSCertIDv2::ESSCertIDv2(const ESSCertIDv2& other)
    : ESSCertIDCore(other), hashAlgorithm(cloneOf(other.hashAlgorithm)) {}

ESSCertIDv2::~ESSCertIDv2() = default;

ESSCertIDv2* ESSCertIDv2::clone() const {
    return new ESSCertIDv2(*this);
}

void ESSCertIDv2::setHashAlgorithm(const AlgorithmIdentifier* algorithm) {
    keepCopy(&hashAlgorithm, algorithm);
}

void ESSCertIDv2::setHashAlgorithm(const char* oidText) {
    hashAlgorithm.reset(oidText ? new AlgorithmIdentifier(oidText) : nullptr);
}

AlgorithmIdentifier* ESSCertIDv2::getHashAlgorithm() const {
    return cloneOf(hashAlgorithm);
}

char* ESSCertIDv2::getHashAlgorithmOid() const {
    return hashAlgorithm ? hashAlgorithm->getAlgorithmText() : nullptr;
}

uint32_t ESSCertIDv2::contentLength(Buffer* b) const {
    return (hashAlgorithm ? hashAlgorithm->encodedLength(b) : 0) + hashAndSerialLength(b);
}

uint32_t ESSCertIDv2::encodedLength(Buffer* b) const {
    return b->sequenceEncodedLength(contentLength(b));
}

void ESSCertIDv2::encode(Buffer* b) const {
    b->writeSequenceHeader(contentLength(b));
    if (hashAlgorithm)
        hashAlgorithm->encode(b);
    encodeHashAndSerial(b);
}

int ESSCertIDv2::decode(Buffer* b) {
    BerFrame frame;
    if (!frame.open(b, tagSequence))
        return 0;
    // The tag alone tells the two forms apart: 30 starts an AlgorithmIdentifier, while a certHash
    // starts with 04.
    if (frame.nextTag(b) == tagSequence) {
        hashAlgorithm.reset(new AlgorithmIdentifier());
        if (!hashAlgorithm->decode(b))
            return 0;
    } else {
        // Replaces any algorithm left from an earlier decode or setter.
        setHashAlgorithm(defaultHashAlgorithm);
    }
    return decodeHashAndSerial(b, frame);
}
