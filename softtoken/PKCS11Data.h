#pragma once
// A data object (CKO_DATA): application, object identifier and value, all changeable.

#include "PKCS11Object.h"

namespace nexa {

class PKCS11Data final : public PKCS11Storage {
public:
    PKCS11Data() : PKCS11Storage(CKO_DATA) {}

    void serialize(ObjectRecordWriter& out) const override;
    bool deserialize(ObjectRecordReader& in) override;

protected:
    Attribute attribute(CK_ATTRIBUTE_TYPE type) const override;

private:
    SecretBytes application;
    SecretBytes objectId;
    SecretBytes value;
};

}  // namespace nexa
