/*
 * Looks ahead at a content's version, putting the read position back whether or not one was found.
 */
#include "Content.h"

#include "Buffer.h"

Content::~Content() = default;

int Content::peekVersion(Buffer* b) {
    uint32_t start = b->getPosition();
    uint32_t length;
    unsigned char definite;
    int32_t version;
    int found = b->readSequenceHeaderForm(&length, &definite) && b->readInteger(&version);
    b->setPosition(start);
    return found ? version : -1;
}
