/*
 * Duplicates time-stamp evidence and compares its oeType with text, an identifier or another
 * evidence. Two unset types do not count as equal.
 */
#include "OtherEvidence.h"

#include "ObjectIdentifier.h"

OtherEvidence::OtherEvidence() = default;

OtherEvidence::OtherEvidence(const OtherEvidence& other) = default;

OtherEvidence::~OtherEvidence() = default;

OtherEvidence* OtherEvidence::clone() const {
    return new OtherEvidence(*this);
}

unsigned char OtherEvidence::hasOeType(const char* oidText) const {
    return peekIdentifier() && oidText ? peekIdentifier()->equalsText(oidText) : 0;
}

unsigned char OtherEvidence::hasOeTypeOid(const ObjectIdentifier* oid) const {
    return peekIdentifier() && oid ? peekIdentifier()->equals(oid) : 0;
}

// The other's identifier may be null here; hasOeTypeOid answers 0 for that.
unsigned char OtherEvidence::sameOeType(const OtherEvidence* other) const {
    return other ? hasOeTypeOid(other->peekIdentifier()) : 0;
}
