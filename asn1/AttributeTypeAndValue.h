// X.501 AttributeTypeAndValue ::= SEQUENCE { type OBJECT IDENTIFIER, value ANY }: one attribute
// of a distinguished name. The value is held in a form chosen by its tag:
//   4, 19, 20, 22 (OCTET STRING, PrintableString, TeletexString, IA5String): 8-bit text as read;
//   12, 28, 30 (UTF8String, UniversalString, BMPString): a UTF8, ISO10646 or Unicode object;
//   3 (BIT STRING): the content bytes after the unused-bit count, and that count;
//   any other tag: the value's whole encoding, tag and length octets included, written back as is.
// A received string that its text or object cannot give back as it came (a NUL inside, bytes that
// are no UTF-8, a cut character, a long-form length) keeps its whole encoding too and is written
// back unchanged; its text or object then holds what it shows, with U+FFFD for each character
// that cannot be shown, and it equals only a value of the same bytes.
//
// Predicates return 255 for true and 0 for false; decode returns 1 or 0. Texts and arrays
// returned as "new" are released by the caller with delete[].
#pragma once

#include "OwnedBytes.h"

#include <cstdint>
#include <memory>

class Buffer;
class ISO10646;
class ObjectIdentifier;

class AttributeTypeAndValue {
public:
    static constexpr unsigned char tagBitString = 3;
    static constexpr unsigned char tagOctetString = 4;
    static constexpr unsigned char tagUtf8String = 12;
    static constexpr unsigned char tagPrintableString = 19;
    static constexpr unsigned char tagTeletexString = 20;
    static constexpr unsigned char tagIa5String = 22;
    static constexpr unsigned char tagUniversalString = 28;
    static constexpr unsigned char tagBmpString = 30;

    AttributeTypeAndValue();
    AttributeTypeAndValue(const AttributeTypeAndValue&) = delete;
    AttributeTypeAndValue& operator=(const AttributeTypeAndValue&) = delete;
    ~AttributeTypeAndValue();

    AttributeTypeAndValue* clone() const;

    // New dotted text of the type, null when there is none.
    char* getType() const;
    // Replaces the type by one parsed from dotted text; null clears.
    void setType(const char* oidText);
    unsigned char hasType(const char* oidText) const;
    const ObjectIdentifier* peekType() const { return type.get(); }

    unsigned char getTag() const { return tag; }
    // Bytes held for a BIT STRING or a raw value; 0 for the text and string-object forms.
    uint32_t getValueLength() const { return bytes.size(); }
    unsigned char getUnusedBits() const { return unusedBits; }

    // A new array with the value in its own form: the 8-bit text and its NUL for tags 4, 19, 20,
    // 22; the UTF-8 text and its NUL for 12; the UCS-4 characters (wchar_t) and a zero character
    // for 28; big-endian 16-bit units and a zero unit for 30; the held bytes for the others. Null
    // without a value.
    unsigned char* getValue() const;
    // New text in the locale's encoding: the 8-bit text for tags 4, 19, 20, 22, the characters
    // converted for 12, 28, 30; null for the other tags.
    char* getValueText() const;
    // New UTF-8 text: the 8-bit text for tags 4, 19, 20, 22 (converted from ISO 8859-1 when it is
    // not valid UTF-8), the characters for 12, 28, 30, and for every other tag "#" followed by two
    // lowercase hexadecimal digits per held byte.
    char* getValueUtf8() const;

    // Replace the value; the tag becomes the given one. Tags 4, 19, 20, 22 keep a copy of the
    // text, 12 a UTF8 of the UTF-8 text, 28 and 30 a string of the 8-bit text (a character per
    // byte). Null text, or another tag, leaves no value.
    void setValueText(const char* text, unsigned char newTag);
    // The characters as a UTF8 (12), ISO10646 (28) or Unicode (30); other tags leave no value.
    void setValueUcs4(const wchar_t* text, unsigned char newTag);
    // A copy of n bytes as a BIT STRING (tag 3, no unused bits); other tags leave no value.
    void setValueBytes(const unsigned char* value, unsigned char newTag, uint32_t n);

    // Same type, same tag and an equal value: PrintableString and IA5String ignore ASCII case,
    // OCTET STRING and TeletexString compare exactly, the string objects character by character,
    // BIT STRINGs byte by byte, strings kept as received by their bytes. Raw values never compare
    // equal.
    unsigned char equals(const AttributeTypeAndValue* other) const;
    // As equals with this value as a pattern in which "%" matches any one character.
    unsigned char matches(const AttributeTypeAndValue* other) const;
    // The string tag the type demands: PrintableString for countryName, serialNumber and
    // dnQualifier, IA5String for domainComponent and emailAddress, otherwise the one given.
    unsigned char stringTagFor(unsigned char otherwise) const;
    // Brings the value to the string type used for comparisons: countryName, serialNumber and
    // dnQualifier to PrintableString, domainComponent and emailAddress to IA5String, every other
    // text to UTF8String (8-bit texts read as ISO 8859-1). BIT STRING, raw values and strings
    // kept as received stay.
    void normalize();

    void encode(Buffer* b) const;
    uint32_t encodedLength(Buffer* b) const;
    int decode(Buffer* b);

private:
    void clearValue();
    uint32_t valueLength(Buffer* b) const;
    void writeValue(Buffer* b) const;
    // 1: tag and values compare equal, as a pattern when asked.
    bool sameValue(const AttributeTypeAndValue* other, bool pattern) const;

    std::unique_ptr<ObjectIdentifier> type;
    unsigned char tag = 0;
    std::unique_ptr<char[]> text;
    std::unique_ptr<ISO10646> object;
    OwnedBytes bytes;
    unsigned char unusedBits = 0;
    // The whole encoding of a string kept as received; text or object show it.
    OwnedBytes receivedString;
};
