/*
 * Encodes and decodes the CA flag and the path length, leaving out a member that holds its
 * default. contentLength and encode apply the same two tests, so the header's length agrees with
 * the members written after it.
 */
#include "BasicConstraints.h"

#include "Buffer.h"
#include "derElement.h"

namespace {
constexpr unsigned char tagSequence = 0x30;
constexpr unsigned char tagBoolean = 0x01;
}  // namespace

BasicConstraints::BasicConstraints() = default;

BasicConstraints::~BasicConstraints() = default;

BasicConstraints* BasicConstraints::clone() const {
    auto* copy = new BasicConstraints();
    copy->cA = cA;
    copy->pathLenConstraint = pathLenConstraint;
    return copy;
}

uint32_t BasicConstraints::contentLength(Buffer* b) const {
    // A set cA and a path length of 0 take 3 + 3 = 6 bytes; with both defaults the SEQUENCE is
    // empty, 30 00.
    return (cA ? b->booleanEncodedLength(cA) : 0) +
           (pathLenConstraint != noPathLenConstraint ? b->integerEncodedLength(pathLenConstraint)
                                                     : 0);
}

uint32_t BasicConstraints::encodedLength(Buffer* b) const {
    return b->sequenceEncodedLength(contentLength(b));
}

void BasicConstraints::encode(Buffer* b) const {
    b->writeSequenceHeader(contentLength(b));
    if (cA)
        b->writeBoolean(cA);
    if (pathLenConstraint != noPathLenConstraint)
        b->writeInteger(pathLenConstraint);
}

int BasicConstraints::decode(Buffer* b) {
    cA = 0;
    pathLenConstraint = noPathLenConstraint;
    uint32_t end;
    if (!readElementHeader(b, tagSequence, &end))
        return 0;
    // In 30 03 02 01 00 the first tag is no BOOLEAN, so cA stays 0 and the path length becomes 0.
    if (b->getPosition() < end && b->peekByte() == tagBoolean && !b->readBoolean(&cA))
        return 0;
    if (b->getPosition() < end && !b->readInteger(&pathLenConstraint))
        return 0;
    return b->getPosition() == end ? 1 : 0;
}
