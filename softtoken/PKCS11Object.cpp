/*
 * Runs PKCS#11 templates against objects through one description per attribute. A virtual
 * attribute() call returns an Attribute with the kind, the setting rule, a secrecy mark and a
 * pointer into the object; getAttribute(), applyOne() and matchAttribute() then work from that
 * alone, so a subclass only describes its members. Setting obeys the rule and the complete state,
 * which setAttribute() reaches once the required values are present. The rest handles records:
 * length-prefixed arrays, the storage part that ends the records built here, and the factory that
 * picks a class for a record or template to fill.
 */
#include "PKCS11Object.h"

#include "PKCS11Certificate.h"
#include "PKCS11Data.h"
#include "PKCS11RSAPrivateKey.h"
#include "PKCS11RSAPublicKey.h"
#include "PKCS11SecretKeys.h"

#include <cstring>
#include <limits>

namespace nexa {

namespace {

using Kind = PKCS11Object::Attribute::Kind;

// The bytes an attribute is given out as, with their length.
struct Value {
    const unsigned char* bytes = nullptr;
    size_t length = 0;
    // Numbers are given out as a CK_ULONG in host order.
    bool isNumber = false;
    CK_ULONG number = 0;

    // Numbers are held inside the Value itself, so the pointer is worked out on each call and
    // stays right after the Value is copied or returned. It is valid only while the Value lives.
    const unsigned char* data() const {
        return isNumber ? reinterpret_cast<const unsigned char*>(&number) : bytes;
    }
};

}  // namespace

// The const is cast away because one description serves both reading and setting. Only applyOne(),
// which is not const, writes through storage, and the Attribute must not outlive the object it
// points into.
PKCS11Object::Attribute PKCS11Object::Attribute::flag(const CK_BBOOL& v, Rule r) {
    return {Kind::Flag, r, false, const_cast<CK_BBOOL*>(&v), 1};
}

PKCS11Object::Attribute PKCS11Object::Attribute::number(const CK_ULONG& v, Rule r) {
    return {Kind::Number, r, false, const_cast<CK_ULONG*>(&v), sizeof(CK_ULONG)};
}

// The member has 32 bits, but callers see a CK_ULONG, so the width is that of the value given out
// and not of the storage.
PKCS11Object::Attribute PKCS11Object::Attribute::number32(const uint32_t& v, Rule r) {
    return {Kind::Number32, r, false, const_cast<uint32_t*>(&v), sizeof(CK_ULONG)};
}

PKCS11Object::Attribute PKCS11Object::Attribute::date(const unsigned char (&v)[8]) {
    return {Kind::Date, Rule::Always, false, const_cast<unsigned char*>(v), 8};
}

// The width stays 0 because the array carries its own length, which valueOf() reads when needed.
PKCS11Object::Attribute PKCS11Object::Attribute::bytes(const SecretBytes& v, Rule r, bool secret) {
    return {Kind::Bytes, r, secret, const_cast<SecretBytes*>(&v), 0};
}

PKCS11Object::Attribute PKCS11Object::Attribute::fixed(const unsigned char* v, size_t width, Rule r,
                                                       bool secret) {
    return {Kind::Fixed, r, secret, const_cast<unsigned char*>(v), width};
}

PKCS11Object::PKCS11Object(CK_OBJECT_CLASS objectClass) : objectClass(objectClass) {}

PKCS11Object::~PKCS11Object() = default;

// End of the lookup chain: a type that no subclass claimed comes back as a default Attribute,
// which the callers test for as Unknown.
PKCS11Object::Attribute PKCS11Object::attribute(CK_ATTRIBUTE_TYPE type) const {
    if (type == CKA_CLASS)
        return Attribute::number(objectClass, Attribute::Rule::Ignored);
    return {};
}

// A class that gives an attribute the rule Special must override this, or setting it fails.
CK_RV PKCS11Object::applySpecial(const CK_ATTRIBUTE&) {
    return CKR_ATTRIBUTE_TYPE_INVALID;
}

namespace {

// Flags, dates, fixed fields and arrays are pointed to in place, while numbers are copied and
// widened to CK_ULONG.
Value valueOf(const PKCS11Object::Attribute& a) {
    Value v;
    switch (a.kind) {
    case Kind::Flag:
        v.bytes = static_cast<const unsigned char*>(a.storage);
        v.length = 1;
        break;
    case Kind::Number:
        v.number = *static_cast<const CK_ULONG*>(a.storage);
        v.length = sizeof(CK_ULONG);
        break;
    case Kind::Number32:
        v.number = *static_cast<const uint32_t*>(a.storage);
        v.length = sizeof(CK_ULONG);
        break;
    case Kind::Date:
    case Kind::Fixed:
        v.bytes = static_cast<const unsigned char*>(a.storage);
        v.length = a.width;
        break;
    case Kind::Bytes: {
        const auto& array = *static_cast<const SecretBytes*>(a.storage);
        v.bytes = array.data();
        v.length = array.size();
        break;
    }
    case Kind::Unknown:
        break;
    }
    v.isNumber = a.kind == Kind::Number || a.kind == Kind::Number32;
    return v;
}

}  // namespace

// Answers each entry on its own and goes on after a failure, so one bad entry does not hide the
// lengths or values of the others. The return code is chosen after the loop.
CK_RV PKCS11Object::getAttribute(CK_ATTRIBUTE_PTR pTemplate, CK_ULONG count) const {
    bool invalid = false, sensitive = false, tooSmall = false;
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_ATTRIBUTE& t = pTemplate[i];
        Attribute a = attribute(t.type);
        if (a.kind == Kind::Unknown || a.rule == Attribute::Rule::Skipped) {
            t.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            invalid = true;
            continue;
        }
        // Tested before the length query below, so a guarded value does not give away its length
        // either.
        if (a.secret && !revealsSecrets()) {
            t.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            sensitive = true;
            continue;
        }
        Value v = valueOf(a);
        // A null pointer asks for the length only. The caller can then allocate that much and call
        // again.
        if (t.pValue == nullptr) {
            t.ulValueLen = v.length;
            continue;
        }
        if (t.ulValueLen < v.length) {
            t.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            tooSmall = true;
            continue;
        }
        if (v.length != 0)
            std::memcpy(t.pValue, v.data(), v.length);
        t.ulValueLen = v.length;
    }
    // When several kinds of failure occur, an invalid type wins over a sensitive value, and that
    // over a short buffer. The entries at fault are those whose length is
    // CK_UNAVAILABLE_INFORMATION.
    if (invalid)
        return CKR_ATTRIBUTE_TYPE_INVALID;
    if (sensitive)
        return CKR_ATTRIBUTE_SENSITIVE;
    return tooSmall ? CKR_BUFFER_TOO_SMALL : CKR_OK;
}

