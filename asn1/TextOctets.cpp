/*
 * Holds one string element as a tag and raw octets, and moves it to and from a Buffer unchanged.
 * The held flag, not the size, tells present from absent, so an element with no content is still
 * written. setText and read both store through setBytes.
 */
#include "TextOctets.h"

#include "Buffer.h"
#include "derElement.h"

#include <cstring>

void TextOctets::clear() {
    held = false;
    tagOctet = 0;
    octets.clear();
}

// A null text reaches setBytes as a null pointer and clears, while an empty text is stored as
// present with 0 octets.
void TextOctets::setText(unsigned char tag, const char* text) {
    setBytes(tag, reinterpret_cast<const unsigned char*>(text),
             text ? uint32_t(std::strlen(text)) : 0);
}

void TextOctets::setBytes(unsigned char tag, const unsigned char* bytes, uint32_t n) {
    if (!bytes) {
        clear();
        return;
    }
    held = true;
    tagOctet = tag;
    octets.assign(reinterpret_cast<const char*>(bytes), n);
}

char* TextOctets::newText() const {
    if (!held)
        return nullptr;
    // The length is taken up to the first NUL, not from size(): the octets 61 62 00 63 give "ab"
    // in an array of 3.
    const size_t n = std::strlen(octets.c_str());
    auto* text = new char[n + 1];
    std::memcpy(text, octets.c_str(), n + 1);
    return text;
}

unsigned char* TextOctets::newBytes() const {
    if (!held)
        return nullptr;
    // A present value of 0 octets still gives a pointer that is not null, which the caller must
    // delete[].
    auto* bytes = new unsigned char[octets.size()];
    std::memcpy(bytes, octets.data(), octets.size());
    return bytes;
}

unsigned char TextOctets::equals(const TextOctets& other) const {
    if (held != other.held)
        return 0;
    return !held || (tagOctet == other.tagOctet && octets == other.octets) ? 255 : 0;
}

// The old value goes first, so a failed read leaves the object absent. The length is compared with
// what remains after the header, before any octet is copied.
int TextOctets::read(Buffer* b, unsigned char tag) {
    clear();
    // A zero byte would be skipped by the header reader and the tag taken from beyond it.
    if (bytesLeft(b) == 0 || b->peekByte() == 0)
        return 0;
    unsigned char found, definite;
    uint32_t length;
    if (!b->readHeaderForm(&found, &length, &definite) || !definite ||
        (tag != anyTag && found != tag) || length > bytesLeft(b))
        return 0;
    setBytes(found, b->getData() + b->getPosition(), length);
    b->setPosition(b->getPosition() + length);
    return 1;
}

uint32_t TextOctets::encodedLength(Buffer* b) const {
    return held ? b->headerLength(tagOctet, size()) + size() : 0;
}

void TextOctets::encode(Buffer* b) const {
    if (!held)
        return;
    b->writeHeader(tagOctet, size());
    b->appendBytes(reinterpret_cast<const unsigned char*>(octets.data()), size());
}
