// RFC 5544 OtherEvidence ::= SEQUENCE { oeType OBJECT IDENTIFIER, oeValue ANY DEFINED BY oeType },
// the [2] alternative of time-stamped data's evidence. The value is kept as the elements received
// (IdentifiedValue: either length form) and written back unchanged.
#pragma once

#include "IdentifiedValue.h"

class OtherEvidence : public IdentifiedValue {
public:
    OtherEvidence();
    ~OtherEvidence();

    OtherEvidence* clone() const;
    // From dotted text (null clears); new dotted text (delete[]) or null.
    void setOeType(const char* oidText) { setIdentifierText(oidText); }
    char* getOeTypeText() const { return getIdentifierText(); }
    // 255 when oeType is the one named / has the same arcs / is the other's; 0 otherwise or when
    // either is unset.
    unsigned char hasOeType(const char* oidText) const;
    unsigned char hasOeTypeOid(const ObjectIdentifier* oid) const;
    unsigned char sameOeType(const OtherEvidence* other) const;
    // The value's encoding: a copy kept (null leaves none); new copy (delete[]) or null; the count.
    void setOeValue(const unsigned char* bytes, uint32_t n) { setValue(bytes, n); }
    unsigned char* getOeValue() const { return getValue(); }
    uint32_t getOeValueLength() const { return getValueLength(); }

private:
    OtherEvidence(const OtherEvidence& other);
};
