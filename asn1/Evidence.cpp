/*
 * Holds one of three kinds of evidence and forwards sizing, encoding and decoding to whichever is
 * present. The setters and decodeWith call clear first, which keeps at most one pointer non-null;
 * the encoders rely on that when they take the first one they find.
 */
#include "Evidence.h"

#include "Buffer.h"
#include "EvidenceRecord.h"
#include "OtherEvidence.h"
#include "TimeStampTokenEvidence.h"
#include "ownedCopy.h"

namespace {
// Context-specific, constructed tags: 0xA0 plus the number of the alternative.
constexpr unsigned char tagTstEvidence = 0xA0;
constexpr unsigned char tagErsEvidence = 0xA1;
constexpr unsigned char tagOtherEvidence = 0xA2;
}  // namespace

Evidence::Evidence() = default;

Evidence::~Evidence() = default;

Evidence* Evidence::clone() const {
    auto* copy = new Evidence();
    copy->tstEvidence.reset(cloneOf(tstEvidence));
    copy->ersEvidence.reset(cloneOf(ersEvidence));
    copy->otherEvidence.reset(cloneOf(otherEvidence));
    return copy;
}

void Evidence::clear() {
    tstEvidence.reset();
    ersEvidence.reset();
    otherEvidence.reset();
}

void Evidence::setTstEvidence(const TimeStampTokenEvidence* value) {
    clear();
    keepCopy(&tstEvidence, value);
}

TimeStampTokenEvidence* Evidence::getTstEvidence() const {
    return cloneOf(tstEvidence);
}

void Evidence::setErsEvidence(const EvidenceRecord* value) {
    clear();
    keepCopy(&ersEvidence, value);
}

EvidenceRecord* Evidence::getErsEvidence() const {
    return cloneOf(ersEvidence);
}

void Evidence::setOtherEvidence(const OtherEvidence* value) {
    clear();
    keepCopy(&otherEvidence, value);
}

OtherEvidence* Evidence::getOtherEvidence() const {
    return cloneOf(otherEvidence);
}

// The untagged length serves for the tagged form too, since an implicit tag replaces the one-byte
// tag without adding any. The order of the tests matches encode.
uint32_t Evidence::encodedLength(Buffer* b) const {
    if (tstEvidence)
        return tstEvidence->encodedLength(b);
    if (ersEvidence)
        return ersEvidence->encodedLength(b);
    return otherEvidence ? otherEvidence->encodedLength(b) : 0;
}

void Evidence::encode(Buffer* b) const {
    if (tstEvidence)
        tstEvidence->encodeTagged(tagTstEvidence, b);
    else if (ersEvidence)
        ersEvidence->encodeTagged(tagErsEvidence, b);
    else if (otherEvidence)
        otherEvidence->encodeTagged(tagOtherEvidence, b);
}

int Evidence::decode(Buffer* b) {
    return decodeWith(b, false);
}

int Evidence::decodeInPlace(Buffer* b) {
    return decodeWith(b, true);
}

// The tag is only peeked at, because the chosen alternative reads it again itself. Its result is
// passed on unchanged, so a 2 reaches the caller. Only tstEvidence has an in-place form; the
// others decode the same way in both modes. A failed alternative stays set, while an unknown tag
// leaves all three absent.
int Evidence::decodeWith(Buffer* b, bool inPlace) {
    clear();
    switch (b->peekByte()) {
    case tagTstEvidence:
        tstEvidence.reset(new TimeStampTokenEvidence());
        return inPlace ? tstEvidence->decodeTaggedInPlace(tagTstEvidence, b)
                       : tstEvidence->decodeTagged(tagTstEvidence, b);
    case tagErsEvidence:
        ersEvidence.reset(new EvidenceRecord());
        return ersEvidence->decodeTagged(tagErsEvidence, b);
    case tagOtherEvidence:
        otherEvidence.reset(new OtherEvidence());
        return otherEvidence->decodeTagged(tagOtherEvidence, b);
    default:
        return 0;
    }
}
