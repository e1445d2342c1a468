/*
 * Implements the attributes and records of keys in two layers: PKCS11Key holds what keys share,
 * and the public, private and secret classes add a table of flags each. One table serves attribute
 * lookup, setting rules and record order, so a flag is described in one place. Lookups and records
 * both run from the subclass to PKCS11Key and on to PKCS11Storage. The guard flags are the
 * exception: they change through applySpecial(), which depends on whether the key is complete or
 * came from a record.
 */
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

// Reached from applyOne() for attributes whose rule is Special. The guard flags live in PKCS11Key,
// so one body serves private and secret keys.
CK_RV PKCS11Key::applySpecial(const CK_ATTRIBUTE& t) {
    if (t.type != CKA_SENSITIVE && t.type != CKA_EXTRACTABLE)
        return PKCS11Storage::applySpecial(t);
    if (t.pValue == nullptr || t.ulValueLen < 1)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    CK_BBOOL v = *static_cast<const CK_BBOOL*>(t.pValue);
    if (t.type == CKA_SENSITIVE) {
        // Once settled, a sensitive key refuses any CKA_SENSITIVE entry, even one that sets it to
        // true again. A key that is not sensitive can still take the value.
        if (guardSettled() && sensitive != CK_FALSE)
            return CKR_ATTRIBUTE_READ_ONLY;
        sensitive = v;
        // Frozen once the guard is settled: a key made sensitive later keeps alwaysSensitive
        // false, because it was readable before. While free, a stored value of 5 gives CK_TRUE
        // here.
        if (!guardSettled())
            alwaysSensitive = v != CK_FALSE ? CK_TRUE : CK_FALSE;
    } else {
        if (guardSettled() && extractable == CK_FALSE)
            return CKR_ATTRIBUTE_READ_ONLY;
        extractable = v;
        // The inverse of the value: extractable CK_FALSE gives neverExtractable CK_TRUE. Turning
        // extraction off after settling does not change it.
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
    // The key type is fixed by the constructor, so a record of another type is refused. By then
    // the subclass has already overwritten its own fields, so a key that fails here must not be
    // used.
    if (in.le64() != keyType)
        return false;
    id = readArray32(in);
    in.raw(startDate, 8);
    in.raw(endDate, 8);
    derive = in.flag();
    local = in.flag();
    // Settles the guard although the key may not be complete yet, so a template applied to a copy
    // can tighten the flags but not loosen them.
    fromRecord = true;
    return PKCS11Storage::deserialize(in);
}

namespace {

// N is deduced from the array, which the class declares without a size, so each table must be
// defined above the methods that pass it here. A null result sends the caller on to the base
// class.
template <class Key, size_t N>
const KeyFlag<Key>* findFlag(const KeyFlag<Key> (&flags)[N], CK_ATTRIBUTE_TYPE type) {
    for (const KeyFlag<Key>& flag : flags)
        if (flag.type == type)
            return &flag;
    return nullptr;
}

// One byte per row, in table order. Adding, removing or moving a row shifts the bytes after it,
// and records already stored no longer read correctly.
template <class Key, size_t N>
void writeFlags(ObjectRecordWriter& out, const Key& key, const KeyFlag<Key> (&flags)[N]) {
    for (const KeyFlag<Key>& flag : flags)
        out.flag(key.*flag.value);
}

// Writes the members directly, not through applyOne(), so flags with the rules Never and Special
// are restored too.
template <class Key, size_t N>
void readFlags(ObjectRecordReader& in, Key& key, const KeyFlag<Key> (&flags)[N]) {
    for (const KeyFlag<Key>& flag : flags)
        key.*flag.value = in.flag();
}

}  // namespace

// Rows without a rule take the default, Always.
const KeyFlag<PKCS11PublicKey> PKCS11PublicKey::flags[] = {
    {CKA_ENCRYPT, &PKCS11PublicKey::encrypt},
    {CKA_VERIFY, &PKCS11PublicKey::verify},
    {CKA_VERIFY_RECOVER, &PKCS11PublicKey::verifyRecover},
    {CKA_WRAP, &PKCS11PublicKey::wrap},
};

PKCS11PublicKey::Attribute PKCS11PublicKey::attribute(CK_ATTRIBUTE_TYPE type) const {
    if (type == CKA_SUBJECT)
        return Attribute::bytes(subject, Rule::Always);
    if (const auto* flag = findFlag(flags, type))
        return Attribute::flag(this->*flag->value, flag->rule);
    return PKCS11Key::attribute(type);
}

void PKCS11PublicKey::serialize(ObjectRecordWriter& out) const {
    writeArray32(out, subject);
    writeFlags(out, *this, flags);
    PKCS11Key::serialize(out);
}

bool PKCS11PublicKey::deserialize(ObjectRecordReader& in) {
    subject = readArray32(in);
    readFlags(in, *this, flags);
    return PKCS11Key::deserialize(in);
}

// A private key starts fully guarded, so revealsSecrets() is false unless the creation template
// loosens both flags. The two history flags start in agreement with that.
PKCS11PrivateKey::PKCS11PrivateKey(CK_KEY_TYPE keyType) : PKCS11Key(CKO_PRIVATE_KEY, keyType) {
    sensitive = CK_TRUE;
    extractable = CK_FALSE;
    alwaysSensitive = CK_TRUE;
    neverExtractable = CK_TRUE;
}

// Special sends a change to applySpecial(); Never makes applyOne() refuse it, yet both kinds can
// be read and are kept in the record.
const KeyFlag<PKCS11PrivateKey> PKCS11PrivateKey::flags[] = {
    {CKA_SENSITIVE, &PKCS11PrivateKey::sensitive, Rule::Special},
    {CKA_DECRYPT, &PKCS11PrivateKey::decrypt},
    {CKA_SIGN, &PKCS11PrivateKey::sign},
    {CKA_SIGN_RECOVER, &PKCS11PrivateKey::signRecover},
    {CKA_UNWRAP, &PKCS11PrivateKey::unwrap},
    {CKA_EXTRACTABLE, &PKCS11PrivateKey::extractable, Rule::Special},
    {CKA_ALWAYS_SENSITIVE, &PKCS11PrivateKey::alwaysSensitive, Rule::Never},
    {CKA_NEVER_EXTRACTABLE, &PKCS11PrivateKey::neverExtractable, Rule::Never},
    {CKA_SECONDARY_AUTH, &PKCS11PrivateKey::secondaryAuth},
};

PKCS11PrivateKey::Attribute PKCS11PrivateKey::attribute(CK_ATTRIBUTE_TYPE type) const {
    if (type == CKA_SUBJECT)
        return Attribute::bytes(subject, Rule::Always);
    if (type == CKA_AUTH_PIN_FLAGS)
        return Attribute::number(authPinFlags, Rule::Never);
    if (const auto* flag = findFlag(flags, type))
        return Attribute::flag(this->*flag->value, flag->rule);
    return PKCS11Key::attribute(type);
}

void PKCS11PrivateKey::serialize(ObjectRecordWriter& out) const {
    writeArray32(out, subject);
    writeFlags(out, *this, flags);
    // Eight bytes big-endian, unlike the little-endian key type that PKCS11Key writes next.
    out.be64(authPinFlags);
    PKCS11Key::serialize(out);
}

bool PKCS11PrivateKey::deserialize(ObjectRecordReader& in) {
    subject = readArray32(in);
    readFlags(in, *this, flags);
    authPinFlags = in.be64();
    return PKCS11Key::deserialize(in);
}

// These keys keep the defaults of PKCS11Key, not sensitive and extractable, so unlike private keys
// they reveal their secrets until a template tightens the flags.
const KeyFlag<PKCS11SecretKey> PKCS11SecretKey::flags[] = {
    {CKA_SENSITIVE, &PKCS11SecretKey::sensitive, Rule::Special},
    {CKA_ENCRYPT, &PKCS11SecretKey::encrypt},
    {CKA_DECRYPT, &PKCS11SecretKey::decrypt},
    {CKA_SIGN, &PKCS11SecretKey::sign},
    {CKA_VERIFY, &PKCS11SecretKey::verify},
    {CKA_WRAP, &PKCS11SecretKey::wrap},
    {CKA_UNWRAP, &PKCS11SecretKey::unwrap},
    {CKA_EXTRACTABLE, &PKCS11SecretKey::extractable, Rule::Special},
    {CKA_ALWAYS_SENSITIVE, &PKCS11SecretKey::alwaysSensitive, Rule::Never},
    {CKA_NEVER_EXTRACTABLE, &PKCS11SecretKey::neverExtractable, Rule::Never},
};

PKCS11SecretKey::Attribute PKCS11SecretKey::attribute(CK_ATTRIBUTE_TYPE type) const {
    if (const auto* flag = findFlag(flags, type))
        return Attribute::flag(this->*flag->value, flag->rule);
    return PKCS11Key::attribute(type);
}

void PKCS11SecretKey::serialize(ObjectRecordWriter& out) const {
    writeFlags(out, *this, flags);
    PKCS11Key::serialize(out);
}

// The flags come first, then the common key part, which checks the key type.
bool PKCS11SecretKey::deserialize(ObjectRecordReader& in) {
    readFlags(in, *this, flags);
    return PKCS11Key::deserialize(in);
}

}  // namespace nexa
