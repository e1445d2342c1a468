/*
 * Holds an OtherName whose value takes one of three forms chosen by the type-id: a UTF8 object,
 * text in an OCTET STRING, or raw bytes. At most one form is set at a time, since setValue and
 * decodeTagged clear all three before filling one. The type-id therefore has to be set before the
 * value. Lengths and encoding pick the form by which member is set, not by looking at the type-id
 * again.
 */
#include "OtherName.h"

#include "Buffer.h"
#include "ObjectIdentifier.h"
#include "UTF8.h"
#include "derElement.h"
#include "pkiText.h"

namespace {

constexpr unsigned char tagSequence = 0x30;
constexpr unsigned char tagValue = 0xA0;
constexpr const char* principalNameType = "1.3.6.1.4.1.311.20.2.3";
constexpr const char* textType = "1.3.6.1.4.1.311.25.1";

}  // namespace

OtherName::OtherName() = default;

OtherName::~OtherName() = default;

OtherName* OtherName::clone() const {
    auto* copy = new OtherName();
    copy->typeId.reset(typeId ? typeId->clone() : nullptr);
    copy->principalName.reset(principalName ? principalName->clone() : nullptr);
    copy->text = textCopy(text.get());
    copy->otherValue = otherValue;
    return copy;
}

char* OtherName::getTypeId() const {
    return typeId ? typeId->toText() : nullptr;
}

// Each form has to be cleared here: one left behind could win the tests in valueLength and
// encodeTagged over the value set later.
void OtherName::clearValue() {
    principalName.reset();
    text.reset();
    otherValue.clear();
}

void OtherName::setTypeId(const char* oidText) {
    clearValue();
    typeId.reset(oidText ? new ObjectIdentifier(oidText) : nullptr);
}

// Raw bytes of other type-ids are not returned: with them text is null, and so is the result.
char* OtherName::getValue() const {
    if (principalName)
        return principalName->getUtf8();
    return newTextCopy(text.get());
}

void OtherName::setValue(const char* value) {
    clearValue();
    if (!typeId || !value)
        return;
    if (typeId->equalsText(principalNameType))
        principalName.reset(new UTF8(value));
    else if (typeId->equalsText(textType))
        text = textCopy(value);
}

// Tests the forms in the same order as encodeTagged, so that the length counted is that of the
// form written.
uint32_t OtherName::valueLength(Buffer* b) const {
    if (principalName)
        return principalName->encodedLength(b);
    if (text)
        return b->octetStringTextEncodedLength(text.get());
    return otherValue.size();
}

// The [0] header counts even around an empty value. Type-id 1.2.3 without a value gives 06 02 2A
// 03 and A0 00, so 6 bytes here and 8 with the SEQUENCE header.
uint32_t OtherName::contentLength(Buffer* b) const {
    uint32_t value = valueLength(b);
    return b->objectIdentifierEncodedLength(typeId.get()) + b->headerLength(tagValue, value) +
           value;
}

uint32_t OtherName::encodedLength(Buffer* b) const {
    uint32_t n = contentLength(b);
    return b->headerLength(tagSequence, n) + n;
}

void OtherName::encode(Buffer* b) const {
    encodeTagged(tagSequence, b);
}

void OtherName::encodeTagged(unsigned char tag, Buffer* b) const {
    b->writeHeader(tag, contentLength(b));
    b->writeObjectIdentifier(typeId.get());
    b->writeHeader(tagValue, valueLength(b));
    if (principalName)
        principalName->encode(b);
    else if (text)
        b->writeOctetStringText(text.get());
    else
        b->appendBytes(otherValue.get(), otherValue.size());
}

int OtherName::decode(Buffer* b) {
    return decodeTagged(tagSequence, b);
}

int OtherName::decodeTagged(unsigned char tag, Buffer* b) {
    clearValue();
    typeId.reset(new ObjectIdentifier());
    uint32_t end, valueEnd;
    // The [0] wrapper must end within the enclosing element, or the raw copy below could take in
    // bytes that belong to the next one.
    if (!readElementHeader(b, tag, &end) || !b->readObjectIdentifier(typeId.get()) ||
        !readElementHeader(b, tagValue, &valueEnd) || valueEnd > end)
        return 0;
    if (typeId->equalsText(principalNameType)) {
        principalName.reset(new UTF8());
        if (!principalName->decode(b))
            return 0;
    } else if (typeId->equalsText(textType)) {
        char* read = nullptr;
        int ok = b->readOctetStringText(&read);
        // Ownership is taken before ok is tested, so that text stored by a failing read is still
        // released.
        text.reset(read);
        if (!ok)
            return 0;
    } else {
        // Kept as received, so that the next element starts after it and it is written back.
        otherValue.set(b->getData() + b->getPosition(), valueEnd - b->getPosition());
        b->setPosition(valueEnd);
    }
    // Both tests are needed: the first rejects bytes left inside [0] after the value, the second
    // rejects bytes after [0] within the SEQUENCE.
    return b->getPosition() == valueEnd && valueEnd == end ? 1 : 0;
}
