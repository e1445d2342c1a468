// RFC 5280 ExtKeyUsageSyntax ::= SEQUENCE OF KeyPurposeId (OBJECT IDENTIFIER), the value of
// extension 2.5.29.37. Definite lengths only; an identifier crossing the end of the list fails it.
#pragma once

#include "ObjectIdentifier.h"
#include "PkiList.h"

#include <memory>

// One key purpose: an OBJECT IDENTIFIER element.
class KeyPurposeId {
public:
    KeyPurposeId() = default;
    explicit KeyPurposeId(const char* oidText) : oid(oidText) {}
    KeyPurposeId* clone() const;
    const ObjectIdentifier& peekOid() const { return oid; }
    uint32_t encodedLength(Buffer* b) const { return b->objectIdentifierEncodedLength(&oid); }
    void encode(Buffer* b) const { b->writeObjectIdentifier(&oid); }
    int decode(Buffer* b) { return b->readObjectIdentifier(&oid); }

private:
    ObjectIdentifier oid;
};

class ExtKeyUsageSyntax : public PkiList<ExtKeyUsageSyntax, KeyPurposeId, 0x30> {
public:
    ExtKeyUsageSyntax();
    // A list of the one purpose of the dotted text.
    explicit ExtKeyUsageSyntax(const char* oidText);
    ~ExtKeyUsageSyntax();

    void addKeyPurpose(const char* oidText);
    // New dotted text (delete[]) of purpose i, null when out of range.
    char* getKeyPurposeText(int i) const;
    // 255 when purpose i is the one named / has the same arcs; 0 otherwise or out of range.
    unsigned char hasKeyPurposeAt(int i, const char* oidText) const;
    unsigned char matchesKeyPurposeAt(int i, const ObjectIdentifier* oid) const;

    int decode(Buffer* b);
    // The same under an implicit tag, which must be the given one.
    int decodeTagged(unsigned char tag, Buffer* b);
};
