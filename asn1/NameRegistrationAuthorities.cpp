/*
 * Supplies the constructors, one of them for a list started from a single GeneralName, and a
 * decoder that passes the SEQUENCE tag to PkiList.
 */
#include "NameRegistrationAuthorities.h"

NameRegistrationAuthorities::NameRegistrationAuthorities() = default;

NameRegistrationAuthorities::NameRegistrationAuthorities(const GeneralName* element)
    : PkiList(element) {}

NameRegistrationAuthorities::~NameRegistrationAuthorities() = default;

int NameRegistrationAuthorities::decode(Buffer* b) {
    return decodeDefinite(b, 0x30);
}
