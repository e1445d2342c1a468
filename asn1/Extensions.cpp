/*
 * Gives a list of extensions its per-element questions and its decoders. The three tests pass an
 * Extension member function to testAt along with the index and argument, and both decoders share
 * decodeEitherForm, differing in the tag they expect.
 */
#include "Extensions.h"

Extensions::Extensions() = default;

Extensions::Extensions(const Extension* element) : PkiList(element) {}

Extensions::~Extensions() = default;

unsigned char Extensions::hasExtnIdAt(int i, const char* oidText) const {
    return testAt(i, &Extension::hasExtnId, oidText);
}

unsigned char Extensions::hasExtnIdOidAt(int i, const ObjectIdentifier* oid) const {
    return testAt(i, &Extension::hasExtnIdOid, oid);
}

unsigned char Extensions::sameExtnIdAt(int i, const Extension* other) const {
    return testAt(i, &Extension::sameExtnId, other);
}

char* Extensions::getExtnIdAt(int i) const {
    // An index without an element gives null here, the same answer as an element without an
    // identifier.
    const Extension* extension = peekAt(i);
    return extension ? extension->getExtnId() : nullptr;
}

int Extensions::decode(Buffer* b) {
    return decodeEitherForm(b, 0x30);
}

int Extensions::decodeTagged(unsigned char tag, Buffer* b) {
    return decodeEitherForm(b, tag);
}
