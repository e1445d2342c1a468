/*
 * Builds and queries a list of key purposes on top of PkiList, which holds the elements. Lookups
 * go through peekAt and turn a missing element into null or 0.
 */
#include "ExtKeyUsageSyntax.h"

KeyPurposeId* KeyPurposeId::clone() const {
    auto* copy = new KeyPurposeId();
    copy->oid = oid;
    return copy;
}

ExtKeyUsageSyntax::ExtKeyUsageSyntax() = default;

ExtKeyUsageSyntax::ExtKeyUsageSyntax(const char* oidText) {
    addKeyPurpose(oidText);
}

ExtKeyUsageSyntax::~ExtKeyUsageSyntax() = default;

void ExtKeyUsageSyntax::addKeyPurpose(const char* oidText) {
    // The list takes ownership of the new element; null text adds nothing, so the constructor then
    // gives an empty list.
    if (oidText)
        adopt(new KeyPurposeId(oidText));
}

char* ExtKeyUsageSyntax::getKeyPurposeText(int i) const {
    const KeyPurposeId* purpose = peekAt(i);
    return purpose ? purpose->peekOid().toText() : nullptr;
}

unsigned char ExtKeyUsageSyntax::hasKeyPurposeAt(int i, const char* oidText) const {
    const KeyPurposeId* purpose = peekAt(i);
    return purpose && oidText ? purpose->peekOid().equalsText(oidText) : 0;
}

unsigned char ExtKeyUsageSyntax::matchesKeyPurposeAt(int i, const ObjectIdentifier* oid) const {
    const KeyPurposeId* purpose = peekAt(i);
    return purpose && oid ? purpose->peekOid().equals(oid) : 0;
}

int ExtKeyUsageSyntax::decode(Buffer* b) {
    return decodeDefinite(b, 0x30);
}

// Differs from decode only in the tag expected in place of 0x30.
int ExtKeyUsageSyntax::decodeTagged(unsigned char tag, Buffer* b) {
    return decodeDefinite(b, tag);
}
