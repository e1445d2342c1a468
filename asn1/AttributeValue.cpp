/*
 * Copies one element whole, without interpreting its content. decode measures the element at the
 * buffer's position, and encode later appends those same bytes.
 */
#include "AttributeValue.h"

#include "Buffer.h"
#include "berElement.h"
#include "derSpan.h"

AttributeValue::AttributeValue() = default;

AttributeValue::~AttributeValue() = default;

AttributeValue* AttributeValue::clone() const {
    auto* copy = new AttributeValue();
    copy->encoding = encoding;
    return copy;
}

unsigned char* AttributeValue::getEncoding() const {
    return encoding.size() ? encoding.copy() : nullptr;
}

void AttributeValue::setEncoding(const unsigned char* bytes, uint32_t n) {
    encoding.set(bytes, n);
}

void AttributeValue::encode(Buffer* b) const {
    b->appendBytes(encoding.get(), encoding.size());
}

uint32_t AttributeValue::encodedLength(Buffer*) const {
    return encoding.size();
}

int AttributeValue::decode(Buffer* b) {
    unsigned char tag, definite;
    uint32_t length, span;
    if (!b->peekHeaderForm(&tag, &length, &definite))
        return 0;
    // The span runs from the tag octet, so 13 02 55 53 gives 4 and the position moves by 4. A
    // failed measurement returns before encoding or position is changed here.
    if (definite ? !peekElement(b, &tag, &span) : !measureBerElement(b, &span))
        return 0;
    encoding.set(b->getData() + b->getPosition(), span);
    b->setPosition(b->getPosition() + span);
    return 1;
}