// A longer value is accepted and its extra bytes are ignored. It is copied with memcpy because
// pValue may not be aligned for a CK_ULONG.
CK_RV PKCS11Object::takeNumber(const CK_ATTRIBUTE& triple, CK_ULONG& out) {
    if (triple.pValue == nullptr || triple.ulValueLen < sizeof(CK_ULONG))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    std::memcpy(&out, triple.pValue, sizeof(CK_ULONG));
    return CKR_OK;
}

// A null pointer with length 0 is valid and empties the array. On failure out keeps its old value.
CK_RV PKCS11Object::takeBytes(const CK_ATTRIBUTE& triple, SecretBytes& out) {
    // Records keep array lengths in 32 bits.
    if ((triple.pValue == nullptr && triple.ulValueLen != 0) ||
        triple.ulValueLen > std::numeric_limits<uint32_t>::max())
        return CKR_ATTRIBUTE_VALUE_INVALID;
    const auto* p = static_cast<const unsigned char*>(triple.pValue);
    out = SecretBytes(p, p + triple.ulValueLen);
    return CKR_OK;
}

// Applies one template entry in two steps: the rule decides whether the change is allowed, then
// the kind decides how the value is checked and stored.
CK_RV PKCS11Object::applyOne(const CK_ATTRIBUTE& t) {
    using Rule = Attribute::Rule;
    Attribute a = attribute(t.type);
    if (a.kind == Kind::Unknown || a.rule == Rule::Never)
        return CKR_ATTRIBUTE_TYPE_INVALID;
    switch (a.rule) {
    // Accepted without effect; getAttribute() reports the same attribute as invalid.
    case Rule::Skipped:
        return CKR_OK;
    case Rule::Ignored:
        // While the object is being created the entry is accepted without comparing its value, and
        // the object keeps its own. The caller must already have picked the right class.
        return complete ? CKR_ATTRIBUTE_READ_ONLY : CKR_OK;
    case Rule::Special:
        return applySpecial(t);
    case Rule::UntilComplete:
        if (complete)
            return CKR_ATTRIBUTE_READ_ONLY;
        break;
    default:
        break;
    }
    switch (a.kind) {
    case Kind::Flag:
        if (t.pValue == nullptr || t.ulValueLen < 1)
            return CKR_ATTRIBUTE_VALUE_INVALID;
        *static_cast<CK_BBOOL*>(a.storage) = *static_cast<const CK_BBOOL*>(t.pValue);
        return CKR_OK;
    case Kind::Number:
        return takeNumber(t, *static_cast<CK_ULONG*>(a.storage));
    case Kind::Number32: {
        // Read into a full CK_ULONG first, so a number above 32 bits is refused and not cut off.
        CK_ULONG n = 0;
        if (takeNumber(t, n) != CKR_OK || n > std::numeric_limits<uint32_t>::max())
            return CKR_ATTRIBUTE_VALUE_INVALID;
        *static_cast<uint32_t*>(a.storage) = static_cast<uint32_t>(n);
        return CKR_OK;
    }
    case Kind::Date:
        if (t.pValue == nullptr && t.ulValueLen != 0)
            return CKR_ATTRIBUTE_VALUE_INVALID;
        // At most 8 bytes are taken, and a shorter value replaces only the leading ones: 4 bytes
        // 2025 over 20241231 give 20251231. An empty value leaves the date as it is.
        if (t.ulValueLen != 0)
            std::memcpy(a.storage, t.pValue, t.ulValueLen < 8 ? t.ulValueLen : 8);
        return CKR_OK;
    case Kind::Bytes:
        return takeBytes(t, *static_cast<SecretBytes*>(a.storage));
    case Kind::Fixed:
        // Needs at least the full width; bytes beyond it are ignored.
        if (t.pValue == nullptr || t.ulValueLen < a.width)
            return CKR_ATTRIBUTE_VALUE_INVALID;
        std::memcpy(a.storage, t.pValue, a.width);
        return CKR_OK;
    case Kind::Unknown:
        break;
    }
    return CKR_ATTRIBUTE_TYPE_INVALID;
}

