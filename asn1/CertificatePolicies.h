// RFC 5280 CertificatePolicies ::= SEQUENCE OF PolicyInformation, the value of extension
// 2.5.29.32 and the policies of the ESS signing-certificate attributes. Definite lengths only.
#pragma once

#include "PkiList.h"
#include "PolicyInformation.h"

class CertificatePolicies : public PkiList<CertificatePolicies, PolicyInformation, 0x30> {
public:
    CertificatePolicies();
    explicit CertificatePolicies(const PolicyInformation* element);
    ~CertificatePolicies();

    using PkiList::removeAt;
    using PkiList::replaceAt;
    // 255 when policy i is the one named / has the same arcs; 0 otherwise or out of range.
    unsigned char hasPolicyIdentifierAt(int i, const char* oidText) const;
    unsigned char matchesPolicyIdentifierAt(int i, const ObjectIdentifier* oid) const;
    unsigned char matchesPolicyIdentifierAt(int i, const ObjectIdentifier& oid) const {
        return matchesPolicyIdentifierAt(i, &oid);
    }
    // Sets qualifier j of policy i from dotted text; 1, or 0 without such a qualifier.
    int setPolicyQualifierIdAt(int i, int j, const char* oidText);

    int decode(Buffer* b);
    // The same under an implicit tag, which must be the given one.
    int decodeTagged(unsigned char tag, Buffer* b);
};
