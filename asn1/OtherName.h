// RFC 5280 OtherName ::= SEQUENCE { type-id OBJECT IDENTIFIER, value [0] EXPLICIT ANY }. The value
// of a user principal name ("1.3.6.1.4.1.311.20.2.3") is a UTF8String, that of
// "1.3.6.1.4.1.311.25.1" an OCTET STRING holding text; the value of any other type-id is kept as
// the received content of its [0] and written back unchanged. [0] is always written, empty when
// there is no value.
#pragma once

#include "OwnedBytes.h"

#include <cstdint>
#include <memory>

class Buffer;
class ObjectIdentifier;
class UTF8;

class OtherName {
public:
    OtherName();
    OtherName(const OtherName&) = delete;
    OtherName& operator=(const OtherName&) = delete;
    ~OtherName();

    OtherName* clone() const;
    // New dotted text, null when none.
    char* getTypeId() const;
    // Replaces the type-id (null clears) and drops the value, whose form depends on it.
    void setTypeId(const char* oidText);
    // New text of the value: the UTF-8 text of a user principal name, the text of
    // "1.3.6.1.4.1.311.25.1"; null for other type-ids or without a value.
    char* getValue() const;
    // Sets the value from text in the form of the type-id (set it first); other type-ids, and null
    // text, leave no value.
    void setValue(const char* text);

    void encode(Buffer* b) const;
    void encodeTagged(unsigned char tag, Buffer* b) const;
    uint32_t encodedLength(Buffer* b) const;
    int decode(Buffer* b);
    // The SEQUENCE under an implicit tag, which must be the given one.
    int decodeTagged(unsigned char tag, Buffer* b);

private:
    void clearValue();
    uint32_t valueLength(Buffer* b) const;
    uint32_t contentLength(Buffer* b) const;

    std::unique_ptr<ObjectIdentifier> typeId;
    std::unique_ptr<UTF8> principalName;
    std::unique_ptr<char[]> text;
    OwnedBytes otherValue;
};
