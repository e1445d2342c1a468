// CMS OtherRevocationInfoFormat ::= SEQUENCE { otherRevInfoFormat OBJECT IDENTIFIER,
// otherRevInfo ANY }, the [1] alternative of a revocation-info choice: an OCSP response
// (1.3.6.1.5.5.7.16.2) in long-term CAdES envelopes, among others. The information is kept as its
// received encoding.
#pragma once

#include "IdentifiedValue.h"

class OtherRevocationInfoFormat : public IdentifiedValue {
public:
    OtherRevocationInfoFormat();
    ~OtherRevocationInfoFormat();

    OtherRevocationInfoFormat* clone() const;
    // From a copy of the identifier or from dotted text; null clears.
    void setOtherRevInfoFormat(const ObjectIdentifier* oid) { setIdentifier(oid); }
    void setOtherRevInfoFormat(const char* oidText) { setIdentifierText(oidText); }
    // Copy (delete by the caller) or new dotted text (delete[]); null when absent.
    ObjectIdentifier* getOtherRevInfoFormat() const { return getIdentifier(); }
    char* getOtherRevInfoFormatText() const { return getIdentifierText(); }
    const ObjectIdentifier* peekOtherRevInfoFormat() const { return peekIdentifier(); }
    // The encoding of the information: a copy kept / a new copy (delete[]), null when none.
    void setOtherRevInfo(const unsigned char* bytes, uint32_t n) { setValue(bytes, n); }
    unsigned char* getOtherRevInfo() const { return getValue(); }
    uint32_t getOtherRevInfoLength() const { return getValueLength(); }

private:
    OtherRevocationInfoFormat(const OtherRevocationInfoFormat& other);
};
