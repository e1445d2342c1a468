// The values that LDAP operations carry (RFC 2251): attribute values and value sets, lists of
// attribute descriptions, the attributes of an entry and attribute value assertions.
//
// Conventions: a text field absent (nullopt) is written as NULL (05 00) and a NULL read in its
// place gives nullopt; byte fields are read from a primitive or a segmented OCTET STRING, or from a
// NULL (no bytes). Getters give copies; the ...View accessors give the stored value without one.
// decode reads one element at the buffer's read position and gives 1 or 0; an element must end
// exactly where its header says, within the data.
#pragma once

#include "ldapCodec.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class Buffer;

using LdapBytes = std::vector<unsigned char>;

class LDAPAttributeValue {
public:
    LDAPAttributeValue() = default;
    explicit LDAPAttributeValue(const char* text) { setText(text); }
    LDAPAttributeValue(const unsigned char* bytes, uint32_t length) { setBytes(bytes, length); }

    void setText(const char* text);
    void setBytes(const unsigned char* bytes, uint32_t length);
    // nullopt when empty.
    std::optional<LdapBytes> getBytes() const;
    const LdapBytes& bytesView() const { return value; }
    uint32_t getLength() const { return uint32_t(value.size()); }

    uint32_t encodedLength() const;
    void encode(Buffer& out) const;
    int decode(Buffer& in);
    bool read(ldapCodec::Reader& in);

private:
    LdapBytes value;
};

// SET OF AttributeValue (tag 0x31 required).
class AttributeValueSet {
public:
    AttributeValueSet() = default;
    explicit AttributeValueSet(const LDAPAttributeValue& value) { addCopy(value); }
    explicit AttributeValueSet(const char* text) { addText(text); }

    void addText(const char* text) { values.emplace_back(text); }
    void addBytes(const unsigned char* bytes, uint32_t length) {
        values.emplace_back(bytes, length);
    }
    void addCopy(const LDAPAttributeValue& value) { values.push_back(value); }
    std::optional<LDAPAttributeValue> getCopy(size_t i) const;
    const LDAPAttributeValue* view(size_t i) const {
        return i < values.size() ? &values[i] : nullptr;
    }
    size_t count() const { return values.size(); }

    uint32_t encodedLength() const;
    void encode(Buffer& out) const;
    int decode(Buffer& in);
    bool read(ldapCodec::Reader& in);

private:
    uint32_t contentLength() const;
    std::vector<LDAPAttributeValue> values;
};

// SEQUENCE OF AttributeDescription; a removed entry stays as an empty slot, written as NULL.
class AttributeDescriptionList {
public:
    void addCopy(const char* text);
    void addWithBinary(const char* text);
    unsigned char hasBinary(size_t i) const;
    std::optional<std::string> getWithoutBinary(size_t i) const;
    std::optional<std::string> get(size_t i) const;
    // 255 when an entry equals the text without regard to case.
    unsigned char contains(const char* text) const;
    // "1.1": no attributes wanted.
    void addNoAttributes() { addCopy("1.1"); }
    void remove(size_t i);
    size_t count() const { return entries.size(); }

    uint32_t encodedLength() const;
    void encode(Buffer& out) const;
    int decode(Buffer& in);
    bool read(ldapCodec::Reader& in);

private:
    uint32_t contentLength() const;
    std::vector<std::optional<std::string>> entries;
};

// An attribute with its values: SEQUENCE { type, SET OF value }.
class PartialAttribute {
public:
    std::optional<std::string> getType() const { return type; }
    void setType(const char* text);
    unsigned char hasBinary() const;
    std::optional<AttributeValueSet> getVals() const { return vals; }
    const AttributeValueSet* valsView() const { return vals ? &*vals : nullptr; }
    void setVals(const AttributeValueSet* values);
    void addValue(const char* text);
    void addValueBytes(const unsigned char* bytes, uint32_t length);

    uint32_t encodedLength() const;
    void encode(Buffer& out) const;
    int decode(Buffer& in);
    bool read(ldapCodec::Reader& in);

private:
    uint32_t contentLength() const;
    std::optional<std::string> type;
    std::optional<AttributeValueSet> vals;
};

// The modification of a modify request: the same fields and encoding.
class AttributeTypeAndValues : public PartialAttribute {};

class PartialAttributeList {
public:
    std::optional<PartialAttribute> getCopy(size_t i) const;
    const PartialAttribute* view(size_t i) const {
        return i < attributes.size() ? &attributes[i] : nullptr;
    }
    size_t count() const { return attributes.size(); }
    void addCopy(const PartialAttribute& attribute) { attributes.push_back(attribute); }
    // The value goes to the first attribute of exactly that type (case counts), or a new one.
    void addValue(const char* type, const char* text);
    void addValueBytes(const char* type, const unsigned char* bytes, uint32_t length);

    uint32_t encodedLength() const;
    void encode(Buffer& out) const;
    int decode(Buffer& in);
    bool read(ldapCodec::Reader& in);

private:
    PartialAttribute& attributeOf(const char* type);
    uint32_t contentLength() const;
    std::vector<PartialAttribute> attributes;
};

// SEQUENCE { attributeDesc, assertionValue }, or the two under a filter's tag.
class AttributeValueAssertion {
public:
    void setAttributeDesc(const char* text);
    void setAttributeDescBinary(const char* text);
    unsigned char hasBinary() const;
    void setAssertionValue(const char* text);
    void setAssertionValue(const unsigned char* bytes, uint32_t length);
    std::optional<std::string> getAttributeDesc() const { return description; }
    std::optional<LdapBytes> getValue() const;
    std::string getValueText() const { return std::string(value.begin(), value.end()); }
    uint32_t getValueLength() const { return uint32_t(value.size()); }

    uint32_t encodedLength() const;
    void encode(Buffer& out, unsigned char tag = ldapCodec::tagSequence) const;
    int decode(Buffer& in);
    bool read(ldapCodec::Reader& in, int tag = ldapCodec::tagSequence);

private:
    uint32_t contentLength() const;
    std::optional<std::string> description;
    LdapBytes value;
};
