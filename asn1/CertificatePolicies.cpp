/*
 * Reads a policy list under its own or an implicit tag and lets callers test or change a single
 * policy by its index, so that they need no copy of the element.
 */
#include "CertificatePolicies.h"

CertificatePolicies::CertificatePolicies() = default;

CertificatePolicies::CertificatePolicies(const PolicyInformation* element) : PkiList(element) {}

CertificatePolicies::~CertificatePolicies() = default;

unsigned char CertificatePolicies::hasPolicyIdentifierAt(int i, const char* oidText) const {
    return testAt(i, &PolicyInformation::hasPolicyIdentifier, oidText);
}

unsigned char CertificatePolicies::matchesPolicyIdentifierAt(int i,
                                                             const ObjectIdentifier* oid) const {
    const PolicyInformation* policy = peekAt(i);
    // A missing policy gives the same 0 as a policy with other arcs.
    return policy ? policy->matchesPolicyIdentifier(oid) : 0;
}

int CertificatePolicies::setPolicyQualifierIdAt(int i, int j, const char* oidText) {
    PolicyInformation* policy = peekAt(i);
    // The policy is changed where it lies in the list, so the new identifier shows in the next
    // encoding.
    return policy ? policy->setPolicyQualifierIdAt(j, oidText) : 0;
}

int CertificatePolicies::decode(Buffer* b) {
    return decodeDefinite(b, 0x30);
}

int CertificatePolicies::decodeTagged(unsigned char tag, Buffer* b) {
    return decodeDefinite(b, tag);
}
