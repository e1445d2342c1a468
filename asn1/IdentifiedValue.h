// SEQUENCE { identifier OBJECT IDENTIFIER, value ANY DEFINED BY identifier }, the value kept as the
// bytes received (whole elements) and written back unchanged. The base of the other-format
// certificates and revocation information of CMS (an OCSP response in a long-term CAdES envelope,
// among others): reading past the value keeps the next element of the list in step.
#pragma once

#include "ContentOctets.h"

#include <cstdint>
#include <memory>

class Buffer;
class ObjectIdentifier;

class IdentifiedValue {
public:
    IdentifiedValue& operator=(const IdentifiedValue&) = delete;

    // The value's bytes: new copy (delete[] by the caller) or null, and their count.
    unsigned char* getValue() const { return value.copy(); }
    const unsigned char* peekValue() const { return value.peek(); }
    uint32_t getValueLength() const { return value.size(); }
    // Keeps a copy of the encoding of the value; null leaves none.
    void setValue(const unsigned char* bytes, uint32_t n) { value.set(bytes, n); }

    uint32_t encodedLength(Buffer* b) const;
    void encode(Buffer* b) const;
    // The same content under an implicit tag instead of 0x30.
    void encodeTagged(unsigned char tag, Buffer* b) const;
    // Definite or indefinite; the value is every element up to the end.
    int decode(Buffer* b);
    int decodeTagged(unsigned char tag, Buffer* b);

protected:
    IdentifiedValue();
    IdentifiedValue(const IdentifiedValue& other);
    ~IdentifiedValue();

    void setIdentifier(const ObjectIdentifier* oid);
    void setIdentifierText(const char* oidText);
    ObjectIdentifier* getIdentifier() const;
    char* getIdentifierText() const;
    const ObjectIdentifier* peekIdentifier() const { return identifier.get(); }

private:
    uint32_t contentLength(Buffer* b) const;

    std::unique_ptr<ObjectIdentifier> identifier;
    ContentOctets value;
};
