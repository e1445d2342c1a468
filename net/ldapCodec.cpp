/*
 * Computes the sizes of BER elements, writes them to a Buffer and reads them back. A header
 * carries the length of its content, so whoever writes nested elements adds up the sizes first and
 * then writes header and content. Reader objects on one Buffer share its read position and differ
 * in their end offset: open moves the position into an element and gives the child its end, and
 * close checks that the position has arrived there. A child must therefore be read before its
 * parent goes on.
 */
#include "ldapCodec.h"

#include "Buffer.h"

namespace ldapCodec {

namespace {

// One byte below 0x80, else a count byte and the significant bytes of the length: 300 (0x012C)
// takes 1 + 2 = 3.
uint32_t lengthField(uint32_t n) {
    if (n < 0x80)
        return 1;
    uint32_t bytes = 0;
    for (uint32_t rest = n; rest; rest >>= 8)
        ++bytes;
    return 1 + bytes;
}

}  // namespace

uint32_t elementLength(uint32_t content) {
    return 1 + lengthField(content) + content;
}

void writeHeader(Buffer& out, unsigned char tag, uint32_t content) {
    out.writeHeader(tag, content);
}

uint32_t textLength(const std::optional<std::string>& text) {
    return text ? elementLength(uint32_t(text->size())) : 2;
}

void writeText(Buffer& out, const std::optional<std::string>& text, unsigned char tag) {
    if (!text) {
        out.writeNull();
        return;
    }
    out.writeHeader(tag, uint32_t(text->size()));
    out.appendBytes(reinterpret_cast<const unsigned char*>(text->data()), uint32_t(text->size()));
}

uint32_t bytesLength(const Bytes& bytes) {
    return elementLength(uint32_t(bytes.size()));
}

void writeBytes(Buffer& out, const Bytes& bytes, unsigned char tag) {
    out.writeHeader(tag, uint32_t(bytes.size()));
    out.appendBytes(bytes.data(), uint32_t(bytes.size()));
}

namespace {

// Widens from one byte until the signed range holds the value: 127 and -128 fit in 1 byte, 128
// needs 2. Four bytes hold every int32_t, so that width needs no test.
uint32_t integerContent(int32_t value) {
    uint32_t n = 1;
    while (n < 4) {
        const int64_t low = -(int64_t(1) << (8 * n - 1));
        const int64_t high = (int64_t(1) << (8 * n - 1)) - 1;
        if (value >= low && value <= high)
            break;
        ++n;
    }
    return n;
}

}  // namespace

// Content is at most 4 bytes, so tag and length take one byte each.
uint32_t integerLength(int32_t value) {
    return 2 + integerContent(value);
}

void writeInteger(Buffer& out, int32_t value, unsigned char tag) {
    const uint32_t n = integerContent(value);
    out.writeHeader(tag, n);
    // Most significant byte first: 128 goes out as 00 80, where the leading zero keeps it
    // positive.
    for (uint32_t i = n; i-- > 0;)
        out.appendByte(static_cast<unsigned char>(uint32_t(value) >> (8 * i)));
}

void writeByte(Buffer& out, unsigned char value, unsigned char tag) {
    out.writeHeader(tag, 1);
    out.appendByte(value);
}

Reader::Reader(Buffer& b) : buffer(&b), end(b.getLength()) {
    if (end > b.getCapacity())
        end = b.getCapacity();
}

bool Reader::more() const {
    return buffer->getPosition() < end;
}

int Reader::peekTag() const {
    return more() ? buffer->getData()[buffer->getPosition()] : -1;
}

// The position moves only after all checks have passed, so a failed open leaves it at the header.
bool Reader::open(int tag, Reader* child, unsigned char* seen) {
    const unsigned char* data = buffer->getData();
    uint32_t at = buffer->getPosition();
    if (at >= end || end - at < 2 || (tag >= 0 && data[at] != tag))
        return false;
    const unsigned char found = data[at++];
    uint32_t length = data[at++];
    // In the long form the low seven bits count the length bytes, so 82 01 2C gives 300. A count
    // of 0 marks the indefinite form, and more than 4 bytes would not fit the uint32_t.
    if (length >= 0x80) {
        const uint32_t count = length & 0x7F;
        if (count == 0 || count > 4 || end - at < count)
            return false;
        length = 0;
        for (uint32_t i = 0; i < count; ++i)
            length = length << 8 | data[at++];
    }
    // Comparing with the space left avoids the wrap that at + length could have for a length near
    // 2^32.
    if (end - at < length)
        return false;
    buffer->setPosition(at);
    *child = Reader(*buffer, at + length);
    if (seen)
        *seen = found;
    return true;
}

bool Reader::close(const Reader& child) {
    return buffer->getPosition() == child.end;
}

void Reader::skipRest() {
    buffer->setPosition(end);
}

bool Reader::primitive(int tag, const unsigned char** content, uint32_t* length,
                       unsigned char* seen) {
    Reader child(*buffer, end);
    if (!open(tag, &child, seen))
        return false;
    *content = buffer->getData() + buffer->getPosition();
    *length = child.end - buffer->getPosition();
    buffer->setPosition(child.end);
    return true;
}

bool Reader::readText(std::optional<std::string>* text, unsigned char tag) {
    const unsigned char* content = nullptr;
    uint32_t length = 0;
    if (peekTag() == tagNull) {
        text->reset();
        return primitive(tagNull, &content, &length, nullptr) && length == 0;
    }
    if (!primitive(tag, &content, &length, nullptr))
        return false;
    text->emplace(reinterpret_cast<const char*>(content), length);
    return true;
}

bool Reader::viewBytes(const unsigned char** bytes, uint32_t* length, unsigned char tag) {
    if (peekTag() == tagNull) {
        const unsigned char* none = nullptr;
        *bytes = nullptr;
        return primitive(tagNull, &none, length, nullptr) && *length == 0;
    }
    return primitive(tag, bytes, length, nullptr);
}

bool Reader::readBytes(Bytes* bytes, unsigned char tag) {
    bytes->clear();
    // The contents of the segments are joined in order; each must itself be a primitive OCTET
    // STRING.
    if (tag == tagOctetString && peekTag() == 0x24) {
        Reader segments(*buffer, end);
        if (!open(0x24, &segments))
            return false;
        while (segments.more()) {
            const unsigned char* content = nullptr;
            uint32_t length = 0;
            if (!segments.primitive(tagOctetString, &content, &length, nullptr))
                return false;
            bytes->insert(bytes->end(), content, content + length);
        }
        return close(segments);
    }
    const unsigned char* content = nullptr;
    uint32_t length = 0;
    if (!viewBytes(&content, &length, tag))
        return false;
    // NULL leaves content null, so it gives an empty result just as a zero-length string does.
    if (content)
        bytes->assign(content, content + length);
    return true;
}

bool Reader::readInteger(int32_t* value, unsigned char tag) {
    const unsigned char* content = nullptr;
    uint32_t length = 0;
    // The length is checked after primitive has moved past the element, so a failure here still
    // changes the position.
    if (!primitive(tag, &content, &length, nullptr) || length == 0 || length > 4)
        return false;
    // Starting from all ones extends the sign: FF gives -1, while 00 80 gives 128.
    uint32_t v = content[0] & 0x80 ? 0xFFFFFFFFu : 0;
    for (uint32_t i = 0; i < length; ++i)
        v = v << 8 | content[i];
    *value = int32_t(v);
    return true;
}

bool Reader::readByte(unsigned char* value, unsigned char tag) {
    const unsigned char* content = nullptr;
    uint32_t length = 0;
    if (!primitive(tag, &content, &length, nullptr) || length != 1)
        return false;
    *value = content[0];
    return true;
}

}  // namespace ldapCodec
