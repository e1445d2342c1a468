/*
 * Adds type tests by index and the decode entry points to the generic PkiList, which does the
 * element handling.
 */
#include "AttributeList.h"

AttributeList::AttributeList() = default;

AttributeList::AttributeList(const Attribute* element) : PkiList(element) {}

AttributeList::~AttributeList() = default;

unsigned char AttributeList::hasTypeAt(int i, const char* oidText) const {
    return testAt(i, &Attribute::hasType, oidText);
}

unsigned char AttributeList::hasTypeOidAt(int i, const ObjectIdentifier* oid) const {
    return testAt(i, &Attribute::hasTypeOid, oid);
}

int AttributeList::decode(Buffer* b) {
    return decodeDefinite(b, 0x30);
}

// The tag argument is not consulted, as anyTag is passed on in its place.
int AttributeList::decodeTagged(unsigned char, Buffer* b) {
    return decodeDefinite(b, anyTag);
}
