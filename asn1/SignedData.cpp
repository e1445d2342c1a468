/*
 * Handles the leading version and digest algorithms for derived signed-data classes, and grades a
 * failure to read certificates. Decoding opens a BerFrame that the caller keeps using for the
 * fields that follow.
 */
#include "SignedData.h"

#include "BerFrame.h"
#include "Buffer.h"
#include "DigestAlgorithmIdentifiers.h"
#include "berElement.h"

namespace {
constexpr unsigned char tagSequence = 0x30;
}

SignedData::SignedData(int32_t initialVersion) : version(initialVersion) {}

// The Content base starts fresh; the digest algorithms are cloned, so the two objects share
// nothing here.
SignedData::SignedData(const SignedData& other)
    : Content(),
      version(other.version),
      digestAlgorithms(other.digestAlgorithms ? other.digestAlgorithms->clone() : nullptr) {}

SignedData::~SignedData() = default;

DigestAlgorithmIdentifiers* SignedData::getDigestAlgorithms() const {
    return digestAlgorithms ? digestAlgorithms->clone() : nullptr;
}

void SignedData::setDigestAlgorithms(const DigestAlgorithmIdentifiers* list) {
    digestAlgorithms.reset(list ? list->clone() : nullptr);
}

uint32_t SignedData::headLength(Buffer* b) const {
    return b->integerEncodedLength(version) +
           (digestAlgorithms ? digestAlgorithms->encodedLength(b) : 0);
}

void SignedData::encodeHead(Buffer* b) const {
    b->writeInteger(version);
    if (digestAlgorithms)
        digestAlgorithms->encode(b);
}

int SignedData::decodeHead(Buffer* b, BerFrame* frame) {
    digestAlgorithms.reset(new DigestAlgorithmIdentifiers());
    // The frame is asked for a further field before each read, and once more at the end because
    // the content must follow.
    return frame->open(b, tagSequence) && frame->holdsField(b) && b->readInteger(&version) &&
                   frame->holdsField(b) && digestAlgorithms->decode(b) && frame->holdsField(b)
               ? 1
               : 0;
}

int SignedData::certificatesFailure(Buffer* b, uint32_t start) {
    // Measuring starts again at the field itself, since the failed read may have moved the
    // position.
    b->setPosition(start);
    uint32_t span;
    return measureBerElement(b, &span) ? 2 : 0;
}
