// SET OF Attribute: the signed and unsigned attributes of CMS signer information. Written in list
// order (never sorted), so a set decoded from DER re-encodes to the same content.
#pragma once

#include "Attribute.h"
#include "PkiList.h"

class Attributes : public PkiList<Attributes, Attribute, 0x31> {
public:
    Attributes();
    explicit Attributes(const Attribute* element);
    ~Attributes();

    using PkiList::removeAt;
    unsigned char hasTypeAt(int i, const char* oidText) const;
    unsigned char hasTypeOidAt(int i, const ObjectIdentifier* oid) const;

    // A SET of definite or indefinite length.
    int decode(Buffer* b);
    // The same under an implicit tag, which must be the given one.
    int decodeTagged(unsigned char tag, Buffer* b);
};
