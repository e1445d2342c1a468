/*
 * Implements two storage schemes for secret keys: an inline array whose width is set by the key
 * type, and a byte string with a length field beside it. For the second, new contents pass through
 * store, which keeps value and valueLength equal, whether they come from setValue, a template or a
 * record. Each record starts with the key bytes of this level and ends with the base's part, so
 * reading must follow the same order.
 */
#include "PKCS11SecretKeys.h"

#include <cstring>

namespace nexa {

using Rule = PKCS11Object::Attribute::Rule;

template <CK_KEY_TYPE Type, size_t Width>
CK_RV PKCS11DESFamilySecretKey<Type, Width>::setValue(const unsigned char* bytes) {
    if (isComplete())
        return CKR_ATTRIBUTE_READ_ONLY;
    // Reads exactly Width bytes, so the caller must supply at least that many; no length is passed
    // to check.
    std::memcpy(value, bytes, Width);
    return CKR_OK;
}

template <CK_KEY_TYPE Type, size_t Width>
typename PKCS11DESFamilySecretKey<Type, Width>::Attribute
PKCS11DESFamilySecretKey<Type, Width>::attribute(CK_ATTRIBUTE_TYPE type) const {
    switch (type) {
    case CKA_VALUE:
        return Attribute::fixed(value, Width, Rule::UntilComplete, true);
    case CKA_VALUE_LEN: {
        // The width follows from the key type, so a length in a template is tolerated but has no
        // storage behind it.
        Attribute skipped;
        skipped.kind = Attribute::Kind::Number;
        skipped.rule = Rule::Skipped;
        return skipped;
    }
    default:
        return PKCS11SecretKey::attribute(type);
    }
}

template <CK_KEY_TYPE Type, size_t Width>
void PKCS11DESFamilySecretKey<Type, Width>::serialize(ObjectRecordWriter& out) const {
    // No length precedes the bytes; the reader relies on the same Width.
    out.raw(value, Width);
    PKCS11SecretKey::serialize(out);
}

template <CK_KEY_TYPE Type, size_t Width>
bool PKCS11DESFamilySecretKey<Type, Width>::deserialize(ObjectRecordReader& in) {
    in.raw(value, Width);
    return PKCS11SecretKey::deserialize(in);
}

template <CK_KEY_TYPE Type, bool WideLength>
void PKCS11ValueSecretKey<Type, WideLength>::store(SecretBytes bytes) {
    // The length is taken after the move, from the member that now owns the bytes.
    value = std::move(bytes);
    valueLength = static_cast<Length>(value.size());
}

template <CK_KEY_TYPE Type, bool WideLength>
CK_RV PKCS11ValueSecretKey<Type, WideLength>::setValue(const unsigned char* bytes, size_t length) {
    if (isComplete())
        return CKR_ATTRIBUTE_READ_ONLY;
    store(SecretBytes(bytes, bytes + length));
    return CKR_OK;
}

template <CK_KEY_TYPE Type, bool WideLength>
typename PKCS11ValueSecretKey<Type, WideLength>::Attribute
PKCS11ValueSecretKey<Type, WideLength>::attribute(CK_ATTRIBUTE_TYPE type) const {
    switch (type) {
    case CKA_VALUE:
        return Attribute::bytes(value, Rule::Special, true);
    case CKA_VALUE_LEN: {
        Attribute a;
        // Each factory takes a reference to its own integer type, so the branch must agree with
        // Length. A mismatch would bind a converted temporary instead of the field.
        if constexpr (WideLength)
            a = Attribute::number(valueLength, Rule::Special);
        else
            a = Attribute::number32(valueLength, Rule::Special);
        return a;
    }
    default:
        return PKCS11SecretKey::attribute(type);
    }
}

template <CK_KEY_TYPE Type, bool WideLength>
CK_RV PKCS11ValueSecretKey<Type, WideLength>::applySpecial(const CK_ATTRIBUTE& t) {
    if (t.type != CKA_VALUE && t.type != CKA_VALUE_LEN)
        return PKCS11SecretKey::applySpecial(t);
    if (isComplete())
        return CKR_ATTRIBUTE_READ_ONLY;
    if (t.type == CKA_VALUE) {
        SecretBytes bytes;
        CK_RV rv = takeBytes(t, bytes);
        if (rv == CKR_OK)
            store(std::move(bytes));
        return rv;
    }
    // A length may shorten the value; one beyond the bytes held is refused.
    CK_ULONG n = 0;
    // With 16 bytes held, a length of 10 keeps the first 10 and 17 is refused. Order in the
    // template matters: before any value is stored, only 0 passes. A length of 0 empties the
    // value, and hasRequired then fails.
    if (takeNumber(t, n) != CKR_OK || n > value.size())
        return CKR_ATTRIBUTE_VALUE_INVALID;
    store(SecretBytes(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(n)));
    return CKR_OK;
}

template <CK_KEY_TYPE Type, bool WideLength>
void PKCS11ValueSecretKey<Type, WideLength>::serialize(ObjectRecordWriter& out) const {
    // This length is little-endian, unlike that of the writeArray helpers, and its width is part
    // of the record format.
    if constexpr (WideLength)
        out.le64(value.size());
    else
        out.le32(static_cast<uint32_t>(value.size()));
    out.raw(value.data(), value.size());
    PKCS11SecretKey::serialize(out);
}

template <CK_KEY_TYPE Type, bool WideLength>
bool PKCS11ValueSecretKey<Type, WideLength>::deserialize(ObjectRecordReader& in) {
    uint64_t n = 0;
    if constexpr (WideLength)
        n = in.le64();
    else
        n = in.le32();
    store(in.bytes(n));
    return PKCS11SecretKey::deserialize(in);
}

// The member bodies live here and the header declares these instantiations extern, so a new key
// type needs a line in both places.
template class PKCS11DESFamilySecretKey<CKK_DES, 8>;
template class PKCS11DESFamilySecretKey<CKK_DES2, 16>;
template class PKCS11DESFamilySecretKey<CKK_DES3, 24>;
template class PKCS11ValueSecretKey<CKK_GENERIC_SECRET, false>;
template class PKCS11ValueSecretKey<CKK_RC2, true>;

}  // namespace nexa
