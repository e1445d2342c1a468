// X.501 RelativeDistinguishedName ::= SET OF AttributeTypeAndValue, kept and written in the order
// read or added (never sorted).
#pragma once

#include "AttributeTypeAndValue.h"
#include "PkiList.h"

class RelativeDistinguishedName
    : public PkiList<RelativeDistinguishedName, AttributeTypeAndValue, 0x31> {
public:
    RelativeDistinguishedName();
    explicit RelativeDistinguishedName(const AttributeTypeAndValue* element);
    ~RelativeDistinguishedName();

    // Same count and every pair at the same index equal (order matters); 255 or 0.
    unsigned char equals(const RelativeDistinguishedName* other) const;
    // As equals, with this RDN's values as patterns.
    unsigned char matches(const RelativeDistinguishedName* other) const;
    void normalize();
    // Appends one PrintableString AVA per pair "key=value" of the text (pairs separated by ",")
    // whose key is exactly "o", "ou", "c" or "cn"; pairs with other keys are skipped.
    void parseShortKeys(const char* text);

    // Either length form.
    int decode(Buffer* b);
    // A SET of any tag octet.
    int decodeTagged(unsigned char tag, Buffer* b);
};
