/*
 * Adds identifier tests and changes by index to the owning list, which supplies storage, range
 * checks and the codec.
 */
#include "PolicyQualifiers.h"

PolicyQualifiers::PolicyQualifiers() = default;

PolicyQualifiers::PolicyQualifiers(const PolicyQualifierInfo* element) : PkiList(element) {}

PolicyQualifiers::~PolicyQualifiers() = default;

unsigned char PolicyQualifiers::hasPolicyQualifierIdAt(int i, const char* oidText) const {
    return testAt(i, &PolicyQualifierInfo::hasPolicyQualifierId, oidText);
}

unsigned char PolicyQualifiers::matchesPolicyQualifierIdAt(int i,
                                                           const ObjectIdentifier* oid) const {
    return testAt(i, &PolicyQualifierInfo::matchesPolicyQualifierId, oid);
}

int PolicyQualifiers::setPolicyQualifierIdAt(int i, const char* oidText) {
    // The non-const peekAt yields the stored element, so the change stays in the list; getCopy
    // would alter a separate clone.
    PolicyQualifierInfo* qualifier = peekAt(i);
    if (!qualifier)
        return 0;
    // Null text clears the identifier and still counts as success.
    qualifier->setPolicyQualifierId(oidText);
    return 1;
}

int PolicyQualifiers::decode(Buffer* b) {
    return decodeDefinite(b, 0x30);
}
