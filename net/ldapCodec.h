// The BER pieces every LDAP type is made of (RFC 2251 definite lengths only). Writers append to a
// Buffer; the Reader reads one element at a time within the bounds of its parent, so no element
// can run past the one that holds it or past the data, and an element must be read to its end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class Buffer;

namespace ldapCodec {

using Bytes = std::vector<unsigned char>;

constexpr unsigned char tagBoolean = 0x01;
constexpr unsigned char tagInteger = 0x02;
constexpr unsigned char tagOctetString = 0x04;
constexpr unsigned char tagNull = 0x05;
constexpr unsigned char tagEnumerated = 0x0A;
constexpr unsigned char tagSequence = 0x30;
constexpr unsigned char tagSet = 0x31;

// Header and content of an element with a one-byte tag.
uint32_t elementLength(uint32_t content);
void writeHeader(Buffer& out, unsigned char tag, uint32_t content);

// A text, or NULL (05 00) when absent.
uint32_t textLength(const std::optional<std::string>& text);
void writeText(Buffer& out, const std::optional<std::string>& text,
               unsigned char tag = tagOctetString);
uint32_t bytesLength(const Bytes& bytes);
void writeBytes(Buffer& out, const Bytes& bytes, unsigned char tag = tagOctetString);
// INTEGER content in the shortest two's complement form.
uint32_t integerLength(int32_t value);
void writeInteger(Buffer& out, int32_t value, unsigned char tag = tagInteger);
// One content byte (BOOLEAN, ENUMERATED, a one-byte INTEGER).
constexpr uint32_t byteLength = 3;
void writeByte(Buffer& out, unsigned char value, unsigned char tag);

class Reader {
public:
    // The whole written content of the buffer from its read position.
    explicit Reader(Buffer& buffer);

    bool more() const;
    // The next tag byte; -1 at the end of this element.
    int peekTag() const;
    // Reads a header (any tag when tag is negative) whose content lies within this element; the
    // child reads that content. Indefinite lengths fail.
    bool open(int tag, Reader* child, unsigned char* seen = nullptr);
    // True when the child was read to its end; this reader then goes on after it.
    bool close(const Reader& child);

    // Primitive content under the tag; a NULL in its place gives nullopt.
    bool readText(std::optional<std::string>* text, unsigned char tag = tagOctetString);
    // Primitive content under the tag, a constructed OCTET STRING (0x24) of segments, or NULL.
    bool readBytes(Bytes* bytes, unsigned char tag = tagOctetString);
    // The same without a copy: the content stays in the buffer.
    bool viewBytes(const unsigned char** bytes, uint32_t* length, unsigned char tag);
    // INTEGER of 1 to 4 content bytes.
    bool readInteger(int32_t* value, unsigned char tag = tagInteger);
    // Exactly one content byte.
    bool readByte(unsigned char* value, unsigned char tag);
    // Skips to the end of this element.
    void skipRest();

private:
    Reader(Buffer& buffer, uint32_t end) : buffer(&buffer), end(end) {}
    bool primitive(int tag, const unsigned char** content, uint32_t* length, unsigned char* seen);

    Buffer* buffer;
    uint32_t end;
};

// Reads one element of the object's type at the buffer's read position: 1 or 0.
template <class T>
int decodeFrom(Buffer& in, T& object) {
    Reader reader(in);
    return object.read(reader) ? 1 : 0;
}

}  // namespace ldapCodec
