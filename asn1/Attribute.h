// X.501 Attribute ::= SEQUENCE { type OBJECT IDENTIFIER, values SET OF value }, each value kept
// as its encoding.
#pragma once

#include <cstdint>
#include <memory>

class AttributeValues;
class Buffer;
class ObjectIdentifier;

class Attribute {
public:
    Attribute();
    Attribute(const Attribute&) = delete;
    Attribute& operator=(const Attribute&) = delete;
    ~Attribute();

    Attribute* clone() const;
    // New dotted text of the type, null when there is none.
    char* getType() const;
    // From dotted text / a copy of the identifier; null clears.
    void setType(const char* oidText);
    void setTypeOid(const ObjectIdentifier* oid);
    const ObjectIdentifier* peekType() const { return type.get(); }
    unsigned char hasType(const char* oidText) const;
    unsigned char hasTypeOid(const ObjectIdentifier* oid) const;
    // Deep copy out (null when absent) / in (null clears).
    AttributeValues* getValues() const;
    void setValues(const AttributeValues* list);
    const AttributeValues* peekValues() const { return values.get(); }

    void encode(Buffer* b) const;
    uint32_t encodedLength(Buffer* b) const;
    // A SEQUENCE of definite or indefinite length; the values SET may be of either form.
    int decode(Buffer* b);

private:
    uint32_t contentLength(Buffer* b) const;

    std::unique_ptr<ObjectIdentifier> type;
    std::unique_ptr<AttributeValues> values;
};
