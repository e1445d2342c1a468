/*
 * Binds the shared list code to the SET tag 0x31 for attribute values.
 */
#include "AttributeValues.h"

AttributeValues::AttributeValues() = default;

AttributeValues::AttributeValues(const AttributeValue* element) : PkiList(element) {}

AttributeValues::~AttributeValues() = default;

int AttributeValues::decode(Buffer* b) {
    return decodeEitherForm(b, 0x31);
}
