#pragma once
// The root of the software token's object classes. An object holds the attributes of one PKCS#11
// object type as plain members and answers the three attribute services of PKCS#11: reading a
// template (C_GetAttributeValue), applying one (C_CreateObject, C_SetAttributeValue) and matching
// one (C_FindObjects); it also writes itself as a byte record and reads itself back from one.
//
// Each class level describes its own attributes through attribute(); the services are written
// once here over those descriptions. A value given in a template is read only as far as it
// reaches: a value shorter than its attribute's width is refused with CKR_ATTRIBUTE_VALUE_INVALID.

#include "ObjectRecord.h"
#include "SecretBytes.h"

#include <p11-kit/pkcs11.h>

#include <cstdint>

namespace nexa {

class PKCS11Object {
public:
    explicit PKCS11Object(CK_OBJECT_CLASS objectClass);
    virtual ~PKCS11Object();
    PKCS11Object(const PKCS11Object&) = delete;
    PKCS11Object& operator=(const PKCS11Object&) = delete;

    // Fills the template; every triple is handled. CKR_ATTRIBUTE_TYPE_INVALID before
    // CKR_ATTRIBUTE_SENSITIVE before CKR_BUFFER_TOO_SMALL before CKR_OK.
    CK_RV getAttribute(CK_ATTRIBUTE_PTR pTemplate, CK_ULONG count) const;
    // Applies the triples in order; the first refused one ends the call with its result, the ones
    // before it staying applied. Then the required attributes make the object complete, or the
    // result is CKR_TEMPLATE_INCOMPLETE.
    CK_RV setAttribute(const CK_ATTRIBUTE* pTemplate, CK_ULONG count);
    // True when every triple matches (an empty template matches).
    bool matchAttribute(const CK_ATTRIBUTE* pTemplate, CK_ULONG count) const;

    // The record: the leaf's part first, then each base's part.
    virtual void serialize(ObjectRecordWriter& out) const = 0;
    // Reads a record into this freshly made object without the checks of setAttribute; false for
    // a record that runs past its end or names another type.
    virtual bool deserialize(ObjectRecordReader& in) = 0;

    CK_OBJECT_CLASS getObjectClass() const { return objectClass; }
    bool isComplete() const { return complete; }
    // The CK_BBOOL attribute of that type is present and non-zero.
    bool isTrue(CK_ATTRIBUTE_TYPE type) const;
    // The first width bytes of a triple's value, or CKR_ATTRIBUTE_VALUE_INVALID when it is shorter.
    static CK_RV takeNumber(const CK_ATTRIBUTE& triple, CK_ULONG& out);

    // How an attribute is stored and when setAttribute takes it.
    struct Attribute {
        enum class Kind : uint8_t {
            Unknown,
            Flag,      // CK_BBOOL
            Number,    // CK_ULONG
            Number32,  // held in 32 bits, given out as a CK_ULONG
            Date,      // CK_DATE: a value overwrites it from its start
            Bytes,     // byte array, absent when empty
            Fixed,     // exactly `width` bytes
        };
        enum class Rule : uint8_t {
            Always,
            UntilComplete,  // CKR_ATTRIBUTE_READ_ONLY once complete
            Ignored,        // accepted and not stored while incomplete, read-only once complete
            Never,          // readable; setting it is CKR_ATTRIBUTE_TYPE_INVALID
            Skipped,        // not an attribute of the class, but a template may carry it
            Special,        // applied by applySpecial, read-only once complete
        };
        Kind kind = Kind::Unknown;
        Rule rule = Rule::Always;
        // Given out only while the key is not sensitive and is extractable.
        bool secret = false;
        void* storage = nullptr;
        size_t width = 0;

        static Attribute flag(const CK_BBOOL& v, Rule r = Rule::Always);
        static Attribute number(const CK_ULONG& v, Rule r);
        static Attribute number32(const uint32_t& v, Rule r);
        static Attribute date(const unsigned char (&v)[8]);
        static Attribute bytes(const SecretBytes& v, Rule r, bool secret = false);
        static Attribute fixed(const unsigned char* v, size_t width, Rule r, bool secret);
    };

protected:
    // The attribute of this type at this level or, failing that, at the base's.
    virtual Attribute attribute(CK_ATTRIBUTE_TYPE type) const;
    // For Rule::Special: stores the value of a triple that the object is not complete for.
    virtual CK_RV applySpecial(const CK_ATTRIBUTE& triple);
    // Whether secret attributes may be given out.
    virtual bool revealsSecrets() const { return true; }
    // Whether the attributes the leaf needs are present.
    virtual bool hasRequired() const { return true; }
    void markComplete() { complete = true; }

    // Record helpers for byte arrays with a 32-bit or 64-bit big-endian length.
    static void writeArray32(ObjectRecordWriter& out, const SecretBytes& value);
    static void writeArray64(ObjectRecordWriter& out, const SecretBytes& value);
    static SecretBytes readArray32(ObjectRecordReader& in);
    static SecretBytes readArray64(ObjectRecordReader& in);
    static CK_RV takeBytes(const CK_ATTRIBUTE& triple, SecretBytes& out);

private:
    CK_RV applyOne(const CK_ATTRIBUTE& triple);

    CK_OBJECT_CLASS objectClass;
    bool complete = false;
};

// Objects that can live on a token: token, private, modifiable and label.
class PKCS11Storage : public PKCS11Object {
public:
    explicit PKCS11Storage(CK_OBJECT_CLASS objectClass) : PKCS11Object(objectClass) {}

    bool isToken() const { return token != CK_FALSE; }
    bool isPrivate() const { return isPrivateObject != CK_FALSE; }
    bool isModifiable() const { return modifiable != CK_FALSE; }
    // Fixes an object read back from a record (a stored object, or a copy): the storage flags
    // become those the token keeps for it, and it counts as complete, so that what was fixed in
    // the object it was written from stays fixed.
    void settle(bool onToken, bool privateObject, bool canModify);

    void serialize(ObjectRecordWriter& out) const override;
    bool deserialize(ObjectRecordReader& in) override;

protected:
    Attribute attribute(CK_ATTRIBUTE_TYPE type) const override;

private:
    CK_BBOOL token = CK_FALSE;
    CK_BBOOL isPrivateObject = CK_FALSE;
    CK_BBOOL modifiable = CK_TRUE;
    SecretBytes label;
};

// The object's record in a buffer of its own size.
SecretBytes serializeRecord(const PKCS11Object& object);

// A new empty object of the leaf class for an object class and key or certificate type; null for
// any other combination (RC2 keys included: the token makes them itself, by key generation or from
// a stored record).
PKCS11Object* newObjectOfClass(CK_OBJECT_CLASS objectClass, CK_ULONG type);

}  // namespace nexa
