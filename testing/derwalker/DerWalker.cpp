/*
 * Recursive descent over nested elements: walkDer treats the buffer as the contents of one
 * definite-length parent, walkChildren loops over siblings, and walkElement peeks at a header,
 * then descends or hands the element to one reader. The buffer's position is the only cursor, so a
 * reader must consume its whole element for the next header to be found. A 0 from any reader ends
 * the walk at every level.
 */
#include "testing/derwalker/DerWalker.h"

#include "ObjectIdentifier.h"

#include <memory>

namespace {

// Top-level elements have depth 1, so 64 nested levels pass and the 65th is refused, which bounds
// the recursion.
constexpr int maxDepth = 64;

int walkElement(Buffer& b, DerWalk* walk, int depth);

// Children up to end (definite) or up to their end-of-contents (indefinite).
int walkChildren(Buffer& b, DerWalk* walk, int depth, bool definite, uint64_t end) {
    for (;;) {
        if (definite) {
            // A position beyond end means a child overran its parent: with end 10, a child
            // finishing at 12 fails the walk.
            if (b.getPosition() >= end)
                return b.getPosition() == end ? 1 : 0;
        } else if (b.peekByte() == 0) {
            return b.readEndOfContents();
        }
        if (!walkElement(b, walk, depth + 1))
            return 0;
    }
}

int readPrimitive(Buffer& b, unsigned char tag, uint32_t length) {
    switch (tag) {
    case 0x01: {
        unsigned char v;
        return b.readBoolean(&v);
    }
    case 0x02:
        // An int64_t holds at most 8 content bytes; longer integers leave the switch and are read
        // as raw bytes below.
        if (length <= 8) {
            int64_t v;
            return b.readLongInteger(&v);
        }
        break;
    case 0x03: {
        unsigned char* bits;
        uint32_t n;
        unsigned char unused;
        int r = b.readBitString(&bits, &n, &unused);
        delete[] bits;
        return r;
    }
    case 0x04: {
        const unsigned char* bytes;
        uint32_t n;
        return b.readOctetStringInPlace(&bytes, &n);
    }
    case 0x05:
        return b.readNull();
    case 0x06: {
        ObjectIdentifier oid;
        return b.readObjectIdentifier(&oid);
    }
    case 0x0A:
        if (length == 1) {
            unsigned char v;
            return b.readEnumerated(&v);
        }
        break;
    case 0x0C:
    case 0x12:
    case 0x13:
    case 0x14:
    case 0x16:
    case 0x17:
    case 0x18:
    case 0x1A: {
        char* text;
        int r = b.readTextTagged(&text, tag);
        delete[] text;
        return r;
    }
    default:
        break;
    }
    unsigned char* bytes;
    uint32_t n;
    int r = b.readOctetStringTagged(&bytes, &n, tag);
    delete[] bytes;
    return r;
}

int walkElement(Buffer& b, DerWalk* walk, int depth) {
    if (depth > maxDepth)
        return 0;
    unsigned char tag, definite;
    uint32_t length;
    // Recorded before the header is parsed, so a bad header leaves an offset without raising
    // elements.
    if (walk)
        walk->headerOffsets.push_back(b.getPosition());
    if (!b.peekHeaderForm(&tag, &length, &definite))
        return 0;
    if (walk)
        ++walk->elements;
    // A constructed octet string is joined by its reader in one go, so its segments are neither
    // counted nor recorded.
    if (tag == 0x24) {
        unsigned char* joined;
        uint32_t n;
        int r = b.readOctetString(&joined, &n);
        delete[] joined;
        return r;
    }
    if (tag & 0x20) {
        if (!b.readHeaderForm(&tag, &length, &definite))
            return 0;
        // The sum is made in 64 bits so that a huge length cannot wrap round to a small end. For
        // the indefinite form, end is ignored.
        return walkChildren(b, walk, depth, definite != 0, uint64_t(b.getPosition()) + length);
    }
    return readPrimitive(b, tag, length);
}

}  // namespace

int walkDer(Buffer& buffer, DerWalk* walk) {
    // Without this check an empty buffer would count as a successful walk.
    if (buffer.getPosition() >= buffer.getLength())
        return 0;
    return walkChildren(buffer, walk, 0, true, buffer.getLength());
}
