/*
 * Holds one attribute type with its value, and converts, compares, normalises and encodes that
 * value. The tag selects where the value lives: narrow text, a string object, or bytes for a BIT
 * STRING or a raw element. A received string encoding may be kept as well, and then takes
 * precedence when comparing and writing. Setters and decode empty all the stores through
 * clearValue before filling one, so tag and storage must change together.
 */
#include "AttributeTypeAndValue.h"

#include "BerFrame.h"
#include "Buffer.h"
#include "ISO10646.h"
#include "ObjectIdentifier.h"
#include "UTF8.h"
#include "Unicode.h"
#include "berElement.h"
#include "derSpan.h"
#include "pkiText.h"

#include <cstring>
#include <string>

namespace {

constexpr unsigned char tagSequence = 0x30;

// Values with these tags live in the text member as plain characters.
bool isTextTag(unsigned char tag) {
    return tag == AttributeTypeAndValue::tagOctetString ||
           tag == AttributeTypeAndValue::tagPrintableString ||
           tag == AttributeTypeAndValue::tagTeletexString ||
           tag == AttributeTypeAndValue::tagIa5String;
}

// Values with these tags live in the object member, whose class must fit the tag because getValue
// casts by tag.
bool isObjectTag(unsigned char tag) {
    return tag == AttributeTypeAndValue::tagUtf8String ||
           tag == AttributeTypeAndValue::tagUniversalString ||
           tag == AttributeTypeAndValue::tagBmpString;
}

// Equal lengths and equal characters wherever the pattern (when asked) does not hold "%".
bool sameText(const char* a, const char* b, bool ignoreCase, bool pattern) {
    // A null text compares as an empty one.
    const auto* p = reinterpret_cast<const unsigned char*>(a ? a : "");
    const auto* t = reinterpret_cast<const unsigned char*>(b ? b : "");
    for (; *p && *t; ++p, ++t) {
        // A percent sign stands for exactly one character, not for a run: "a%c" fits "abc" but not
        // "abbc".
        if (pattern && *p == '%')
            continue;
        if (ignoreCase ? asciiLower(*p) != asciiLower(*t) : *p != *t)
            return false;
    }
    // At least one side has reached its terminator here, so equality means that both ended
    // together.
    return *p == *t;
}

unsigned char* newBytesOf(const void* from, size_t n) {
    auto* out = new unsigned char[n];
    std::memcpy(out, from, n);
    return out;
}

}  // namespace

AttributeTypeAndValue::AttributeTypeAndValue() = default;

AttributeTypeAndValue::~AttributeTypeAndValue() = default;

AttributeTypeAndValue* AttributeTypeAndValue::clone() const {
    auto* copy = new AttributeTypeAndValue();
    copy->type.reset(type ? type->clone() : nullptr);
    copy->tag = tag;
    copy->text = textCopy(text.get());
    copy->object.reset(object ? object->clone() : nullptr);
    copy->bytes = bytes;
    copy->unusedBits = unusedBits;
    copy->receivedString = receivedString;
    return copy;
}

char* AttributeTypeAndValue::getType() const {
    return type ? type->toText() : nullptr;
}

void AttributeTypeAndValue::setType(const char* oidText) {
    type.reset(oidText ? new ObjectIdentifier(oidText) : nullptr);
}

unsigned char AttributeTypeAndValue::hasType(const char* oidText) const {
    return type && oidText ? type->equalsText(oidText) : 0;
}

// The type and the tag are left alone; callers set the tag that goes with the new value.
void AttributeTypeAndValue::clearValue() {
    text.reset();
    object.reset();
    bytes.clear();
    unusedBits = 0;
    receivedString.clear();
}

// ---- Value forms --------------------------------------------------------------------------------

unsigned char* AttributeTypeAndValue::getValue() const {
    // The layout of the result depends on the tag. Text and string objects are returned with a
    // terminator of their own character width, bytes without one. "AB" as a BMPString gives 6
    // bytes: two units and a zero unit of 2 bytes each.
    if (text)
        return newBytesOf(text.get(), std::strlen(text.get()) + 1);
    if (!isObjectTag(tag))
        return bytes.copy();
    if (!object || !object->peekText())
        return nullptr;
    switch (tag) {
    case tagUtf8String: {
        std::unique_ptr<char[]> utf8(static_cast<UTF8*>(object.get())->getUtf8());
        return newBytesOf(utf8.get(), std::strlen(utf8.get()) + 1);
    }
    case tagBmpString: {
        std::unique_ptr<uint16_t[]> units(static_cast<Unicode*>(object.get())->getUcs2());
        return newBytesOf(units.get(), (object->getLength() + 1) * sizeof(uint16_t));
    }
    default:
        return newBytesOf(object->peekText(), (object->getLength() + 1) * sizeof(wchar_t));
    }
}

char* AttributeTypeAndValue::getValueText() const {
    if (isTextTag(tag))
        return newTextCopy(text.get());
    if (isObjectTag(tag) && object)
        return object->toMultibyte();
    return nullptr;
}

