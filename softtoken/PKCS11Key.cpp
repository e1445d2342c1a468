#include "PKCS11Key.h"

namespace nexa {

using Rule = PKCS11Object::Attribute::Rule;

PKCS11Key::Attribute PKCS11Key::attribute(CK_ATTRIBUTE_TYPE type) const {
    switch (type) {
    case CKA_KEY_TYPE:
        return Attribute::number(keyType, Rule::Ignored);
    case CKA_ID:
        return Attribute::bytes(id, Rule::Always);
    case CKA_START_DATE:
        return Attribute::date(startDate);
    case CKA_END_DATE:
        return Attribute::date(endDate);
    case CKA_DERIVE:
        return Attribute::flag(derive);
    case CKA_LOCAL:
        return Attribute::flag(local);
    default:
        return PKCS11Storage::attribute(type);
    }
}

CK_RV PKCS11Key::applySpecial(const CK_ATTRIBUTE& t) {
    if (t.type != CKA_SENSITIVE && t.type != CKA_EXTRACTABLE)
        return PKCS11Storage::applySpecial(t);
    if (t.pValue == nullptr || t.ulValueLen < 1)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    CK_BBOOL v = *static_cast<const CK_BBOOL*>(t.pValue);
    if (t.type == CKA_SENSITIVE) {
        if (guardSettled() && sensitive != CK_FALSE)
            return CKR_ATTRIBUTE_READ_ONLY;
        sensitive = v;
        if (!guardSettled())
            alwaysSensitive = v != CK_FALSE ? CK_TRUE : CK_FALSE;
    } else {
        if (guardSettled() && extractable == CK_FALSE)
            return CKR_ATTRIBUTE_READ_ONLY;
        extractable = v;
        if (!guardSettled())
            neverExtractable = v != CK_FALSE ? CK_FALSE : CK_TRUE;
    }
    return CKR_OK;
}

void PKCS11Key::serialize(ObjectRecordWriter& out) const {
    out.le64(keyType);
    writeArray32(out, id);
    out.raw(startDate, 8);
    out.raw(endDate, 8);
    out.flag(derive);
    out.flag(local);
    PKCS11Storage::serialize(out);
}

bool PKCS11Key::deserialize(ObjectRecordReader& in) {
    if (in.le64() != keyType)
        return false;
    id = readArray32(in);
    in.raw(startDate, 8);
    in.raw(endDate, 8);
    derive = in.flag();
    local = in.flag();
    fromRecord = true;
    return PKCS11Storage::deserialize(in);
}

PKCS11PublicKey::Attribute PKCS11PublicKey::attribute(CK_ATTRIBUTE_TYPE type) const {
    switch (type) {
    case CKA_SUBJECT:
        return Attribute::bytes(subject, Rule::Always);
    case CKA_ENCRYPT:
        return Attribute::flag(encrypt);
    case CKA_VERIFY:
        return Attribute::flag(verify);
    case CKA_VERIFY_RECOVER:
        return Attribute::flag(verifyRecover);
    case CKA_WRAP:
        return Attribute::flag(wrap);
    default:
        return PKCS11Key::attribute(type);
    }
}

void PKCS11PublicKey::serialize(ObjectRecordWriter& out) const {
    writeArray32(out, subject);
    for (CK_BBOOL f : {encrypt, verify, verifyRecover, wrap})
        out.flag(f);
    PKCS11Key::serialize(out);
}

bool PKCS11PublicKey::deserialize(ObjectRecordReader& in) {
    subject = readArray32(in);
    for (CK_BBOOL* f : {&encrypt, &verify, &verifyRecover, &wrap})
        *f = in.flag();
    return PKCS11Key::deserialize(in);
}

PKCS11PrivateKey::PKCS11PrivateKey(CK_KEY_TYPE keyType) : PKCS11Key(CKO_PRIVATE_KEY, keyType) {
    sensitive = CK_TRUE;
    extractable = CK_FALSE;
    alwaysSensitive = CK_TRUE;
    neverExtractable = CK_TRUE;
}

PKCS11PrivateKey::Attribute PKCS11PrivateKey::attribute(CK_ATTRIBUTE_TYPE type) const {
    switch (type) {
    case CKA_SUBJECT:
        return Attribute::bytes(subject, Rule::Always);
    case CKA_SENSITIVE:
        return Attribute::flag(sensitive, Rule::Special);
    case CKA_DECRYPT:
        return Attribute::flag(decrypt);
    case CKA_SIGN:
        return Attribute::flag(sign);
    case CKA_SIGN_RECOVER:
        return Attribute::flag(signRecover);
    case CKA_UNWRAP:
        return Attribute::flag(unwrap);
    case CKA_EXTRACTABLE:
        return Attribute::flag(extractable, Rule::Special);
    case CKA_ALWAYS_SENSITIVE:
        return Attribute::flag(alwaysSensitive, Rule::Never);
    case CKA_NEVER_EXTRACTABLE:
        return Attribute::flag(neverExtractable, Rule::Never);
    case CKA_SECONDARY_AUTH:
        return Attribute::flag(secondaryAuth);
    case CKA_AUTH_PIN_FLAGS:
        return Attribute::number(authPinFlags, Rule::Never);
    default:
        return PKCS11Key::attribute(type);
    }
}

void PKCS11PrivateKey::serialize(ObjectRecordWriter& out) const {
    writeArray32(out, subject);
    for (CK_BBOOL f : {sensitive, decrypt, sign, signRecover, unwrap, extractable, alwaysSensitive,
                       neverExtractable, secondaryAuth})
        out.flag(f);
    out.be64(authPinFlags);
    PKCS11Key::serialize(out);
}

bool PKCS11PrivateKey::deserialize(ObjectRecordReader& in) {
    subject = readArray32(in);
    for (CK_BBOOL* f : {&sensitive, &decrypt, &sign, &signRecover, &unwrap, &extractable,
                        &alwaysSensitive, &neverExtractable, &secondaryAuth})
        *f = in.flag();
    authPinFlags = in.be64();
    return PKCS11Key::deserialize(in);
}

PKCS11SecretKey::Attribute PKCS11SecretKey::attribute(CK_ATTRIBUTE_TYPE type) const {
    switch (type) {
    case CKA_SENSITIVE:
        return Attribute::flag(sensitive, Rule::Special);
    case CKA_ENCRYPT:
        return Attribute::flag(encrypt);
    case CKA_DECRYPT:
        return Attribute::flag(decrypt);
    case CKA_SIGN:
        return Attribute::flag(sign);
    case CKA_VERIFY:
        return Attribute::flag(verify);
    case CKA_WRAP:
        return Attribute::flag(wrap);
    case CKA_UNWRAP:
        return Attribute::flag(unwrap);
    case CKA_EXTRACTABLE:
        return Attribute::flag(extractable, Rule::Special);
    case CKA_ALWAYS_SENSITIVE:
        return Attribute::flag(alwaysSensitive, Rule::Never);
    case CKA_NEVER_EXTRACTABLE:
        return Attribute::flag(neverExtractable, Rule::Never);
    default:
        return PKCS11Key::attribute(type);
    }
}

void PKCS11SecretKey::serialize(ObjectRecordWriter& out) const {
    for (CK_BBOOL f : {sensitive, encrypt, decrypt, sign, verify, wrap, unwrap, extractable,
                       alwaysSensitive, neverExtractable})
        out.flag(f);
    PKCS11Key::serialize(out);
}

bool PKCS11SecretKey::deserialize(ObjectRecordReader& in) {
    for (CK_BBOOL* f : {&sensitive, &encrypt, &decrypt, &sign, &verify, &wrap, &unwrap,
                        &extractable, &alwaysSensitive, &neverExtractable})
        *f = in.flag();
    return PKCS11Key::deserialize(in);
}

}  // namespace nexa
