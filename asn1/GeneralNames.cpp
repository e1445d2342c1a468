/*
 * Decodes a list of general names; both entry points share decodeDefinite and differ just in the
 * expected tag.
 */
#include "GeneralNames.h"

GeneralNames::GeneralNames() = default;

GeneralNames::GeneralNames(const GeneralName* element) : PkiList(element) {}

GeneralNames::~GeneralNames() = default;

int GeneralNames::decode(Buffer* b) {
    return decodeDefinite(b, 0x30);
}

int GeneralNames::decodeTagged(unsigned char tag, Buffer* b) {
    return decodeDefinite(b, tag);
}