char* AttributeTypeAndValue::getValueUtf8() const {
    if (isTextTag(tag)) {
        // Text that already is valid UTF-8 is copied unchanged, and only the rest is converted. A
        // lone byte E9 is not valid, so it becomes C3 A9.
        if (!text || isValidUtf8(text.get()))
            return newTextCopy(text.get());
        // TeletexString and OCTET STRING values are often ISO 8859-1.
        return UTF8::latin1ToUtf8(text.get());
    }
    if (isObjectTag(tag)) {
        if (!object)
            return nullptr;
        if (tag == tagUtf8String)
            return static_cast<UTF8*>(object.get())->getUtf8();
        // The other string kinds are converted by way of a temporary UTF8 object built from their
        // wide text.
        UTF8 utf8(object->peekText());
        return utf8.getUtf8();
    }
    // BIT STRING and raw values are shown as hexadecimal, high half of each byte first: bytes 03
    // FF give "#03ff", and no bytes give "#" alone.
    std::string hex = "#";
    static const char digits[] = "0123456789abcdef";
    for (uint32_t i = 0; i < bytes.size(); ++i) {
        hex += digits[bytes.get()[i] >> 4];
        hex += digits[bytes.get()[i] & 0x0F];
    }
    return newTextCopy(hex.c_str());
}

void AttributeTypeAndValue::setValueText(const char* value, unsigned char newTag) {
    // The old value is freed before the argument is read, so the argument must not point into this
    // object's own text. A tag that is neither a text nor an object tag leaves just the tag set.
    clearValue();
    tag = newTag;
    if (!value)
        return;
    if (isTextTag(newTag))
        text = textCopy(value);
    else if (newTag == tagUtf8String)
        object.reset(new UTF8(value));
    else if (newTag == tagUniversalString)
        object.reset(new ISO10646(value));
    else if (newTag == tagBmpString)
        object.reset(new Unicode(value));
}

void AttributeTypeAndValue::setValueUcs4(const wchar_t* value, unsigned char newTag) {
    clearValue();
    tag = newTag;
    // Wide text is stored for string object tags alone; with another tag the value stays empty
    // under the new tag.
    if (!value || !isObjectTag(newTag))
        return;
    object.reset(newStringObject(newTag));
    object->setText(value);
}

void AttributeTypeAndValue::setValueBytes(const unsigned char* value, unsigned char newTag,
                                          uint32_t n) {
    clearValue();
    tag = newTag;
    // Bytes are taken for a BIT STRING only, with the unused bit count already set to 0 by
    // clearValue.
    if (newTag == tagBitString)
        bytes.set(value, n);
}

// ---- Comparison and normalisation ---------------------------------------------------------------

bool AttributeTypeAndValue::sameValue(const AttributeTypeAndValue* other, bool pattern) const {
    if (!other || !type || !other->type || !type->equals(other->type.get()) || tag != other->tag)
        return false;
    // What a received value shows may stand for several encodings: only the same bytes are equal.
    if (receivedString.present() || other->receivedString.present())
        return receivedString.present() && other->receivedString.present() &&
               receivedString.size() == other->receivedString.size() &&
               std::memcmp(receivedString.get(), other->receivedString.get(),
                           receivedString.size()) == 0;
    switch (tag) {
    case tagBitString:
        // The size test comes first, so memcmp is not called on what may be null pointers when
        // both are empty.
        return bytes.size() == other->bytes.size() &&
               (bytes.size() == 0 ||
                std::memcmp(bytes.get(), other->bytes.get(), bytes.size()) == 0);
    case tagUtf8String:
    case tagUniversalString:
    case tagBmpString:
        // Two absent objects count as equal, one absent object as different.
        if (!object || !other->object)
            return !object && !other->object;
        return pattern ? object->matches(other->object.get()) : object->equals(other->object.get());
    case tagPrintableString:
    case tagIa5String:
        return sameText(text.get(), other->text.get(), true, pattern);
    case tagOctetString:
    case tagTeletexString:
        return sameText(text.get(), other->text.get(), false, pattern);
    default:
        return false;
    }
}

unsigned char AttributeTypeAndValue::equals(const AttributeTypeAndValue* other) const {
    return sameValue(other, false) ? 255 : 0;
}

// In text values the percent sign is looked for in this object, not in the argument, so the
// pattern must be the object the call is made on. Kept received encodings are still compared byte
// for byte.
unsigned char AttributeTypeAndValue::matches(const AttributeTypeAndValue* other) const {
    return sameValue(other, true) ? 255 : 0;
}

unsigned char AttributeTypeAndValue::stringTagFor(unsigned char otherwise) const {
    for (const char* printable : {"2.5.4.6", "2.5.4.5", "2.5.4.46"})
        if (hasType(printable))
            return tagPrintableString;
    for (const char* ia5 : {"0.9.2342.19200300.100.1.25", "1.2.840.113549.1.9.1"})
        if (hasType(ia5))
            return tagIa5String;
    return otherwise;
}

