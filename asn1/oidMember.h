// Owned OBJECT IDENTIFIER members of the PKI types: set from dotted text, handed out as dotted
// text, and compared with dotted text or with another identifier (false when unset).
#pragma once

#include "Buffer.h"
#include "ObjectIdentifier.h"

#include <memory>

// From dotted text; null clears.
inline void setOidText(std::unique_ptr<ObjectIdentifier>* member, const char* text) {
    member->reset(text ? new ObjectIdentifier(text) : nullptr);
}

// New dotted text (delete[] by the caller), null when unset.
inline char* oidTextOf(const std::unique_ptr<ObjectIdentifier>& member) {
    return member ? member->toText() : nullptr;
}

// 255 when the member is set and is the identifier named, else 0.
inline unsigned char oidIs(const std::unique_ptr<ObjectIdentifier>& member, const char* text) {
    return member && text ? member->equalsText(text) : 0;
}

// 255 when the member is set and has the same arcs as the other, else 0.
inline unsigned char oidMatches(const std::unique_ptr<ObjectIdentifier>& member,
                                const ObjectIdentifier* other) {
    return member && other ? member->equals(other) : 0;
}

// Reads an OBJECT IDENTIFIER into a new member when the next element before end is one; 1 also
// when it is not (the member is left alone).
inline int readOptionalOid(Buffer* b, uint32_t end, std::unique_ptr<ObjectIdentifier>* member) {
    if (b->getPosition() >= end || b->peekByte() != 0x06)
        return 1;
    member->reset(new ObjectIdentifier());
    return b->readObjectIdentifier(member->get());
}
