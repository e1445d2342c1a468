/*
 * Reads, holds and writes one distribution point, each of whose three parts is optional. The names
 * are kept as own copies, while the reasons live in four fields that belong together: presence
 * flag, value, octet count and unused-bit count. setReasons and decodeReasons fill all four, and
 * encode writes the counts as they stand. contentLength and encode must cover the same parts,
 * because the SEQUENCE header goes out before its content.
 */
#include "DistributionPoint.h"

#include "Buffer.h"
#include "DistributionPointName.h"
#include "GeneralNames.h"
#include "OwnedBytes.h"
#include "derElement.h"
#include "namedBits.h"
#include "ownedCopy.h"

namespace {
constexpr unsigned char tagSequence = 0x30;
constexpr unsigned char tagName = 0xA0;
constexpr unsigned char tagReasons = 0x81;
constexpr unsigned char tagIssuer = 0xA2;
}  // namespace

DistributionPoint::DistributionPoint() = default;

DistributionPoint::~DistributionPoint() = default;

DistributionPoint* DistributionPoint::clone() const {
    auto* copy = new DistributionPoint();
    copy->setDistributionPoint(distributionPoint.get());
    // Copied field by field, since setReasons would work out fresh counts and lose those of a
    // received BIT STRING with trailing zero octets.
    copy->hasReasons = hasReasons;
    copy->reasons = reasons;
    copy->reasonsLength = reasonsLength;
    copy->reasonsUnusedBits = reasonsUnusedBits;
    copy->setCRLIssuer(cRLIssuer.get());
    return copy;
}

void DistributionPoint::setDistributionPoint(const DistributionPointName* name) {
    keepCopy(&distributionPoint, name);
}

DistributionPointName* DistributionPoint::getDistributionPoint() const {
    return cloneOf(distributionPoint);
}

void DistributionPoint::setCRLIssuer(const GeneralNames* names) {
    keepCopy(&cRLIssuer, names);
}

GeneralNames* DistributionPoint::getCRLIssuer() const {
    return cloneOf(cRLIssuer);
}

void DistributionPoint::setReasons(int32_t value) {
    hasReasons = value != -1;
    reasons = uint32_t(value);
    reasonsLength = 0;
    reasonsUnusedBits = 0;
    if (!hasReasons)
        return;
    unsigned char octets[maxReasonOctets];
    reasonOctets(octets);
    // Keeps the index after the last non-zero octet: 0x00800000 splits into 00 80 00 00, so the
    // length is 2 and the unused bits are 7.
    for (uint32_t i = 0; i < maxReasonOctets; ++i)
        if (octets[i])
            reasonsLength = i + 1;
    reasonsUnusedBits = trailingZeroBits(octets, reasonsLength);
}

void DistributionPoint::reasonOctets(unsigned char* octets) const {
    for (uint32_t i = 0; i < maxReasonOctets; ++i)
        octets[i] = (unsigned char)(reasons >> (24 - 8 * i));
}

uint32_t DistributionPoint::explicitNameLength(Buffer* b) const {
    // Needs a distributionPoint. The [0] tag is explicit, so its header comes on top of the full
    // inner encoding.
    uint32_t inner = distributionPoint->encodedLength(b);
    return b->headerLength(tagName, inner) + inner;
}

uint32_t DistributionPoint::contentLength(Buffer* b) const {
    uint32_t n = 0;
    if (distributionPoint)
        n += explicitNameLength(b);
    if (hasReasons)
        n += b->bitStringEncodedLength(reasonsLength);
    if (cRLIssuer)
        n += cRLIssuer->encodedLength(b);
    return n;
}

uint32_t DistributionPoint::encodedLength(Buffer* b) const {
    return b->sequenceEncodedLength(contentLength(b));
}

void DistributionPoint::encode(Buffer* b) const {
    b->writeSequenceHeader(contentLength(b));
    if (distributionPoint) {
        b->writeHeader(tagName, distributionPoint->encodedLength(b));
        distributionPoint->encode(b);
    }
    if (hasReasons) {
        unsigned char octets[maxReasonOctets];
        reasonOctets(octets);
        // The extra octet is the unused-bit count that opens a BIT STRING's content: 0x40000000
        // goes out as 81 02 06 40.
        b->writeHeader(tagReasons, reasonsLength + 1);
        b->appendByte(reasonsUnusedBits);
        b->appendBytes(octets, reasonsLength);
    }
    if (cRLIssuer)
        cRLIssuer->encodeTagged(tagIssuer, b);
}

int DistributionPoint::decodeReasons(Buffer* b) {
    OwnedBytes bits;
    unsigned char unused;
    if (!readNamedBits(b, tagReasons, &bits, &unused) || bits.size() > maxReasonOctets)
        return 0;
    hasReasons = true;
    reasons = 0;
    // The inverse of reasonOctets: octets 07 80 give 0x07800000, and places with no octet stay
    // zero.
    for (uint32_t i = 0; i < bits.size(); ++i)
        reasons |= uint32_t(bits.get()[i]) << (24 - 8 * i);
    reasonsLength = bits.size();
    reasonsUnusedBits = unused;
    return 1;
}

int DistributionPoint::decode(Buffer* b) {
    distributionPoint.reset();
    cRLIssuer.reset();
    setReasons(-1);
    uint32_t end, nameEnd;
    if (!readElementHeader(b, tagSequence, &end))
        return 0;
    // Each part is tried once, in order, and the position is checked first so that a byte after
    // the SEQUENCE is not taken for one of its fields.
    if (b->getPosition() < end && b->peekByte() == tagName) {
        distributionPoint.reset(new DistributionPointName());
        // The name must fill its explicit tag exactly, and the tag must end inside the SEQUENCE.
        if (!readElementHeader(b, tagName, &nameEnd) || !distributionPoint->decode(b) ||
            b->getPosition() != nameEnd || nameEnd > end)
            return 0;
    }
    if (b->getPosition() < end && b->peekByte() == tagReasons) {
        if (!decodeReasons(b) || b->getPosition() > end)
            return 0;
    }
    if (b->getPosition() < end && b->peekByte() == tagIssuer) {
        cRLIssuer.reset(new GeneralNames());
        if (!cRLIssuer->decodeTagged(tagIssuer, b) || b->getPosition() > end)
            return 0;
    }
    // Steps over whatever is left; it is not kept, so a later encode leaves it out.
    b->setPosition(end);
    return 1;
}
