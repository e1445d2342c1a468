/*
 * Reads and writes an object identifier followed by a value whose encoding is kept as raw octets.
 * Decoding measures the value's elements without interpreting them and stores them as one block,
 * which encoding appends after the identifier. The plain encode and decode are the tagged forms
 * called with 0x30.
 */
#include "IdentifiedValue.h"

#include "BerFrame.h"
#include "Buffer.h"
#include "ObjectIdentifier.h"
#include "berElement.h"
#include "ownedCopy.h"

namespace {
constexpr unsigned char tagSequence = 0x30;
}

IdentifiedValue::IdentifiedValue() = default;

// The identifier is cloned because a unique_ptr cannot be copied, so the two objects never share
// one.
IdentifiedValue::IdentifiedValue(const IdentifiedValue& other)
    : identifier(cloneOf(other.identifier)), value(other.value) {}

IdentifiedValue::~IdentifiedValue() = default;

void IdentifiedValue::setIdentifier(const ObjectIdentifier* oid) {
    keepCopy(&identifier, oid);
}

void IdentifiedValue::setIdentifierText(const char* oidText) {
    identifier.reset(oidText ? new ObjectIdentifier(oidText) : nullptr);
}

ObjectIdentifier* IdentifiedValue::getIdentifier() const {
    return cloneOf(identifier);
}

char* IdentifiedValue::getIdentifierText() const {
    return identifier ? identifier->toText() : nullptr;
}

// The value adds its bare size, since its octets already include their own tags and lengths.
uint32_t IdentifiedValue::contentLength(Buffer* b) const {
    return b->objectIdentifierEncodedLength(identifier.get()) + value.size();
}

uint32_t IdentifiedValue::encodedLength(Buffer* b) const {
    return b->sequenceEncodedLength(contentLength(b));
}

void IdentifiedValue::encode(Buffer* b) const {
    encodeTagged(tagSequence, b);
}

void IdentifiedValue::encodeTagged(unsigned char tag, Buffer* b) const {
    b->writeHeader(tag, contentLength(b));
    b->writeObjectIdentifier(identifier.get());
    if (value.present())
        b->appendBytes(value.peek(), value.size());
}

int IdentifiedValue::decode(Buffer* b) {
    return decodeTagged(tagSequence, b);
}

int IdentifiedValue::decodeTagged(unsigned char tag, Buffer* b) {
    value.clear();
    BerFrame frame;
    if (!frame.open(b, tag))
        return 0;
    identifier.reset(new ObjectIdentifier());
    if (!b->readObjectIdentifier(identifier.get()))
        return 0;
    uint32_t start = b->getPosition();
    // Steps over whole elements until the frame ends. With 30 09, a 5-octet identifier and 04 02
    // AA BB, start is 7, one span of 4 is measured and the value ends at 11.
    while (!frame.atEnd(b)) {
        uint32_t span;
        if (!measureBerElement(b, &span))
            return 0;
        b->setPosition(b->getPosition() + span);
    }
    // Taken before close, so that octets close may consume are not counted as part of the value.
    uint32_t valueEnd = b->getPosition();
    if (!frame.close(b))
        return 0;
    // With nothing after the identifier the value stays absent, as cleared at the start.
    if (valueEnd > start)
        value.set(b->getData() + start, valueEnd - start);
    return 1;
}
