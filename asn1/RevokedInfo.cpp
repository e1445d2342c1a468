/*
 * Encodes and decodes a revocation time with an optional reason, under either the plain SEQUENCE
 * tag or one the caller gives. The public encode and decode pairs differ only in what they pass to
 * encodeTagged and decodeContent. Plain decoding insists on a GeneralizedTime, while tagged
 * decoding takes the time as it comes.
 */
#include "RevokedInfo.h"

#include "Buffer.h"
#include "Time.h"
#include "derElement.h"
#include "generalizedTime.h"

namespace {

constexpr unsigned char tagSequence = 0x30;
constexpr unsigned char tagReason = 0xA0;

}  // namespace

RevokedInfo::RevokedInfo() = default;

RevokedInfo::~RevokedInfo() = default;

RevokedInfo* RevokedInfo::clone() const {
    auto* copy = new RevokedInfo();
    // Copied directly, not through setRevocationTime: decodeTagged may have stored another kind of
    // time, which the setter would clear.
    copy->revocationTime.reset(revocationTime ? revocationTime->clone() : nullptr);
    copy->revocationReason = revocationReason;
    return copy;
}

void RevokedInfo::setRevocationTime(const Time* time) {
    keepGeneralizedTime(&revocationTime, time);
}

Time* RevokedInfo::getRevocationTime() const {
    return revocationTime ? revocationTime->clone() : nullptr;
}

uint32_t RevokedInfo::contentLength(Buffer* b) const {
    uint32_t n = revocationTime ? revocationTime->encodedLength(b) : 0;
    if (revocationReason != noReason) {
        // Reason 1 encodes as 0A 01 01, so inner is 3 and the A0 03 header brings the addition to
        // 5.
        const uint32_t inner = b->enumeratedEncodedLength(revocationReason);
        n += b->headerLength(tagReason, inner) + inner;
    }
    return n;
}

uint32_t RevokedInfo::encodedLength(Buffer* b) const {
    return b->sequenceEncodedLength(contentLength(b));
}

void RevokedInfo::encode(Buffer* b) const {
    encodeTagged(b, tagSequence);
}

void RevokedInfo::encodeTagged(Buffer* b, unsigned char tag) const {
    b->writeHeader(tag, contentLength(b));
    if (revocationTime)
        revocationTime->encode(b);
    if (revocationReason != noReason) {
        b->writeHeader(tagReason, b->enumeratedEncodedLength(revocationReason));
        b->writeEnumerated(revocationReason);
    }
}

int RevokedInfo::decode(Buffer* b) {
    return decodeContent(b, tagSequence, true);
}

int RevokedInfo::decodeTagged(Buffer* b, unsigned char tag) {
    return decodeContent(b, tag, false);
}

int RevokedInfo::decodeContent(Buffer* b, unsigned char tag, bool generalizedOnly) {
    uint32_t end, reasonEnd;
    // The order matters: revocationTime is dereferenced only once readTimeWithin has succeeded.
    if (!readElementHeader(b, tag, &end) || !readTimeWithin(b, end, &revocationTime) ||
        (generalizedOnly && revocationTime->getTag() != Time::tagGeneralizedTime))
        return 0;
    if (b->getPosition() == end)
        return 1;
    // The reason is the last field, so its wrapper has to end exactly where the outer element
    // does.
    if (!readElementHeader(b, tagReason, &reasonEnd) || reasonEnd != end)
        return 0;
    return b->readEnumerated(&revocationReason) && b->getPosition() == end ? 1 : 0;
}
