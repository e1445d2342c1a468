/*
 * Reads and writes a SEQUENCE of a hash algorithm and a digest. The algorithm is an owned object
 * copied in and out, and the digest is a plain octet buffer. Decoding accepts the algorithm either
 * as a SEQUENCE or as a bare object identifier and keeps both in the same member, so encoding has
 * one form to write.
 */
#include "MessageImprint.h"

#include "AlgorithmIdentifier.h"
#include "Buffer.h"
#include "ObjectIdentifier.h"
#include "derElement.h"
#include "ownedCopy.h"

namespace {
constexpr unsigned char tagSequence = 0x30;
}

MessageImprint::MessageImprint() = default;

MessageImprint::~MessageImprint() = default;

MessageImprint* MessageImprint::clone() const {
    auto* copy = new MessageImprint();
    copy->setHashAlgorithm(hashAlgorithm.get());
    copy->hashedMessage = hashedMessage;
    return copy;
}

void MessageImprint::setHashAlgorithm(const char* oidText) {
    hashAlgorithm.reset(oidText ? new AlgorithmIdentifier(oidText) : nullptr);
}

void MessageImprint::setHashAlgorithm(const AlgorithmIdentifier* algorithm) {
    keepCopy(&hashAlgorithm, algorithm);
}

AlgorithmIdentifier* MessageImprint::getHashAlgorithm() const {
    return cloneOf(hashAlgorithm);
}

// For SHA-1 with NULL parameters and a 20-octet digest this is 11 + 22 = 33.
uint32_t MessageImprint::contentLength(Buffer* b) const {
    return (hashAlgorithm ? hashAlgorithm->encodedLength(b) : 0) +
           b->octetStringEncodedLength(hashedMessage.get(), hashedMessage.size());
}

uint32_t MessageImprint::encodedLength(Buffer* b) const {
    return b->sequenceEncodedLength(contentLength(b));
}

void MessageImprint::encode(Buffer* b) const {
    b->writeSequenceHeader(contentLength(b));
    if (hashAlgorithm)
        hashAlgorithm->encode(b);
    b->writeOctetString(hashedMessage.get(), hashedMessage.size());
}

// A fresh algorithm object is installed before the input is looked at, so even a failed decode
// leaves it non-null.
int MessageImprint::decode(Buffer* b) {
    hashAlgorithm.reset(new AlgorithmIdentifier());
    hashedMessage.clear();
    uint32_t end;
    if (!readElementHeader(b, tagSequence, &end) || b->getPosition() >= end)
        return 0;
    // The next tag selects the form: 0x30 opens a full algorithm, and another tag is tried as an
    // object identifier.
    if (b->peekByte() == tagSequence) {
        if (!hashAlgorithm->decode(b))
            return 0;
    } else {
        ObjectIdentifier algorithm;
        if (!b->readObjectIdentifier(&algorithm))
            return 0;
        hashAlgorithm->setAlgorithm(&algorithm);
    }
    // The first test rejects an algorithm that reached or passed the end, leaving no room for the
    // digest; the last rejects octets after the digest.
    return b->getPosition() < end && readOctetStringWithin(b, end, &hashedMessage) &&
                   b->getPosition() == end
               ? 1
               : 0;
}
