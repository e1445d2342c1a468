/*
 * Keeps one X.520 string in one of three forms and moves it between callers and a DER buffer. The
 * tag picks plain 8-bit text or a string object, and bytes kept as received take precedence over
 * both. The setters and decode drop the old value before they take a new one. encode,
 * encodedLength and equals look at the received bytes first, so the length counted matches what is
 * written.
 */
#include "DirectoryString.h"

#include "Buffer.h"
#include "ISO10646.h"
#include "UTF8.h"
#include "Unicode.h"
#include "derSpan.h"
#include "pkiText.h"

#include <cstring>

namespace {

constexpr unsigned char tagUtf8String = 12;
constexpr unsigned char tagPrintableString = 19;
constexpr unsigned char tagTeletexString = 20;
constexpr unsigned char tagUniversalString = 28;
constexpr unsigned char tagBmpString = 30;

bool isTextTag(unsigned char tag) {
    return tag == tagPrintableString || tag == tagTeletexString;
}

bool isObjectTag(unsigned char tag) {
    return tag == tagUtf8String || tag == tagUniversalString || tag == tagBmpString;
}

// A BMPString or UTF8String of the text (8-bit text widened for BMPString, UTF-8 text for
// UTF8String, or UCS-4 characters); null for the other tags.
template <class Char>
ISO10646* newObject(unsigned char newTag, const Char* value) {
    // Null means the tag gets no object: 19 and 20 keep plain text instead, and 28 can get an
    // object only through decode, so a setter given 28 leaves the tag without a value.
    if (newTag == tagBmpString)
        return new Unicode(value);
    return newTag == tagUtf8String ? new UTF8(value) : nullptr;
}

}  // namespace

DirectoryString::DirectoryString() = default;

DirectoryString::~DirectoryString() = default;

DirectoryString* DirectoryString::clone() const {
    auto* copy = new DirectoryString();
    copy->tag = tag;
    copy->text = textCopy(text.get());
    copy->object.reset(object ? object->clone() : nullptr);
    copy->received = received;
    return copy;
}

// Leaves the tag alone, since the callers give it its new value straight after.
void DirectoryString::clear() {
    text.reset();
    object.reset();
    received.clear();
}

void DirectoryString::setPrintableString(const char* value) {
    setText(tagPrintableString, value);
}

void DirectoryString::setText(unsigned char newTag, const char* value) {
    clear();
    tag = newTag;
    if (!value)
        return;
    object.reset(newObject(newTag, value));
    if (isTextTag(newTag))
        text = textCopy(value);
}

void DirectoryString::setUcs4(unsigned char newTag, const wchar_t* value) {
    clear();
    tag = newTag;
    if (value)
        object.reset(newObject(newTag, value));
}

char* DirectoryString::toText() const {
    if (isObjectTag(tag))
        return object ? object->toMultibyte() : nullptr;
    return isTextTag(tag) ? newTextCopy(text.get()) : nullptr;
}

unsigned char DirectoryString::equals(const DirectoryString* other) const {
    if (!other || other->tag != tag)
        return 0;
    // Once either side has received bytes, those alone decide, so a received value never equals
    // one built by a setter, even when both show the same text.
    if (received.present() || other->received.present())
        return received.present() && other->received.present() &&
                       received.size() == other->received.size() &&
                       std::memcmp(received.get(), other->received.get(), received.size()) == 0
                   ? 255
                   : 0;
    if (isObjectTag(tag))
        return object && other->object ? object->equals(other->object.get()) : 0;
    // Missing text counts as empty here, so null and "" are equal, whereas two missing objects
    // above are not.
    if (isTextTag(tag))
        return std::strcmp(text ? text.get() : "", other->text ? other->text.get() : "") == 0 ? 255
                                                                                              : 0;
    return 0;
}

void DirectoryString::encode(Buffer* b) const {
    if (received.present())
        b->appendBytes(received.get(), received.size());
    else if (isObjectTag(tag) && object)
        object->encode(b);
    else if (isTextTag(tag))
        b->writeTextTagged(text.get(), tag);
}

uint32_t DirectoryString::encodedLength(Buffer* b) const {
    if (received.present())
        return received.size();
    if (isObjectTag(tag))
        return object ? object->encodedLength(b) : 0;
    return isTextTag(tag) ? b->textTaggedEncodedLength(text.get(), tag) : 0;
}

int DirectoryString::decode(Buffer* b) {
    clear();
    uint32_t span;
    // The header is peeked into the tag member itself, so a failed decode can leave a new tag with
    // no value.
    if (!b->peekHeader(&tag, &span) || !(isTextTag(tag) || isObjectTag(tag)) ||
        !peekElement(b, &tag, &span))
        return 0;
    // The callback runs encode on this object, which works from text or object as long as received
    // is still empty.
    return readStringValue(b, tag, span, &text, &object, &received,
                           [this](Buffer* w) { encode(w); });
}
