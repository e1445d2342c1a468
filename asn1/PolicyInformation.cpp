/*
 * Pairs a policy identifier with an optional list of qualifiers and converts the pair to and from
 * a DER SEQUENCE. Both parts are owned through pointers, where null means unset, and are cloned
 * when the object is. The identifier is always handled before the qualifiers, which follow it in
 * the encoding. Comparison and text conversion of the identifier are left to the shared helpers.
 */
#include "PolicyInformation.h"

#include "Buffer.h"
#include "PolicyQualifiers.h"
#include "derElement.h"
#include "oidMember.h"
#include "ownedCopy.h"

namespace {
constexpr unsigned char tagSequence = 0x30;
}

PolicyInformation::PolicyInformation() = default;

PolicyInformation::PolicyInformation(const char* oidText) {
    setPolicyIdentifier(oidText);
}

PolicyInformation::~PolicyInformation() = default;

PolicyInformation* PolicyInformation::clone() const {
    auto* copy = new PolicyInformation();
    copy->policyIdentifier.reset(cloneOf(policyIdentifier));
    copy->setPolicyQualifiers(policyQualifiers.get());
    return copy;
}

void PolicyInformation::setPolicyIdentifier(const char* oidText) {
    setOidText(&policyIdentifier, oidText);
}

char* PolicyInformation::getPolicyIdentifier() const {
    return oidTextOf(policyIdentifier);
}

unsigned char PolicyInformation::hasPolicyIdentifier(const char* oidText) const {
    return oidIs(policyIdentifier, oidText);
}

unsigned char PolicyInformation::matchesPolicyIdentifier(const ObjectIdentifier* oid) const {
    return oidMatches(policyIdentifier, oid);
}

void PolicyInformation::setPolicyQualifiers(const PolicyQualifiers* qualifiers) {
    keepCopy(&policyQualifiers, qualifiers);
}

PolicyQualifiers* PolicyInformation::getPolicyQualifiers() const {
    return cloneOf(policyQualifiers);
}

int PolicyInformation::setPolicyQualifierIdAt(int i, const char* oidText) {
    // Changes the owned list in place. It never creates a list, so without qualifiers the result
    // is 0.
    return policyQualifiers ? policyQualifiers->setPolicyQualifierIdAt(i, oidText) : 0;
}

uint32_t PolicyInformation::contentLength(Buffer* b) const {
    return b->objectIdentifierEncodedLength(policyIdentifier.get()) +
           (policyQualifiers ? policyQualifiers->encodedLength(b) : 0);
}

uint32_t PolicyInformation::encodedLength(Buffer* b) const {
    return b->sequenceEncodedLength(contentLength(b));
}

void PolicyInformation::encode(Buffer* b) const {
    b->writeSequenceHeader(contentLength(b));
    b->writeObjectIdentifier(policyIdentifier.get());
    if (policyQualifiers)
        policyQualifiers->encode(b);
}

int PolicyInformation::decode(Buffer* b) {
    // The identifier is required and gets a fresh object to read into; the qualifiers are dropped
    // because they are made again only if bytes remain. A failed decode therefore does not bring
    // the former values back.
    policyIdentifier.reset(new ObjectIdentifier());
    policyQualifiers.reset();
    uint32_t end;
    if (!readElementHeader(b, tagSequence, &end) ||
        !b->readObjectIdentifier(policyIdentifier.get()))
        return 0;
    // Whatever remains must be the qualifier list, whose own decode refuses a tag other than 0x30.
    // For 30 06 06 04 55 1D 20 00 the identifier ends exactly at end, so the qualifiers stay null.
    if (b->getPosition() < end) {
        policyQualifiers.reset(new PolicyQualifiers());
        if (!policyQualifiers->decode(b))
            return 0;
    }
    return b->getPosition() == end ? 1 : 0;
}
