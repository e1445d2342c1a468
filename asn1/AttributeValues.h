// The SET OF values of one attribute, each kept as its received encoding and written back in list
// order, so that a set decoded from DER re-encodes to the same bytes.
#pragma once

#include "AttributeValue.h"
#include "PkiList.h"

class AttributeValues : public PkiList<AttributeValues, AttributeValue, 0x31> {
public:
    AttributeValues();
    explicit AttributeValues(const AttributeValue* element);
    ~AttributeValues();

    // A SET of definite or indefinite length.
    int decode(Buffer* b);
};
