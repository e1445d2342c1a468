// SEQUENCE OF Attribute: the attributes of attribute certificates and of the
// subject-directory-attributes extension.
#pragma once

#include "Attribute.h"
#include "PkiList.h"

class AttributeList : public PkiList<AttributeList, Attribute, 0x30> {
public:
    AttributeList();
    explicit AttributeList(const Attribute* element);
    ~AttributeList();

    using PkiList::removeAt;
    unsigned char hasTypeAt(int i, const char* oidText) const;
    unsigned char hasTypeOidAt(int i, const ObjectIdentifier* oid) const;

    // A SEQUENCE of definite length.
    int decode(Buffer* b);
    // The same under a header of any tag octet.
    int decodeTagged(unsigned char tag, Buffer* b);
};
