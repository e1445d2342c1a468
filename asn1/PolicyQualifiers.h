// PolicyQualifiers ::= SEQUENCE OF PolicyQualifierInfo. Definite lengths only.
#pragma once

#include "PkiList.h"
#include "PolicyQualifierInfo.h"

class PolicyQualifiers : public PkiList<PolicyQualifiers, PolicyQualifierInfo, 0x30> {
public:
    PolicyQualifiers();
    explicit PolicyQualifiers(const PolicyQualifierInfo* element);
    ~PolicyQualifiers();

    using PkiList::removeAt;
    // 255 when qualifier i's identifier is the one named / has the same arcs; 0 otherwise or out
    // of range.
    unsigned char hasPolicyQualifierIdAt(int i, const char* oidText) const;
    unsigned char matchesPolicyQualifierIdAt(int i, const ObjectIdentifier* oid) const;
    unsigned char matchesPolicyQualifierIdAt(int i, const ObjectIdentifier& oid) const {
        return matchesPolicyQualifierIdAt(i, &oid);
    }
    // Sets qualifier i's identifier from dotted text; 1, or 0 when out of range.
    int setPolicyQualifierIdAt(int i, const char* oidText);

    int decode(Buffer* b);
};
