// Extensions ::= SEQUENCE OF Extension. Certificates ([3]) and CRLs ([0]) write their explicit
// header around it themselves; implicit tags use encodeTagged and decodeTagged.
#pragma once

#include "Extension.h"
#include "PkiList.h"

class Extensions : public PkiList<Extensions, Extension, 0x30> {
public:
    Extensions();
    explicit Extensions(const Extension* element);
    ~Extensions();

    using PkiList::removeAt;
    using PkiList::replaceAt;
    unsigned char hasExtnIdAt(int i, const char* oidText) const;
    unsigned char hasExtnIdOidAt(int i, const ObjectIdentifier* oid) const;
    unsigned char sameExtnIdAt(int i, const Extension* other) const;
    // New dotted text of element i's extnID; null when out of range or without one.
    char* getExtnIdAt(int i) const;

    // Either length form.
    int decode(Buffer* b);
    // The same under an implicit tag, which must be the given one.
    int decodeTagged(unsigned char tag, Buffer* b);
};
