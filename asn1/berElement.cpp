#include "berElement.h"

#include "Buffer.h"
#include "derElement.h"
#include "derSpan.h"

namespace {

constexpr unsigned char constructedBit = 0x20;
// Indefinite elements nested deeper than this are refused: no real value comes close.
constexpr int maxOpenElements = 64;

// Walks the element; the caller restores the position.
int walkElement(Buffer* b) {
    int open = 0;
    do {
        if (open > 0 && atEndOfContents(b)) {
            if (!readEndOfContentsWithin(b))
                return 0;
            --open;
            continue;
        }
        // A zero byte here would be skipped by the header reader and is no element.
        if (bytesLeft(b) == 0 || b->peekByte() == 0)
            return 0;
        unsigned char tag, definite;
        uint32_t length;
        if (!b->readHeaderForm(&tag, &length, &definite))
            return 0;
        if (definite) {
            if (length > bytesLeft(b))
                return 0;
            b->setPosition(b->getPosition() + length);
        } else if (!(tag & constructedBit) || ++open > maxOpenElements) {
            return 0;
        }
    } while (open > 0);
    return 1;
}

}  // namespace

int measureBerElement(Buffer* b, uint32_t* span) {
    uint32_t start = b->getPosition();
    int ok = walkElement(b);
    *span = ok ? b->getPosition() - start : 0;
    b->setPosition(start);
    return ok;
}
