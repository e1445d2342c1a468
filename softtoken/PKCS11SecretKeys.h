#pragma once
// The secret keys of the token. DES, DES2 and DES3 keys hold a value of exactly 8, 16 or 24
// bytes. Generic secret and RC2 keys hold a value of any length whose CKA_VALUE_LEN may shorten
// it but never reach past it; the records keep that length in 32 bits (generic) or 64 (RC2).

#include "PKCS11Key.h"

#include <type_traits>

namespace nexa {

template <CK_KEY_TYPE Type, size_t Width>
class PKCS11DESFamilySecretKey : public PKCS11SecretKey {
public:
    PKCS11DESFamilySecretKey() : PKCS11SecretKey(Type) {}

    SecretBytes getValue() const { return SecretBytes(value, value + Width); }
    size_t getValueLength() const { return Width; }
    // CKR_ATTRIBUTE_READ_ONLY once complete; the key stays incomplete.
    CK_RV setValue(const unsigned char* bytes);

    void serialize(ObjectRecordWriter& out) const override;
    bool deserialize(ObjectRecordReader& in) override;

protected:
    Attribute attribute(CK_ATTRIBUTE_TYPE type) const override;

private:
    unsigned char value[Width] = {};
};

class PKCS11DESSecretKey final : public PKCS11DESFamilySecretKey<CKK_DES, 8> {};
class PKCS11DES2SecretKey final : public PKCS11DESFamilySecretKey<CKK_DES2, 16> {};
class PKCS11DES3SecretKey final : public PKCS11DESFamilySecretKey<CKK_DES3, 24> {};

template <CK_KEY_TYPE Type, bool WideLength>
class PKCS11ValueSecretKey : public PKCS11SecretKey {
public:
    PKCS11ValueSecretKey() : PKCS11SecretKey(Type) {}

    SecretBytes getValue() const { return value; }
    size_t getValueLength() const { return value.size(); }
    // CKR_ATTRIBUTE_READ_ONLY once complete; the key stays incomplete.
    CK_RV setValue(const unsigned char* bytes, size_t length);

    void serialize(ObjectRecordWriter& out) const override;
    bool deserialize(ObjectRecordReader& in) override;

protected:
    Attribute attribute(CK_ATTRIBUTE_TYPE type) const override;
    CK_RV applySpecial(const CK_ATTRIBUTE& triple) override;
    bool hasRequired() const override { return !value.empty(); }

private:
    using Length = std::conditional_t<WideLength, CK_ULONG, uint32_t>;

    void store(SecretBytes bytes);

    SecretBytes value;
    // Always value.size(): CKA_VALUE_LEN as the attribute services read it.
    Length valueLength = 0;
};

class PKCS11GenericSecretKey final : public PKCS11ValueSecretKey<CKK_GENERIC_SECRET, false> {};
class PKCS11RC2SecretKey final : public PKCS11ValueSecretKey<CKK_RC2, true> {};

extern template class PKCS11DESFamilySecretKey<CKK_DES, 8>;
extern template class PKCS11DESFamilySecretKey<CKK_DES2, 16>;
extern template class PKCS11DESFamilySecretKey<CKK_DES3, 24>;
extern template class PKCS11ValueSecretKey<CKK_GENERIC_SECRET, false>;
extern template class PKCS11ValueSecretKey<CKK_RC2, true>;

}  // namespace nexa
