// Explicitly tagged optional fields ([n] EXPLICIT T): the tag's header around the inner element's
// whole encoding. Reading requires the inner element to fill the tagged content exactly and the
// content to end within the enclosing structure.
#pragma once

#include "Buffer.h"
#include "derElement.h"

#include <cstdint>
#include <memory>

template <class T>
uint32_t explicitEncodedLength(Buffer* b, unsigned char tag, const T& value) {
    const uint32_t inner = value.encodedLength(b);
    return b->headerLength(tag, inner) + inner;
}

template <class T>
void writeExplicit(Buffer* b, unsigned char tag, const T& value) {
    b->writeHeader(tag, value.encodedLength(b));
    value.encode(b);
}

// The element under the tag into a new member; 1 or 0.
template <class T>
int readExplicit(Buffer* b, unsigned char tag, uint32_t outerEnd, std::unique_ptr<T>* member) {
    uint32_t end;
    if (!readElementHeader(b, tag, &end) || end > outerEnd)
        return 0;
    member->reset(new T());
    return (*member)->decode(b) && b->getPosition() == end ? 1 : 0;
}

// The tag of the next element when one starts before end, else 0.
inline unsigned char nextTagBefore(Buffer* b, uint32_t end) {
    unsigned char tag;
    uint32_t length;
    if (b->getPosition() >= end || !b->peekHeader(&tag, &length))
        return 0;
    return tag;
}

// [n] EXPLICIT INTEGER of a machine word (versions).
inline uint32_t explicitIntegerLength(Buffer* b, unsigned char tag, int32_t value) {
    const uint32_t inner = b->integerEncodedLength(value);
    return b->headerLength(tag, inner) + inner;
}

inline void writeExplicitInteger(Buffer* b, unsigned char tag, int32_t value) {
    b->writeHeader(tag, b->integerEncodedLength(value));
    b->writeInteger(value);
}

inline int readExplicitInteger(Buffer* b, unsigned char tag, uint32_t outerEnd, int32_t* value) {
    uint32_t end;
    return readElementHeader(b, tag, &end) && end <= outerEnd && b->readInteger(value) &&
                   b->getPosition() == end
               ? 1
               : 0;
}