void AttributeTypeAndValue::normalize() {
    // A kept received encoding is what gets written and compared, so such a value is not
    // rewritten.
    if (!type || receivedString.present())
        return;
    unsigned char target = stringTagFor(tagUtf8String);
    if (target != tagUtf8String) {
        if (isObjectTag(tag)) {
            // The text is extracted into its own array first, because setValueText frees the
            // object it came from.
            std::unique_ptr<char[]> local(object ? object->toMultibyte() : nullptr);
            setValueText(local.get(), target);
        } else if (isTextTag(tag)) {
            // Both tags share the text member, so the stored characters stay as they are and the
            // tag alone changes.
            tag = target;
        }
        return;
    }
    if (isTextTag(tag)) {
        // The conversion result is a separate array, so it outlives the clearing of the old text
        // inside setValueText.
        std::unique_ptr<char[]> utf8(UTF8::latin1ToUtf8(text.get()));
        setValueText(utf8.get(), tagUtf8String);
    } else if (tag == tagUniversalString || tag == tagBmpString) {
        // The new object is built from the old one's text before clearValue destroys that object;
        // swapping these steps would read freed memory.
        auto* utf8 = new UTF8(object ? object->peekText() : nullptr);
        utf8->encodeUtf8();
        clearValue();
        object.reset(utf8);
        tag = tagUtf8String;
    }
}

// ---- DER ----------------------------------------------------------------------------------------

uint32_t AttributeTypeAndValue::valueLength(Buffer* b) const {
    // The cases stand in the same order as in writeValue and must stay in step with it, since
    // encode writes this length into the SEQUENCE header before the value itself.
    if (receivedString.present())
        return receivedString.size();
    if (tag == tagBitString)
        return b->bitStringEncodedLength(bytes.size());
    if (isTextTag(tag))
        return b->textTaggedEncodedLength(text.get(), tag);
    if (isObjectTag(tag))
        return object ? object->encodedLength(b) : 0;
    return bytes.size();
}

uint32_t AttributeTypeAndValue::encodedLength(Buffer* b) const {
    return b->sequenceEncodedLength(b->objectIdentifierEncodedLength(type.get()) + valueLength(b));
}

void AttributeTypeAndValue::encode(Buffer* b) const {
    b->writeSequenceHeader(b->objectIdentifierEncodedLength(type.get()) + valueLength(b));
    b->writeObjectIdentifier(type.get());
    writeValue(b);
}

void AttributeTypeAndValue::writeValue(Buffer* b) const {
    if (receivedString.present()) {
        b->appendBytes(receivedString.get(), receivedString.size());
    } else if (tag == tagBitString) {
        // Header and bytes written apart, so that an empty BIT STRING stays 03 01 00.
        b->writeBitStringHeader(bytes.size(), unusedBits);
        b->appendBytes(bytes.get(), bytes.size());
    } else if (isTextTag(tag)) {
        b->writeTextTagged(text.get(), tag);
    } else if (isObjectTag(tag)) {
        if (object)
            object->encode(b);
    } else {
        // Raw bytes already include their own tag and length, as decode stores the whole element,
        // so no header is written.
        b->appendBytes(bytes.get(), bytes.size());
    }
}

int AttributeTypeAndValue::decode(Buffer* b) {
    // The received encoding has to be gone before the value is read, because writeValue, used as a
    // callback below, would otherwise write the old one. The earlier value and type are lost even
    // when decoding fails.
    clearValue();
    type.reset(new ObjectIdentifier());
    BerFrame frame;
    if (!frame.open(b, tagSequence) || !frame.holdsField(b) ||
        !b->readObjectIdentifier(type.get()) || frame.isPast(b) || !frame.holdsField(b))
        return 0;
    // The value must be one element within the data, a raw one of either length form; its size is
    // known before any of it is read.
    uint32_t span;
    // Raw tags alone get a second attempt with measureBerElement; text, object and BIT STRING
    // values fail once peekElement does. The tag is tested after that failed peek, so peekElement
    // has to store it in that case too.
    if (!peekElement(b, &tag, &span) &&
        (isTextTag(tag) || isObjectTag(tag) || tag == tagBitString || !measureBerElement(b, &span)))
        return 0;
    if (tag == tagBitString) {
        unsigned char* read = nullptr;
        uint32_t n = 0;
        int ok = b->readBitString(&read, &n, &unusedBits);
        // The array is adopted before the result is checked, so it has an owner on the failure
        // path as well.
        bytes.adopt(read, n);
        if (!ok)
            return 0;
    } else if (isTextTag(tag) || isObjectTag(tag)) {
        // The callback lets the reader encode the value through writeValue, which chooses its form
        // by the tag member; the peek above has already set that tag.
        if (!readStringValue(b, tag, span, &text, &object, &receivedString,
                             [this](Buffer* w) { writeValue(w); }))
            return 0;
    } else {
        // The position still stands at the element's header, so the copy spans header and content:
        // 05 00 is kept as two bytes and the position moves on by 2.
        bytes.set(b->getData() + b->getPosition(), span);
        b->setPosition(b->getPosition() + span);
    }
    return frame.close(b);
}
