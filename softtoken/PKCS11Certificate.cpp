/*
 * Gives certificates their attributes and their record layout. attribute() answers for the
 * certificate's own types and passes the rest up to PKCS11Storage; the rule it attaches decides
 * what a template may change. The record starts with the certificate's fields and ends with the
 * storage part, and deserialize() must repeat exactly the order of serialize().
 */
#include "PKCS11Certificate.h"

namespace nexa {

PKCS11Certificate::Attribute PKCS11Certificate::attribute(CK_ATTRIBUTE_TYPE type) const {
    using Rule = Attribute::Rule;
    switch (type) {
    case CKA_CERTIFICATE_TYPE:
        // Ignored lets a creation template name the type without changing it; once the object is
        // complete, setting it is refused.
        return Attribute::number(certificateType, Rule::Ignored);
    case CKA_SUBJECT:
        return Attribute::bytes(subject, Rule::UntilComplete);
    case CKA_VALUE:
        return Attribute::bytes(value, Rule::UntilComplete);
    case CKA_ID:
        return Attribute::bytes(id, Rule::Always);
    case CKA_ISSUER:
        return Attribute::bytes(issuer, Rule::Always);
    case CKA_SERIAL_NUMBER:
        return Attribute::bytes(serialNumber, Rule::Always);
    default:
        return PKCS11Storage::attribute(type);
    }
}

void PKCS11Certificate::serialize(ObjectRecordWriter& out) const {
    writeArray32(out, subject);
    writeArray32(out, id);
    writeArray32(out, issuer);
    writeArray32(out, serialNumber);
    writeArray32(out, value);
    out.le64(certificateType);
    PKCS11Storage::serialize(out);
}

bool PKCS11Certificate::deserialize(ObjectRecordReader& in) {
    subject = readArray32(in);
    id = readArray32(in);
    issuer = readArray32(in);
    serialNumber = readArray32(in);
    value = readArray32(in);
    // Stored vendor-defined certificates are read back by the X.509 class: the record's type holds.
    certificateType = in.le64();
    return PKCS11Storage::deserialize(in);
}

}  // namespace nexa
