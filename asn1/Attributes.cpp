/*
 * Thin layer over PkiList: the type tests hand a member function of Attribute to testAt with an
 * index, and the two decoders differ just in the outer tag passed on.
 */
#include "Attributes.h"

Attributes::Attributes() = default;

Attributes::Attributes(const Attribute* element) : PkiList(element) {}

Attributes::~Attributes() = default;

unsigned char Attributes::hasTypeAt(int i, const char* oidText) const {
    return testAt(i, &Attribute::hasType, oidText);
}

unsigned char Attributes::hasTypeOidAt(int i, const ObjectIdentifier* oid) const {
    return testAt(i, &Attribute::hasTypeOid, oid);
}

int Attributes::decode(Buffer* b) {
    return decodeEitherForm(b, 0x31);
}

int Attributes::decodeTagged(unsigned char tag, Buffer* b) {
    return decodeEitherForm(b, tag);
}
