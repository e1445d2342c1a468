/*
 * Holds, copies and converts an ObjectDigestInfo between its fields and its encoding. The plain
 * encode and decode are the tagged forms called with 0x30, so one body serves both the universal
 * and an implicit tag. contentLength feeds the header that encodeTagged writes before the fields,
 * which ties the two together: a field added to one has to be added to the other in the same form.
 */
#include "ObjectDigestInfo.h"

#include "AlgorithmIdentifier.h"
#include "Buffer.h"
#include "ObjectIdentifier.h"
#include "bitBytes.h"
#include "derElement.h"
#include "ownedCopy.h"

namespace {
constexpr unsigned char tagSequence = 0x30;
constexpr unsigned char tagObjectIdentifier = 0x06;
}  // namespace

ObjectDigestInfo::ObjectDigestInfo() = default;

ObjectDigestInfo::~ObjectDigestInfo() = default;

// The pointer members go through the setters, which copy them, so the clone shares neither
// identifier nor algorithm with this object.
ObjectDigestInfo* ObjectDigestInfo::clone() const {
    auto* copy = new ObjectDigestInfo();
    copy->digestedObjectType = digestedObjectType;
    copy->setOtherObjectTypeID(otherObjectTypeID.get());
    copy->setDigestAlgorithm(digestAlgorithm.get());
    copy->objectDigest = objectDigest;
    return copy;
}

ObjectIdentifier* ObjectDigestInfo::getOtherObjectTypeID() const {
    return cloneOf(otherObjectTypeID);
}

void ObjectDigestInfo::setOtherObjectTypeID(const ObjectIdentifier* oid) {
    keepCopy(&otherObjectTypeID, oid);
}

void ObjectDigestInfo::setOtherObjectTypeID(const char* oidText) {
    otherObjectTypeID.reset(oidText ? new ObjectIdentifier(oidText) : nullptr);
}

// A bare nullptr converts equally well to both pointer overloads, so without this one such a call
// would be ambiguous.
void ObjectDigestInfo::setOtherObjectTypeID(std::nullptr_t) {
    otherObjectTypeID.reset();
}

AlgorithmIdentifier* ObjectDigestInfo::getDigestAlgorithm() const {
    return cloneOf(digestAlgorithm);
}

void ObjectDigestInfo::setDigestAlgorithm(const AlgorithmIdentifier* algorithm) {
    keepCopy(&digestAlgorithm, algorithm);
}

void ObjectDigestInfo::setDigestAlgorithm(const char* oidText) {
    digestAlgorithm.reset(oidText ? new AlgorithmIdentifier(oidText) : nullptr);
}

void ObjectDigestInfo::setDigestAlgorithm(std::nullptr_t) {
    digestAlgorithm.reset();
}

char* ObjectDigestInfo::getDigestAlgorithmText() const {
    return digestAlgorithm ? digestAlgorithm->getAlgorithmText() : nullptr;
}

// The false given to bitBytesLength must match the one encodeTagged gives writeBitBytes, or the
// counted length could differ from the bytes written.
uint32_t ObjectDigestInfo::contentLength(Buffer* b) const {
    return b->enumeratedEncodedLength(digestedObjectType) +
           b->objectIdentifierEncodedLength(otherObjectTypeID.get()) +
           (digestAlgorithm ? digestAlgorithm->encodedLength(b) : 0) +
           bitBytesLength(b, objectDigest, false);
}

uint32_t ObjectDigestInfo::encodedLength(Buffer* b) const {
    return b->sequenceEncodedLength(contentLength(b));
}

void ObjectDigestInfo::encode(Buffer* b) const {
    encodeTagged(tagSequence, b);
}

void ObjectDigestInfo::encodeTagged(unsigned char tag, Buffer* b) const {
    b->writeHeader(tag, contentLength(b));
    b->writeEnumerated(digestedObjectType);
    b->writeObjectIdentifier(otherObjectTypeID.get());
    if (digestAlgorithm)
        digestAlgorithm->encode(b);
    writeBitBytes(b, objectDigest, false);
}

int ObjectDigestInfo::decode(Buffer* b) {
    return decodeTagged(tagSequence, b);
}

// The old identifier and algorithm are dropped before anything is read, so after a 0 the object
// may be partly filled and should not be used.
int ObjectDigestInfo::decodeTagged(unsigned char tag, Buffer* b) {
    otherObjectTypeID.reset();
    digestAlgorithm.reset(new AlgorithmIdentifier());
    uint32_t end;
    if (!readElementHeader(b, tag, &end) || !b->readEnumerated(&digestedObjectType))
        return 0;
    // The optional identifier is recognised by its tag alone: 0x06 means it is present, anything
    // else is left for the algorithm to read. The position is tested first so that the peek does
    // not look past this element.
    if (b->getPosition() < end && b->peekByte() == tagObjectIdentifier) {
        otherObjectTypeID.reset(new ObjectIdentifier());
        if (!b->readObjectIdentifier(otherObjectTypeID.get()))
            return 0;
    }
    // The fields are read in encoding order, each only if the one before succeeded, and bytes left
    // over before end make the result 0.
    return digestAlgorithm->decode(b) && readBitBytes(b, &objectDigest) && b->getPosition() == end
               ? 1
               : 0;
}
