/*
 * Holds a digest with the identifier of its algorithm and converts the pair to and from a DER
 * SEQUENCE. The algorithm has a single owner, so the setter, getAlgorithm and clone each make a
 * deep copy of it. contentLength is the one measure behind encodedLength and the header in encode,
 * so it has to count exactly what encode writes.
 */
#include "DigestInfo.h"

#include "AlgorithmIdentifier.h"
#include "Buffer.h"
#include "derElement.h"

#include <cstring>

namespace {
constexpr unsigned char tagSequence = 0x30;
}

DigestInfo::DigestInfo() = default;

DigestInfo::~DigestInfo() = default;

DigestInfo* DigestInfo::clone() const {
    auto* copy = new DigestInfo();
    // The unique_ptr cannot be copied, so the setter makes a deep copy; a source without an
    // algorithm gives a copy without one.
    copy->setAlgorithm(digestAlgorithm.get());
    copy->digest = digest;
    return copy;
}

void DigestInfo::setAlgorithm(const char* oidText) {
    digestAlgorithm.reset(oidText ? new AlgorithmIdentifier(oidText) : nullptr);
}

void DigestInfo::setAlgorithm(const AlgorithmIdentifier* algorithm) {
    digestAlgorithm.reset(algorithm ? algorithm->clone() : nullptr);
}

AlgorithmIdentifier* DigestInfo::getAlgorithm() const {
    return digestAlgorithm ? digestAlgorithm->clone() : nullptr;
}

char* DigestInfo::getAlgorithmText() const {
    return digestAlgorithm ? digestAlgorithm->getAlgorithmText() : nullptr;
}

void DigestInfo::setDigest(const unsigned char* bytes, uint32_t n) {
    digest.set(bytes, n);
}

unsigned char DigestInfo::equals(const DigestInfo* other) const {
    if (!other || other->digest.size() != digest.size())
        return 0;
    // Two empty digests count as equal; the size test keeps memcmp from being given their
    // pointers, which may be null.
    return digest.size() == 0 || std::memcmp(digest.get(), other->digest.get(), digest.size()) == 0
               ? 255
               : 0;
}

void DigestInfo::setParametersPresent(unsigned char flag) {
    if (digestAlgorithm)
        digestAlgorithm->setParametersFlag(flag);
}

unsigned char DigestInfo::getParametersPresent() const {
    return digestAlgorithm ? digestAlgorithm->getParametersFlag() : 0;
}

uint32_t DigestInfo::contentLength(Buffer* b) const {
    return (digestAlgorithm ? digestAlgorithm->encodedLength(b) : 0) +
           b->octetStringEncodedLength(digest.get(), digest.size());
}

uint32_t DigestInfo::encodedLength(Buffer* b) const {
    return b->sequenceEncodedLength(contentLength(b));
}

void DigestInfo::encode(Buffer* b) const {
    b->writeSequenceHeader(contentLength(b));
    if (digestAlgorithm)
        digestAlgorithm->encode(b);
    b->writeOctetString(digest.get(), digest.size());
}

int DigestInfo::decode(Buffer* b) {
    uint32_t end;
    if (!readElementHeader(b, tagSequence, &end))
        return 0;
    digestAlgorithm.reset(new AlgorithmIdentifier());
    // The identifier is read without being told the end, so the position is checked before the
    // digest is read; an identifier that runs past the SEQUENCE is refused.
    if (!digestAlgorithm->decode(b) || b->getPosition() > end ||
        !readOctetStringWithin(b, end, &digest))
        return 0;
    return b->getPosition() == end ? 1 : 0;
}
