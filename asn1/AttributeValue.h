// One attribute value kept as its complete encoding (tag and length octets included), so that it
// can be copied and written back without knowing its type.
#pragma once

#include "OwnedBytes.h"

#include <cstdint>

class Buffer;

class AttributeValue {
public:
    AttributeValue();
    AttributeValue(const AttributeValue&) = delete;
    AttributeValue& operator=(const AttributeValue&) = delete;
    ~AttributeValue();

    AttributeValue* clone() const;
    // New copy of the encoding (delete[] by the caller), null when empty.
    unsigned char* getEncoding() const;
    const unsigned char* peekEncoding() const { return encoding.get(); }
    uint32_t getEncodingLength() const { return encoding.size(); }
    // Keeps a copy; null empties it.
    void setEncoding(const unsigned char* bytes, uint32_t n);

    void encode(Buffer* b) const;
    uint32_t encodedLength(Buffer* b) const;
    // Keeps the whole element at the position, definite or indefinite (up to and including its
    // final end-of-contents octets); 1, or 0 when it does not lie wholly within the written data.
    int decode(Buffer* b);

private:
    OwnedBytes encoding;
};