// Entries take effect in order and the first failure stops the loop, with the earlier entries
// already stored. A caller that needs all or nothing must work on a copy.
CK_RV PKCS11Object::setAttribute(const CK_ATTRIBUTE* pTemplate, CK_ULONG count) {
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_RV rv = applyOne(pTemplate[i]);
        if (rv != CKR_OK)
            return rv;
    }
    // Checked after the whole template, so the required values may come in any order. An object
    // that lacks some stays incomplete, and a later call can supply them.
    if (!hasRequired())
        return CKR_TEMPLATE_INCOMPLETE;
    complete = true;
    return CKR_OK;
}

// True when each entry matches, so an empty template matches any object.
bool PKCS11Object::matchAttribute(const CK_ATTRIBUTE* pTemplate, CK_ULONG count) const {
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE& t = pTemplate[i];
        Attribute a = attribute(t.type);
        if (a.kind == Kind::Unknown || a.rule == Attribute::Rule::Skipped)
            return false;
        if (t.pValue == nullptr && t.ulValueLen != 0)
            return false;
        Value v = valueOf(a);
        switch (a.kind) {
        case Kind::Flag:
        case Kind::Number:
        case Kind::Number32:
            // Only the template's own bytes are compared: an empty value matches.
            if (t.ulValueLen > v.length)
                return false;
            break;
        case Kind::Bytes:
            // An array that was not set matches nothing, not even an empty template value.
            if (v.length == 0 || t.ulValueLen != v.length)
                return false;
            break;
        // Dates and fixed fields need the exact length.
        default:
            if (t.ulValueLen != v.length)
                return false;
            break;
        }
        if (t.ulValueLen != 0 && std::memcmp(t.pValue, v.data(), t.ulValueLen) != 0)
            return false;
    }
    return true;
}

// An unknown type or one that is not a flag gives false; any nonzero byte counts as true.
bool PKCS11Object::isTrue(CK_ATTRIBUTE_TYPE type) const {
    Attribute a = attribute(type);
    return a.kind == Kind::Flag && *static_cast<const CK_BBOOL*>(a.storage) != CK_FALSE;
}

