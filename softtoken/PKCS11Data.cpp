/*
 * Maps the three byte arrays of a data object to their attribute types and to the head of its
 * record, leaving the flags and label to PKCS11Storage. The arrays are written and read in the
 * same order, each behind its own 32-bit length.
 */
#include "PKCS11Data.h"

namespace nexa {

PKCS11Data::Attribute PKCS11Data::attribute(CK_ATTRIBUTE_TYPE type) const {
    switch (type) {
    case CKA_APPLICATION:
        return Attribute::bytes(application, Attribute::Rule::Always);
    case CKA_OBJECT_ID:
        return Attribute::bytes(objectId, Attribute::Rule::Always);
    case CKA_VALUE:
        return Attribute::bytes(value, Attribute::Rule::Always);
    default:
        return PKCS11Storage::attribute(type);
    }
}

void PKCS11Data::serialize(ObjectRecordWriter& out) const {
    writeArray32(out, application);
    writeArray32(out, objectId);
    writeArray32(out, value);
    PKCS11Storage::serialize(out);
}

bool PKCS11Data::deserialize(ObjectRecordReader& in) {
    application = readArray32(in);
    objectId = readArray32(in);
    value = readArray32(in);
    return PKCS11Storage::deserialize(in);
}

}  // namespace nexa
