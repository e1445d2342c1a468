/*
 * Holds the version, algorithm and digest of digested data, and codes the parts before and after
 * the content, which derived classes handle in between. For decoding, decodeHead opens the
 * caller's frame and decodeDigest closes it, so the same frame must be kept across the content.
 */
#include "DigestedData.h"

#include "AlgorithmIdentifier.h"
#include "BerFrame.h"
#include "Buffer.h"
#include "ownedCopy.h"

namespace {
constexpr unsigned char tagSequence = 0x30;
}

DigestedData::DigestedData(int32_t initialVersion) : version(initialVersion) {}

DigestedData::DigestedData(const DigestedData& other)
    : Content(),
      version(other.version),
      digestAlgorithm(cloneOf(other.digestAlgorithm)),
      digest(other.digest) {}

DigestedData::~DigestedData() = default;

AlgorithmIdentifier* DigestedData::getDigestAlgorithm() const {
    return cloneOf(digestAlgorithm);
}

void DigestedData::setDigestAlgorithm(const AlgorithmIdentifier* algorithm) {
    keepCopy(&digestAlgorithm, algorithm);
}

// Leaves out the SEQUENCE header, as encodeHead does; the caller has to add it.
uint32_t DigestedData::headLength(Buffer* b) const {
    return b->integerEncodedLength(version) +
           (digestAlgorithm ? digestAlgorithm->encodedLength(b) : 0);
}

void DigestedData::encodeHead(Buffer* b) const {
    b->writeInteger(version);
    if (digestAlgorithm)
        digestAlgorithm->encode(b);
}

int DigestedData::decodeHead(Buffer* b, BerFrame* frame) {
    digestAlgorithm.reset(new AlgorithmIdentifier());
    digest.clear();
    // Before each field the frame is asked whether it still holds one, so a SEQUENCE that ends
    // early fails. The last test requires something to follow the algorithm.
    return frame->open(b, tagSequence) && frame->holdsField(b) && b->readInteger(&version) &&
                   frame->holdsField(b) && digestAlgorithm->decode(b) && frame->holdsField(b)
               ? 1
               : 0;
}

uint32_t DigestedData::digestLength(Buffer* b) const {
    return b->octetStringEncodedLength(digest.get(), digest.size());
}

void DigestedData::encodeDigest(Buffer* b) const {
    b->writeOctetString(digest.get(), digest.size());
}

int DigestedData::decodeDigest(Buffer* b, const BerFrame& frame) {
    if (!frame.holdsField(b))
        return 0;
    unsigned char* bytes;
    uint32_t n;
    int read = b->readOctetString(&bytes, &n);
    // The array is taken over before the result is tested, so a failed call cannot leak it.
    digest.adopt(bytes, n);
    // The digest has to be the last field, since the frame must close right after it.
    return read && frame.close(b) ? 1 : 0;
}