// The cast loses nothing for values set through takeBytes(), which refuses lengths above 32 bits.
void PKCS11Object::writeArray32(ObjectRecordWriter& out, const SecretBytes& value) {
    out.be32(static_cast<uint32_t>(value.size()));
    out.raw(value.data(), value.size());
}

void PKCS11Object::writeArray64(ObjectRecordWriter& out, const SecretBytes& value) {
    out.be64(value.size());
    out.raw(value.data(), value.size());
}

// The length is not checked here: a prefix of 100 with 20 bytes left makes bytes() return an empty
// array and mark the record damaged.
SecretBytes PKCS11Object::readArray32(ObjectRecordReader& in) {
    return in.bytes(in.be32());
}

SecretBytes PKCS11Object::readArray64(ObjectRecordReader& in) {
    return in.bytes(in.be64());
}

PKCS11Storage::Attribute PKCS11Storage::attribute(CK_ATTRIBUTE_TYPE type) const {
    using Rule = Attribute::Rule;
    switch (type) {
    case CKA_TOKEN:
        return Attribute::flag(token, Rule::UntilComplete);
    case CKA_PRIVATE:
        return Attribute::flag(isPrivateObject, Rule::UntilComplete);
    case CKA_MODIFIABLE:
        return Attribute::flag(modifiable, Rule::UntilComplete);
    case CKA_LABEL:
        return Attribute::bytes(label, Rule::Always);
    default:
        return PKCS11Object::attribute(type);
    }
}

// Sets the flags directly, past the UntilComplete rule that would refuse them in a template for a
// complete object.
void PKCS11Storage::settle(bool onToken, bool privateObject, bool canModify) {
    token = onToken ? CK_TRUE : CK_FALSE;
    isPrivateObject = privateObject ? CK_TRUE : CK_FALSE;
    modifiable = canModify ? CK_TRUE : CK_FALSE;
    markComplete();
}

void PKCS11Storage::serialize(ObjectRecordWriter& out) const {
    out.flag(token);
    out.flag(isPrivateObject);
    out.flag(modifiable);
    writeArray32(out, label);
}

bool PKCS11Storage::deserialize(ObjectRecordReader& in) {
    token = in.flag();
    isPrivateObject = in.flag();
    modifiable = in.flag();
    label = readArray32(in);
    // The damage mark is sticky, so this one test also covers the fields that subclasses read
    // before calling here.
    return !in.damaged();
}

// Serializes twice, first to count and then into an array of exactly that size, so both passes
// must write the same fields. A data object with empty arrays takes 19 bytes: three lengths of 4,
// three flags and the label's length of 4.
SecretBytes serializeRecord(const PKCS11Object& object) {
    ObjectRecordWriter counter;
    object.serialize(counter);
    SecretBytes record(counter.position());
    ObjectRecordWriter writer(record.data(), record.size());
    object.serialize(writer);
    return record;
}

// Returns a new object that the caller must delete, or null for a combination with no class. The
// meaning of type depends on the class: a certificate type or a key type, and for data objects it
// is not looked at.
PKCS11Object* newObjectOfClass(CK_OBJECT_CLASS objectClass, CK_ULONG type) {
    switch (objectClass) {
    case CKO_DATA:
        return new PKCS11Data;
    case CKO_CERTIFICATE:
        if (type == CKC_X_509)
            return new PKCS11PublicKeyCertificate;
        if (type == CKC_VENDOR_DEFINED)
            return new PKCS11VendorDefinedCertificate;
        return nullptr;
    case CKO_PUBLIC_KEY:
        return type == CKK_RSA ? new PKCS11RSAPublicKey : nullptr;
    case CKO_PRIVATE_KEY:
        return type == CKK_RSA ? new PKCS11RSAPrivateKey : nullptr;
    case CKO_SECRET_KEY:
        switch (type) {
        case CKK_GENERIC_SECRET:
            return new PKCS11GenericSecretKey;
        case CKK_DES:
            return new PKCS11DESSecretKey;
        case CKK_DES2:
            return new PKCS11DES2SecretKey;
        case CKK_DES3:
            return new PKCS11DES3SecretKey;
        default:
            return nullptr;
        }
    default:
        return nullptr;
    }
}

}  // namespace nexa
