/*
 * Holds one attribute as an owned type identifier and an owned set of values, and converts the
 * pair to and from a SEQUENCE. Setters clone what they are given, and clone is built on those
 * setters. Encoding measures the content before writing the header, so contentLength and encode
 * have to make the same choices.
 */
#include "Attribute.h"

#include "AttributeValues.h"
#include "Buffer.h"
#include "ObjectIdentifier.h"
#include "derSpan.h"

namespace {
constexpr unsigned char tagSequence = 0x30;
}

Attribute::Attribute() = default;

Attribute::~Attribute() = default;

Attribute* Attribute::clone() const {
    auto* copy = new Attribute();
    copy->setTypeOid(type.get());
    copy->setValues(values.get());
    return copy;
}

char* Attribute::getType() const {
    return type ? type->toText() : nullptr;
}

void Attribute::setType(const char* oidText) {
    type.reset(oidText ? new ObjectIdentifier(oidText) : nullptr);
}

void Attribute::setTypeOid(const ObjectIdentifier* oid) {
    type.reset(oid ? oid->clone() : nullptr);
}

unsigned char Attribute::hasType(const char* oidText) const {
    return type && oidText ? type->equalsText(oidText) : 0;
}

unsigned char Attribute::hasTypeOid(const ObjectIdentifier* oid) const {
    return type ? type->equals(oid) : 0;
}

AttributeValues* Attribute::getValues() const {
    return values ? values->clone() : nullptr;
}

void Attribute::setValues(const AttributeValues* list) {
    values.reset(list ? list->clone() : nullptr);
}

uint32_t Attribute::contentLength(Buffer* b) const {
    // A missing value set is counted as an empty SET, matching the zero-length SET header that
    // encode writes for it.
    return b->objectIdentifierEncodedLength(type.get()) +
           (values ? values->encodedLength(b) : b->setEncodedLength(0));
}

uint32_t Attribute::encodedLength(Buffer* b) const {
    return b->sequenceEncodedLength(contentLength(b));
}

void Attribute::encode(Buffer* b) const {
    b->writeSequenceHeader(contentLength(b));
    b->writeObjectIdentifier(type.get());
    if (values)
        values->encode(b);
    else
        b->writeSetHeader(0);
}

int Attribute::decode(Buffer* b) {
    unsigned char tag, definite;
    uint32_t length, span;
    if (!b->peekHeaderForm(&tag, &length, &definite) || tag != tagSequence)
        return 0;
    // The end is taken from the start of the header, so the span added below covers header and
    // content: a header at 10 with a span of 7 ends at 17.
    uint32_t end = b->getPosition();
    if (definite) {
        if (!peekElement(b, &tag, &span))
            return 0;
        end += span;
    }
    b->readHeaderForm(&tag, &length, &definite);
    type.reset(new ObjectIdentifier());
    values.reset(new AttributeValues());
    if (!b->readObjectIdentifier(type.get()) || !values->decode(b))
        return 0;
    // A definite length must end exactly where it was measured to; an indefinite one must be
    // followed by its end-of-contents marker.
    return definite ? b->getPosition() == end : readEndOfContentsWithin(b);
}
