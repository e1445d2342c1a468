#include "AttributeValue.h"

#include "Buffer.h"
#include "derSpan.h"

namespace {

// The size of the indefinite-length element at the position: its header, then headers and
// contents up to the end-of-contents octets that close it, nested indefinite elements included.
// Every step must lie within the written data. The position does not move.
int measureIndefinite(Buffer* b, uint32_t* span) {
    uint32_t start = b->getPosition();
    uint32_t end = b->getLength();
    unsigned char tag, definite;
    uint32_t length;
    b->readHeaderForm(&tag, &length, &definite);
    int ok = 0;
    for (uint32_t depth = 1; b->getPosition() < end;) {
        if (b->peekByte() == 0) {
            if (!readEndOfContentsWithin(b))
                break;
            if (--depth == 0) {
                ok = 1;
                break;
            }
            continue;
        }
        if (!b->readHeaderForm(&tag, &length, &definite) || b->getPosition() > end)
            break;
        if (!definite) {
            ++depth;
        } else if (length > end - b->getPosition()) {
            break;
        } else {
            b->setPosition(b->getPosition() + length);
        }
    }
    *span = b->getPosition() - start;
    b->setPosition(start);
    return ok;
}

}  // namespace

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
    if (definite ? !peekElement(b, &tag, &span) : !measureIndefinite(b, &span))
        return 0;
    encoding.set(b->getData() + b->getPosition(), span);
    b->setPosition(b->getPosition() + span);
    return 1;
}
