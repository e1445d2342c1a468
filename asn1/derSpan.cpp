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
