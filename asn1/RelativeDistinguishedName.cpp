/*
 * Applies comparison and normalization to each attribute pair through PkiList, and can also build
 * pairs from short "key=value" text. RDNSequence calls these methods in turn for whole names.
 */
#include "RelativeDistinguishedName.h"

#include <cstring>
#include <string>

RelativeDistinguishedName::RelativeDistinguishedName() = default;

RelativeDistinguishedName::RelativeDistinguishedName(const AttributeTypeAndValue* element)
    : PkiList(element) {}

RelativeDistinguishedName::~RelativeDistinguishedName() = default;

unsigned char RelativeDistinguishedName::equals(const RelativeDistinguishedName* other) const {
    return allPairs(other, &AttributeTypeAndValue::equals);
}

unsigned char RelativeDistinguishedName::matches(const RelativeDistinguishedName* other) const {
    return allPairs(other, &AttributeTypeAndValue::matches);
}

void RelativeDistinguishedName::normalize() {
    forEach(&AttributeTypeAndValue::normalize);
}

void RelativeDistinguishedName::parseShortKeys(const char* text) {
    static const struct {
        const char* key;
        const char* oid;
    } shortKeys[] = {{"o", "2.5.4.10"}, {"ou", "2.5.4.11"}, {"c", "2.5.4.6"}, {"cn", "2.5.4.3"}};
    const char* p = text;
    while (p && *p) {
        const char* equalsSign = std::strchr(p, '=');
        if (!equalsSign)
            break;
        // Compared as it stands, with case and spaces kept: in "o=A, cn=B" the second key is " cn"
        // and is skipped.
        std::string key(p, equalsSign);
        // Searched from after the equals sign, so a value ends at the next comma and cannot
        // contain one; there is no escape.
        const char* comma = std::strchr(equalsSign + 1, ',');
        std::string value = comma ? std::string(equalsSign + 1, comma) : equalsSign + 1;
        for (const auto& k : shortKeys) {
            if (key == k.key) {
                auto* ava = new AttributeTypeAndValue();
                ava->setType(k.oid);
                ava->setValueText(value.c_str(), AttributeTypeAndValue::tagPrintableString);
                adopt(ava);
            }
        }
        p = comma ? comma + 1 : nullptr;
    }
}

int RelativeDistinguishedName::decode(Buffer* b) {
    return decodeEitherForm(b, 0x31);
}

// The tag argument is ignored, so any tag octet passes in place of 0x31.
int RelativeDistinguishedName::decodeTagged(unsigned char, Buffer* b) {
    return decodeEitherForm(b, anyTag);
}
