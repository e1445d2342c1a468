/*
 * Pairs a qualifier identifier with the qualifier value and converts them to and from a DER
 * SEQUENCE. Both are owned through pointers and copied in and out, apart from the const peek. The
 * two directions differ: decode demands a qualifier, while contentLength and encode simply leave
 * out an unset one, so set it before writing what decode is to read back.
 */
#include "PolicyQualifierInfo.h"

#include "Buffer.h"
#include "Qualifier.h"
#include "derElement.h"
#include "oidMember.h"
#include "ownedCopy.h"

namespace {
constexpr unsigned char tagSequence = 0x30;
}

PolicyQualifierInfo::PolicyQualifierInfo() = default;

PolicyQualifierInfo::~PolicyQualifierInfo() = default;

PolicyQualifierInfo* PolicyQualifierInfo::clone() const {
    auto* copy = new PolicyQualifierInfo();
    copy->policyQualifierId.reset(cloneOf(policyQualifierId));
    copy->setQualifier(qualifier.get());
    return copy;
}

void PolicyQualifierInfo::setPolicyQualifierId(const char* oidText) {
    setOidText(&policyQualifierId, oidText);
}

char* PolicyQualifierInfo::getPolicyQualifierId() const {
    return oidTextOf(policyQualifierId);
}

unsigned char PolicyQualifierInfo::hasPolicyQualifierId(const char* oidText) const {
    return oidIs(policyQualifierId, oidText);
}

unsigned char PolicyQualifierInfo::matchesPolicyQualifierId(const ObjectIdentifier* oid) const {
    return oidMatches(policyQualifierId, oid);
}

void PolicyQualifierInfo::setQualifier(const Qualifier* value) {
    keepCopy(&qualifier, value);
}

Qualifier* PolicyQualifierInfo::getQualifier() const {
    return cloneOf(qualifier);
}

uint32_t PolicyQualifierInfo::contentLength(Buffer* b) const {
    return b->objectIdentifierEncodedLength(policyQualifierId.get()) +
           (qualifier ? qualifier->encodedLength(b) : 0);
}

uint32_t PolicyQualifierInfo::encodedLength(Buffer* b) const {
    return b->sequenceEncodedLength(contentLength(b));
}

void PolicyQualifierInfo::encode(Buffer* b) const {
    b->writeSequenceHeader(contentLength(b));
    b->writeObjectIdentifier(policyQualifierId.get());
    if (qualifier)
        qualifier->encode(b);
}

int PolicyQualifierInfo::decode(Buffer* b) {
    policyQualifierId.reset(new ObjectIdentifier());
    // Made before reading, as the element is required; after a failure both members are new
    // objects, not null and not their former values.
    qualifier.reset(new Qualifier());
    uint32_t end;
    // The order matters: end is set by the header read before it is compared, and the position
    // test refuses a missing qualifier before Qualifier could read bytes beyond the SEQUENCE. The
    // last test refuses both leftover bytes and an overrun.
    return readElementHeader(b, tagSequence, &end) &&
                   b->readObjectIdentifier(policyQualifierId.get()) && b->getPosition() < end &&
                   qualifier->decode(b) && b->getPosition() == end
               ? 1
               : 0;
}
