#include "derSpan.h"

#include "Buffer.h"
#include "derElement.h"

int peekElement(Buffer* b, unsigned char* tag, uint32_t* span) {
    uint32_t start = b->getPosition();
    unsigned char definite;
    uint32_t length;
    int ok = b->readHeaderForm(tag, &length, &definite) && definite &&
             b->getPosition() <= b->getLength() && length <= bytesLeft(b);
    *span = ok ? b->getPosition() - start + length : 0;
    b->setPosition(start);
    return ok;
}

int atEndOfContents(const Buffer* b) {
    return bytesLeft(b) > 0 && b->peekByte() == 0 ? 1 : 0;
}

int readEndOfContentsWithin(Buffer* b) {
    return bytesLeft(b) >= 2 && b->readEndOfContents() ? 1 : 0;
}
