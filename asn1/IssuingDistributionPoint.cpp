/*
 * Reads and writes a SEQUENCE of an optional name, four flags and an optional bit string of
 * reasons. A length pass sizes the header before encode writes the members in ascending tag order.
 * decode clears the old state, lets decodeElements take the members up to tag 0x84, then handles
 * 0x85 itself. The end offset from the outer header bounds each step.
 */
#include "IssuingDistributionPoint.h"

#include "Buffer.h"
#include "DistributionPointName.h"
#include "derElement.h"
#include "namedBits.h"
#include "ownedCopy.h"

namespace {
constexpr unsigned char tagSequence = 0x30;
constexpr unsigned char tagName = 0xA0;
constexpr unsigned char tagUserCerts = 0x81;
constexpr unsigned char tagCACerts = 0x82;
constexpr unsigned char tagReasons = 0x83;
constexpr unsigned char tagIndirect = 0x84;
constexpr unsigned char tagAttributeCerts = 0x85;

// Passes the user-certs tag for whichever flag is measured: the flag tags are one octet each, so
// the length is the same.
uint32_t flagLength(Buffer* b, unsigned char flag) {
    return flag ? b->byteTaggedEncodedLength(flag, tagUserCerts) : 0;
}

void writeFlag(Buffer* b, unsigned char flag, unsigned char tag) {
    if (flag)
        b->writeByteTagged(flag, tag);
}

// Reads the flag when the next element carries its tag; 1 also when it does not.
int readFlag(Buffer* b, uint32_t end, unsigned char tag, unsigned char* flag) {
    // The position is tested first, so an octet after the SEQUENCE is never taken for a flag's
    // tag. When the flag is absent, *flag keeps its value, which is why decode zeroes the flags
    // beforehand.
    if (b->getPosition() >= end || b->peekByte() != tag)
        return 1;
    // Also fails when the flag's element runs past the end of the SEQUENCE.
    return b->readByteTagged(flag, tag) && b->getPosition() <= end ? 1 : 0;
}

}  // namespace

IssuingDistributionPoint::IssuingDistributionPoint() = default;

IssuingDistributionPoint::~IssuingDistributionPoint() = default;

IssuingDistributionPoint* IssuingDistributionPoint::clone() const {
    auto* copy = new IssuingDistributionPoint();
    copy->setDistributionPoint(distributionPoint.get());
    copy->onlyContainsUserCerts = onlyContainsUserCerts;
    copy->onlyContainsCACerts = onlyContainsCACerts;
    copy->onlySomeReasons = onlySomeReasons;
    copy->indirectCRL = indirectCRL;
    copy->onlyContainsAttributeCerts = onlyContainsAttributeCerts;
    return copy;
}

void IssuingDistributionPoint::setDistributionPoint(const DistributionPointName* name) {
    keepCopy(&distributionPoint, name);
}

DistributionPointName* IssuingDistributionPoint::getDistributionPoint() const {
    return cloneOf(distributionPoint);
}

uint32_t IssuingDistributionPoint::contentLength(Buffer* b) const {
    uint32_t n = flagLength(b, onlyContainsUserCerts) + flagLength(b, onlyContainsCACerts) +
                 flagLength(b, indirectCRL) + flagLength(b, onlyContainsAttributeCerts);
    if (distributionPoint) {
        // The name sits inside an explicit tag, so it counts with its own encoding plus one more
        // header around it.
        uint32_t inner = distributionPoint->encodedLength(b);
        n += b->headerLength(tagName, inner) + inner;
    }
    if (onlySomeReasons.present())
        n += namedBitsLength(b, tagReasons, onlySomeReasons.size());
    return n;
}

uint32_t IssuingDistributionPoint::encodedLength(Buffer* b) const {
    return b->sequenceEncodedLength(contentLength(b));
}

void IssuingDistributionPoint::encode(Buffer* b) const {
    b->writeSequenceHeader(contentLength(b));
    if (distributionPoint) {
        b->writeHeader(tagName, distributionPoint->encodedLength(b));
        distributionPoint->encode(b);
    }
    // The order from here on must follow the tags, because decode makes a single pass and does not
    // go back for an earlier one.
    writeFlag(b, onlyContainsUserCerts, tagUserCerts);
    writeFlag(b, onlyContainsCACerts, tagCACerts);
    if (onlySomeReasons.present())
        writeNamedBits(b, tagReasons, onlySomeReasons.get(), onlySomeReasons.size());
    writeFlag(b, indirectCRL, tagIndirect);
    writeFlag(b, onlyContainsAttributeCerts, tagAttributeCerts);
}

// For 30 03 84 01 FF at offset 0, end is 5. The tests for the name, 0x81, 0x82 and 0x83 do not
// match, 0x84 sets indirectCRL to FF and moves to 5, and the result is 1.
int IssuingDistributionPoint::decode(Buffer* b) {
    distributionPoint.reset();
    onlySomeReasons.clear();
    onlyContainsUserCerts = onlyContainsCACerts = indirectCRL = onlyContainsAttributeCerts = 0;
    uint32_t end;
    if (!readElementHeader(b, tagSequence, &end) || !decodeElements(b, end))
        return 0;
    // Whatever is left can only be the last flag.
    if (b->getPosition() < end &&
        !b->readByteTagged(&onlyContainsAttributeCerts, tagAttributeCerts))
        return 0;
    return b->getPosition() == end ? 1 : 0;
}

// Reads the members before the last flag, each optional. It returns 1 even if octets remain;
// decode judges those.
int IssuingDistributionPoint::decodeElements(Buffer* b, uint32_t end) {
    if (b->getPosition() < end && b->peekByte() == tagName) {
        uint32_t nameEnd;
        distributionPoint.reset(new DistributionPointName());
        // The wrapper must end within the SEQUENCE, and the name must fill the wrapper exactly.
        if (!readElementHeader(b, tagName, &nameEnd) || nameEnd > end ||
            !distributionPoint->decode(b) || b->getPosition() != nameEnd)
            return 0;
    }
    if (!readFlag(b, end, tagUserCerts, &onlyContainsUserCerts) ||
        !readFlag(b, end, tagCACerts, &onlyContainsCACerts))
        return 0;
    if (b->getPosition() < end && b->peekByte() == tagReasons) {
        // The received unused-bit count is dropped; encoding passes just the octets and their
        // number to writeNamedBits.
        unsigned char unused;
        if (!readNamedBits(b, tagReasons, &onlySomeReasons, &unused) || b->getPosition() > end)
            return 0;
    }
    return readFlag(b, end, tagIndirect, &indirectCRL);
}
