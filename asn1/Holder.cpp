/*
 * Reads, holds and writes a SEQUENCE of three optional members told apart by context tags. Values
 * enter and leave through deep copies, so a Holder shares no member with its callers. encode first
 * sums the member lengths for the header, then writes the members in tag order, and decode looks
 * for them in that same order. An absent member is a null pointer and adds nothing to the output.
 */
#include "Holder.h"

#include "AttCertIssuerSerial.h"
#include "BerFrame.h"
#include "Buffer.h"
#include "GeneralNames.h"
#include "ObjectDigestInfo.h"
#include "ownedCopy.h"

namespace {
constexpr unsigned char tagSequence = 0x30;
constexpr unsigned char tagBaseCertificateID = 0xA0;
constexpr unsigned char tagEntityName = 0xA1;
constexpr unsigned char tagObjectDigestInfo = 0xA2;
}  // namespace

Holder::Holder() = default;

Holder::~Holder() = default;

// The setters do the deep copying, so the new object stays valid after this one is destroyed. The
// caller owns the result.
Holder* Holder::clone() const {
    auto* copy = new Holder();
    copy->setBaseCertificateID(baseCertificateID.get());
    copy->setEntityName(entityName.get());
    copy->setObjectDigestInfo(objectDigestInfo.get());
    return copy;
}

AttCertIssuerSerial* Holder::getBaseCertificateID() const {
    return cloneOf(baseCertificateID);
}

void Holder::setBaseCertificateID(const AttCertIssuerSerial* value) {
    keepCopy(&baseCertificateID, value);
}

GeneralNames* Holder::getEntityName() const {
    return cloneOf(entityName);
}

void Holder::setEntityName(const GeneralNames* names) {
    keepCopy(&entityName, names);
}

ObjectDigestInfo* Holder::getObjectDigestInfo() const {
    return cloneOf(objectDigestInfo);
}

void Holder::setObjectDigestInfo(const ObjectDigestInfo* value) {
    keepCopy(&objectDigestInfo, value);
}

// Measures the members with their ordinary tag although encode writes them under 0xA0 to 0xA2.
// Both are one-octet tags, so the lengths agree.
uint32_t Holder::contentLength(Buffer* b) const {
    return (baseCertificateID ? baseCertificateID->encodedLength(b) : 0) +
           (entityName ? entityName->encodedLength(b) : 0) +
           (objectDigestInfo ? objectDigestInfo->encodedLength(b) : 0);
}

uint32_t Holder::encodedLength(Buffer* b) const {
    return b->sequenceEncodedLength(contentLength(b));
}

void Holder::encode(Buffer* b) const {
    b->writeSequenceHeader(contentLength(b));
    if (baseCertificateID)
        baseCertificateID->encodeTagged(tagBaseCertificateID, b);
    if (entityName)
        entityName->encodeTagged(tagEntityName, b);
    if (objectDigestInfo)
        objectDigestInfo->encodeTagged(tagObjectDigestInfo, b);
}

// Old members are dropped first, so one that is missing from the input ends up null. A return of 0
// can leave the members read so far in place.
int Holder::decode(Buffer* b) {
    baseCertificateID.reset();
    entityName.reset();
    objectDigestInfo.reset();
    BerFrame frame;
    if (!frame.open(b, tagSequence))
        return 0;
    // Each test looks at the next tag without consuming it, so a missing member just falls through
    // to the next test.
    if (frame.nextTag(b) == tagBaseCertificateID) {
        baseCertificateID.reset(new AttCertIssuerSerial());
        if (!baseCertificateID->decodeTagged(tagBaseCertificateID, b))
            return 0;
    }
    if (frame.nextTag(b) == tagEntityName) {
        entityName.reset(new GeneralNames());
        if (!entityName->decodeTagged(tagEntityName, b))
            return 0;
    }
    if (frame.nextTag(b) == tagObjectDigestInfo) {
        objectDigestInfo.reset(new ObjectDigestInfo());
        if (!objectDigestInfo->decodeTagged(tagObjectDigestInfo, b))
            return 0;
    }
    return frame.close(b);
}
