/*
 * Supplies the defaults for key classes without a separate contents form.
 */
#include "Key.h"

Key::~Key() = default;

void Key::encodeContents(Buffer*) const {}

unsigned Key::contentsLength(Buffer*) const {
    return 1;
}

unsigned char Key::decodeContents(Buffer*) {
    return 1;
}
