/*
 * Tracks where a constructed element's content ends. A successful open records the length form and
 * end position; the other methods judge the buffer's current position against them.
 */
#include "BerFrame.h"

#include "Buffer.h"
#include "derElement.h"

int BerFrame::open(Buffer* b, unsigned char tag) {
    unsigned char found, form;
    uint32_t length;
    if (!b->readHeaderForm(&found, &length, &form) || found != tag)
        return 0;
    definite = form != 0;
    if (definite && length > bytesLeft(b))
        return 0;
    // Cannot wrap for a definite length, which was checked against bytesLeft above. For an
    // indefinite one the value goes unused.
    end = b->getPosition() + length;
    return 1;
}

bool BerFrame::atEnd(const Buffer* b) const {
    return definite ? b->getPosition() >= end : atEndOfContents(b) != 0;
}

bool BerFrame::holdsField(const Buffer* b) const {
    return definite || !atEndOfContents(b);
}

bool BerFrame::isPast(const Buffer* b) const {
    return definite && b->getPosition() > end;
}

unsigned char BerFrame::nextTag(const Buffer* b) const {
    return atEnd(b) || bytesLeft(b) == 0 ? 0 : b->peekByte();
}

int BerFrame::close(Buffer* b) const {
    if (definite)
        return b->getPosition() == end ? 1 : 0;
    return readEndOfContentsWithin(b);
}
