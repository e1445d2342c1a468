#pragma once
// Keys: the attributes every key has, and those of public, private and secret keys.
//
// Private and secret keys guard their secret values with CKA_SENSITIVE and CKA_EXTRACTABLE. Until
// the key is complete both are free and CKA_ALWAYS_SENSITIVE and CKA_NEVER_EXTRACTABLE follow
// them; afterwards CKA_SENSITIVE may only be turned on and CKA_EXTRACTABLE only turned off. A key
// read back from a record (a stored object, or a copy) keeps the flags of the key it came from
// under the same rule, complete or not: a copy never reveals what its source guards.

#include "PKCS11Object.h"

namespace nexa {

// One flag attribute of a key class: its type, the member holding it and the rule for setting
// it. A class lists its flags in the order its record keeps them.
template <class Key>
struct KeyFlag {
    CK_ATTRIBUTE_TYPE type;
    CK_BBOOL Key::*value;
    PKCS11Object::Attribute::Rule rule = PKCS11Object::Attribute::Rule::Always;
};

class PKCS11Key : public PKCS11Storage {
public:
    PKCS11Key(CK_OBJECT_CLASS objectClass, CK_KEY_TYPE keyType)
        : PKCS11Storage(objectClass), keyType(keyType) {}

    CK_KEY_TYPE getKeyType() const { return keyType; }
    // A key the token made itself (generated, unwrapped or derived): CKA_LOCAL becomes true.
    void markLocal() { local = CK_TRUE; }

    void serialize(ObjectRecordWriter& out) const override;
    bool deserialize(ObjectRecordReader& in) override;

protected:
    Attribute attribute(CK_ATTRIBUTE_TYPE type) const override;
    CK_RV applySpecial(const CK_ATTRIBUTE& triple) override;
    bool revealsSecrets() const override {
        return sensitive == CK_FALSE && extractable != CK_FALSE;
    }

    // Held here for the private and secret keys, which place them in their own records.
    CK_BBOOL sensitive = CK_FALSE;
    CK_BBOOL extractable = CK_TRUE;
    CK_BBOOL alwaysSensitive = CK_FALSE;
    CK_BBOOL neverExtractable = CK_FALSE;

private:
    // The guard flags may only be tightened.
    bool guardSettled() const { return isComplete() || fromRecord; }

    bool fromRecord = false;
    CK_ULONG keyType;
    SecretBytes id;
    unsigned char startDate[8] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    unsigned char endDate[8] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    CK_BBOOL derive = CK_FALSE;
    CK_BBOOL local = CK_FALSE;
};

class PKCS11PublicKey : public PKCS11Key {
public:
    explicit PKCS11PublicKey(CK_KEY_TYPE keyType) : PKCS11Key(CKO_PUBLIC_KEY, keyType) {}

    void serialize(ObjectRecordWriter& out) const override;
    bool deserialize(ObjectRecordReader& in) override;

protected:
    Attribute attribute(CK_ATTRIBUTE_TYPE type) const override;

private:
    static const KeyFlag<PKCS11PublicKey> flags[];

    SecretBytes subject;
    CK_BBOOL encrypt = CK_FALSE;
    CK_BBOOL verify = CK_FALSE;
    CK_BBOOL verifyRecover = CK_FALSE;
    CK_BBOOL wrap = CK_FALSE;
};

class PKCS11PrivateKey : public PKCS11Key {
public:
    explicit PKCS11PrivateKey(CK_KEY_TYPE keyType);

    void serialize(ObjectRecordWriter& out) const override;
    bool deserialize(ObjectRecordReader& in) override;

protected:
    Attribute attribute(CK_ATTRIBUTE_TYPE type) const override;

private:
    static const KeyFlag<PKCS11PrivateKey> flags[];

    SecretBytes subject;
    CK_BBOOL decrypt = CK_FALSE;
    CK_BBOOL sign = CK_FALSE;
    CK_BBOOL signRecover = CK_FALSE;
    CK_BBOOL unwrap = CK_FALSE;
    CK_BBOOL secondaryAuth = CK_FALSE;
    CK_ULONG authPinFlags = 0;
};

class PKCS11SecretKey : public PKCS11Key {
public:
    explicit PKCS11SecretKey(CK_KEY_TYPE keyType) : PKCS11Key(CKO_SECRET_KEY, keyType) {}

    void serialize(ObjectRecordWriter& out) const override;
    bool deserialize(ObjectRecordReader& in) override;

protected:
    Attribute attribute(CK_ATTRIBUTE_TYPE type) const override;

private:
    static const KeyFlag<PKCS11SecretKey> flags[];

    CK_BBOOL encrypt = CK_FALSE;
    CK_BBOOL decrypt = CK_FALSE;
    CK_BBOOL sign = CK_FALSE;
    CK_BBOOL verify = CK_FALSE;
    CK_BBOOL wrap = CK_FALSE;
    CK_BBOOL unwrap = CK_FALSE;
};

}  // namespace nexa
