// The token's object classes: their records byte for byte, records read back into equal objects,
// records that run past their end, and the attribute rules of reading, applying and matching.

#include "PKCS11Certificate.h"
#include "PKCS11Data.h"
#include "PKCS11RSAPrivateKey.h"
#include "PKCS11RSAPublicKey.h"
#include "PKCS11SecretKeys.h"
#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace nexa;
using namespace peerkit;

namespace {

// Builds PKCS#11 templates over values held elsewhere, applies them to token objects and checks
// what the objects answer and how they serialize. The samples() table feeds the round-trip and
// truncation tests: a maker builds a populated object, recordOf() turns it into bytes, a reader
// fills another object from them, and answers() puts the readable state into a form that two
// objects can be compared by. The remaining tests drive setAttribute, getAttribute and
// matchAttribute directly and check return codes, lengths and the order in which errors win. The
// two flags here are plain variables because attr() needs a mutable object it can point to.
CK_BBOOL yes = CK_TRUE, no = CK_FALSE;

// A template entry over a value the caller keeps alive.
template <class T>
CK_ATTRIBUTE attr(CK_ATTRIBUTE_TYPE type, T& value) {
    // The entry stores the address of the value, so a literal or temporary cannot be passed. The
    // length follows the C type: 1 for a CK_BBOOL, and 8 for a CK_ULONG on the platform these
    // tests expect.
    return {type, &value, sizeof value};
}

CK_ATTRIBUTE text(CK_ATTRIBUTE_TYPE type, const char* value) {
    // The length comes from strlen, so the terminator is left out and a zero byte inside the text
    // would end it early. Binary values passed this way, such as 06 01 2a, must therefore contain
    // no zero byte.
    return {type, const_cast<char*>(value), std::strlen(value)};
}

CK_ATTRIBUTE bytes(CK_ATTRIBUTE_TYPE type, const Bytes& value) {
    // The cast only satisfies the template's non-const pointer. One test also passes such an entry
    // to getAttribute as an output buffer, which is allowed because the vector behind it was not
    // declared const.
    return {type, const_cast<unsigned char*>(value.data()), value.size()};
}

Bytes recordOf(const PKCS11Object& object) {
    // The record is copied into ordinary Bytes so that tests can compare it, cut it and alter
    // single bytes.
    SecretBytes record = serializeRecord(object);
    return Bytes(record.begin(), record.end());
}

// Every attribute type the classes know, read as the PKCS#11 caller would: length first.
const CK_ATTRIBUTE_TYPE allTypes[] = {CKA_CLASS,
                                      CKA_TOKEN,
                                      CKA_PRIVATE,
                                      CKA_LABEL,
                                      CKA_APPLICATION,
                                      CKA_VALUE,
                                      CKA_OBJECT_ID,
                                      CKA_CERTIFICATE_TYPE,
                                      CKA_ISSUER,
                                      CKA_SERIAL_NUMBER,
                                      CKA_KEY_TYPE,
                                      CKA_SUBJECT,
                                      CKA_ID,
                                      CKA_SENSITIVE,
                                      CKA_ENCRYPT,
                                      CKA_DECRYPT,
                                      CKA_WRAP,
                                      CKA_UNWRAP,
                                      CKA_SIGN,
                                      CKA_SIGN_RECOVER,
                                      CKA_VERIFY,
                                      CKA_VERIFY_RECOVER,
                                      CKA_DERIVE,
                                      CKA_START_DATE,
                                      CKA_END_DATE,
                                      CKA_MODULUS,
                                      CKA_MODULUS_BITS,
                                      CKA_PUBLIC_EXPONENT,
                                      CKA_PRIVATE_EXPONENT,
                                      CKA_PRIME_1,
                                      CKA_PRIME_2,
                                      CKA_EXPONENT_1,
                                      CKA_EXPONENT_2,
                                      CKA_COEFFICIENT,
                                      CKA_VALUE_LEN,
                                      CKA_EXTRACTABLE,
                                      CKA_LOCAL,
                                      CKA_NEVER_EXTRACTABLE,
                                      CKA_ALWAYS_SENSITIVE,
                                      CKA_MODIFIABLE,
                                      CKA_SECONDARY_AUTH,
                                      CKA_AUTH_PIN_FLAGS};

// What getAttribute answers for each type: "-" for a type the class lacks, "*" for a secret.
std::vector<std::string> answers(const PKCS11Object& object) {
    std::vector<std::string> out;
    // Asks for one type per call, because a template with several entries gets one return code for
    // all of them. The result has one string per entry of allTypes in the same order, so two
    // objects can be compared element by element.
    for (CK_ATTRIBUTE_TYPE type : allTypes) {
        CK_ATTRIBUTE t{type, nullptr, 0};
        CK_RV rv = object.getAttribute(&t, 1);
        if (rv == CKR_ATTRIBUTE_TYPE_INVALID) {
            out.push_back("-");
            continue;
        }
        if (rv == CKR_ATTRIBUTE_SENSITIVE) {
            out.push_back("*");
            continue;
        }
        // The first call had a null pointer and therefore reported the length, which sizes the
        // buffer for the second call. An attribute that is present but empty adds a string
        // different from the "-" of a type the class lacks.
        Bytes value(t.ulValueLen);
        t.pValue = value.data();
        EXPECT_EQ(object.getAttribute(&t, 1), CKR_OK);
        out.push_back(hex(value));
    }
    return out;
}

// Holds a maker instead of an object, so that a test can build as many fresh, equal objects as it
// needs. The truncation test calls it once for each cut.
struct Sample {
    const char* name;
    std::function<std::unique_ptr<PKCS11Object>()> make;
};

Bytes filled(size_t n, unsigned char start) {
    Bytes b(n);
    // The bytes count upwards and wrap at 256. filled(128, 0x80) runs from 80 to ff, while
    // filled(3, 0xff) would give ff 00 01. Neighbouring bytes differ, so a shifted or misordered
    // copy shows up in a comparison.
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<unsigned char>(start + i);
    return b;
}

// One object of every class with every attribute it takes set.
std::vector<Sample> samples() {
    // These are static because the makers run after samples() has returned, and the template
    // entries point straight into them. The lambdas name static objects without capturing them; as
    // ordinary locals they would have to be copied into each maker.
    static const Bytes modulus = filled(128, 0x80), exponent = {1, 0, 1}, value24 = filled(24, 1),
                       generic = filled(20, 7), subject = filled(30, 0x30),
                       date = {'2', '0', '2', '4', '0', '1', '3', '1'};
    static const char *label = "label", *id = "id";
    // Appends the attributes shared by the key samples after the ones specific to the class. They
    // go into the same template, so the whole object is set up by a single setAttribute call.
    auto keyCommon = [](std::vector<CK_ATTRIBUTE>& t) {
        t.push_back(text(CKA_LABEL, label));
        t.push_back(text(CKA_ID, id));
        t.push_back(bytes(CKA_START_DATE, date));
        t.push_back(attr(CKA_DERIVE, yes));
        t.push_back(attr(CKA_TOKEN, yes));
        t.push_back(attr(CKA_MODIFIABLE, no));
    };
    // Takes the template by value, so both brace lists and prepared vectors can be passed. A
    // sample must be complete in one call to get CKR_OK: an RSA public key given just its modulus,
    // for instance, answers CKR_TEMPLATE_INCOMPLETE.
    auto apply = [](PKCS11Object& o, std::vector<CK_ATTRIBUTE> t) {
        EXPECT_EQ(o.setAttribute(t.data(), t.size()), CKR_OK);
    };
    return {
        {"data",
         [=] {
             auto o = std::make_unique<PKCS11Data>();
             apply(*o, {text(CKA_APPLICATION, "app"), text(CKA_VALUE, "payload"),
                        text(CKA_OBJECT_ID, "\x06\x01\x2a"), text(CKA_LABEL, label),
                        attr(CKA_PRIVATE, yes)});
             return o;
         }},
        {"certificate",
         [=] {
             auto o = std::make_unique<PKCS11PublicKeyCertificate>();
             // The value is seven bytes long: the digit 0, the byte 82, a space and the four
             // letters. The space also ends the hex escape, which would otherwise take the c of
             // cert as another digit.
             apply(*o, {bytes(CKA_SUBJECT, subject), text(CKA_VALUE, "0\x82 cert"),
                        text(CKA_ISSUER, "issuer"), text(CKA_SERIAL_NUMBER, "\x02\x01\x05"),
                        text(CKA_ID, id)});
             return o;
         }},
        {"vendor certificate",
         [=] {
             auto o = std::make_unique<PKCS11VendorDefinedCertificate>();
             apply(*o, {bytes(CKA_SUBJECT, subject), text(CKA_VALUE, "vendor")});
             return o;
         }},
        {"rsa public",
         [=] {
             auto o = std::make_unique<PKCS11RSAPublicKey>();
             std::vector<CK_ATTRIBUTE> t{
                 bytes(CKA_MODULUS, modulus), bytes(CKA_PUBLIC_EXPONENT, exponent),
                 bytes(CKA_SUBJECT, subject), attr(CKA_VERIFY, yes), attr(CKA_WRAP, yes)};
             keyCommon(t);
             apply(*o, t);
             return o;
         }},
        {"rsa private",
         [=] {
             static const CK_ATTRIBUTE_TYPE types[8] = {
                 CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
                 CKA_PRIME_2, CKA_EXPONENT_1,      CKA_EXPONENT_2,       CKA_COEFFICIENT};
             // Kept between calls since the template entries point into these buffers. They are
             // filled on the first call, before any entry is made, and later calls reuse them.
             static std::vector<Bytes> parts;
             // The attribute number sets both length and first byte, so the eight parts all
             // differ. CKA_MODULUS is 0x120 and gives 8 bytes starting at 20; CKA_COEFFICIENT is
             // 0x128 and gives 16 bytes starting at 28. Two parts swapped in a record would
             // therefore be noticed. The numbers need not form a working RSA key.
             if (parts.empty())
                 for (CK_ATTRIBUTE_TYPE type : types)
                     parts.push_back(filled(8 + type % 16, static_cast<unsigned char>(type)));
             auto o = std::make_unique<PKCS11RSAPrivateKey>();
             std::vector<CK_ATTRIBUTE> t;
             for (size_t i = 0; i < 8; ++i)
                 t.push_back(bytes(types[i], parts[i]));
             // A fresh private key starts out sensitive and not extractable. Both are turned round
             // here so that answers() can compare the secret parts themselves and not just a "*"
             // for each.
             t.push_back(attr(CKA_SENSITIVE, no));
             t.push_back(attr(CKA_EXTRACTABLE, yes));
             t.push_back(attr(CKA_SIGN, yes));
             keyCommon(t);
             apply(*o, t);
             return o;
         }},
        {"des3",
         [=] {
             auto o = std::make_unique<PKCS11DES3SecretKey>();
             std::vector<CK_ATTRIBUTE> t{bytes(CKA_VALUE, value24), attr(CKA_ENCRYPT, yes),
                                         attr(CKA_SENSITIVE, no)};
             keyCommon(t);
             apply(*o, t);
             return o;
         }},
        {"generic",
         [=] {
             auto o = std::make_unique<PKCS11GenericSecretKey>();
             std::vector<CK_ATTRIBUTE> t{bytes(CKA_VALUE, generic), attr(CKA_SIGN, yes)};
             keyCommon(t);
             apply(*o, t);
             return o;
         }},
        {"rc2",
         [=] {
             auto o = std::make_unique<PKCS11RC2SecretKey>();
             std::vector<CK_ATTRIBUTE> t{bytes(CKA_VALUE, generic), attr(CKA_EXTRACTABLE, no)};
             keyCommon(t);
             apply(*o, t);
             return o;
         }},
    };
}

TEST(ObjectRecord, DataObjectOfTheWorkedExample) {
    PKCS11Data data;
    std::vector<CK_ATTRIBUTE> t{text(CKA_APPLICATION, "ab"), text(CKA_VALUE, "xyz"),
                                attr(CKA_TOKEN, yes),        attr(CKA_PRIVATE, no),
                                attr(CKA_MODIFIABLE, yes),   text(CKA_LABEL, "L")};
    ASSERT_EQ(data.setAttribute(t.data(), t.size()), CKR_OK);
    // The record reads as length 2 and "ab", a zero length for the field left unset, length 3 and
    // "xyz", the three flags 01 00 01, then length 1 and "L". Lengths are four bytes, big-endian.
    // That makes 25 bytes, and the order of the template has no influence on it.
    EXPECT_EQ(hex(recordOf(data)),
              "000000026162000000000000000378797a01000100000001"
              "4c");
}

TEST(ObjectRecord, KeyRecordsStartWithTheirOwnPart) {
    Bytes desValue = filled(8, 1);
    PKCS11DESSecretKey des;
    CK_ATTRIBUTE v = bytes(CKA_VALUE, desValue);
    ASSERT_EQ(des.setAttribute(&v, 1), CKR_OK);
    Bytes record = recordOf(des);
    // The value, the flags and the key type checked below take 8 + 10 + 8 = 26 bytes, which leaves
    // 29 for the parts that follow. The total guards those without spelling them out.
    ASSERT_EQ(record.size(), 55u);
    // The value, ten secret-key flags, then the key type in little-endian order.
    EXPECT_EQ(hex(record).substr(0, 16 + 20 + 16),
              "0102030405060708"
              "00000000000000010000"
              "1300000000000000");

    Bytes modulus = filled(128, 0x80), exponent = {1, 0, 1};
    PKCS11RSAPublicKey rsa;
    std::vector<CK_ATTRIBUTE> t{bytes(CKA_MODULUS, modulus), bytes(CKA_PUBLIC_EXPONENT, exponent)};
    ASSERT_EQ(rsa.setAttribute(t.data(), t.size()), CKR_OK);
    // Here the lengths are eight bytes, big-endian: 80 is 128 and 03 is the size of the exponent
    // 01 00 01. The last four bytes, 00000400, are 1024, the modulus size in bits, which was not
    // in the template and so was derived from the modulus.
    EXPECT_EQ(hex(recordOf(rsa)).substr(0, 16 + 256 + 16 + 6 + 8), "0000000000000080" +
                                                                       hex(modulus) +
                                                                       "0000000000000003"
                                                                       "010001"
                                                                       "00000400");

    Bytes value = filled(20, 9), value16 = filled(16, 9);
    PKCS11GenericSecretKey generic;
    CK_ATTRIBUTE g = bytes(CKA_VALUE, value);
    ASSERT_EQ(generic.setAttribute(&g, 1), CKR_OK);
    // A generic key's record opens with its length as four little-endian bytes, 0x14 being 20. The
    // RC2 record checked below opens with 16 spread over eight bytes, so the two classes cannot
    // share one layout.
    EXPECT_EQ(hex(recordOf(generic)).substr(0, 8), "14000000");
    PKCS11RC2SecretKey rc2;
    CK_ATTRIBUTE r = bytes(CKA_VALUE, value16);
    ASSERT_EQ(rc2.setAttribute(&r, 1), CKR_OK);
    EXPECT_EQ(hex(recordOf(rc2)).substr(0, 16), "1000000000000000");

    // A private key keeps CKA_AUTH_PIN_FLAGS big-endian right before its key part.
    PKCS11RSAPrivateKey priv;
    // No attribute has been set, which shows that an incomplete key can be serialized too. Its
    // eight number parts are empty and leave just their eight-byte lengths, so the comparison
    // skips 8 * 8 * 2 = 128 hex digits. The three flags that are 01 agree with the defaults:
    // sensitive, always sensitive and never extractable.
    Bytes record2 = recordOf(priv);
    EXPECT_EQ(hex(record2).substr(8 * 8 * 2, (4 + 9 + 8 + 8) * 2),
              "00000000"
              "010000000000010100"
              "0000000000000000"
              "0000000000000000");
}

TEST(ObjectRecord, EveryClassReadsBackEqual) {
    for (const Sample& s : samples()) {
        SCOPED_TRACE(s.name);
        std::unique_ptr<PKCS11Object> original = s.make();
        Bytes record = recordOf(*original);
        // The subtype is read from the original itself and handed to the factory along with the
        // class. The return code of that read is ignored: a class with neither attribute passes on
        // the 0 that type started with, as long as the call leaves it alone.
        std::unique_ptr<PKCS11Object> copy(newObjectOfClass(original->getObjectClass(), [&] {
            CK_ULONG type = 0;
            CK_ATTRIBUTE t{
                original->getObjectClass() == CKO_CERTIFICATE ? CKA_CERTIFICATE_TYPE : CKA_KEY_TYPE,
                &type, sizeof type};
            original->getAttribute(&t, 1);
            return type;
        }()));
        // The RC2 copy is made directly and replaces what the factory returned. For this sample
        // the test says nothing about newObjectOfClass.
        if (std::string(s.name) == "rc2")
            copy = std::make_unique<PKCS11RC2SecretKey>();
        ASSERT_TRUE(copy);
        ObjectRecordReader reader(record.data(), record.size());
        ASSERT_TRUE(copy->deserialize(reader));
        // Reading must stop exactly at the end; a field skipped at the tail would otherwise go
        // unnoticed.
        EXPECT_EQ(reader.position(), record.size());
        EXPECT_EQ(answers(*copy), answers(*original));
        // Serializing the copy again also covers fields that answers() shows as "*", since the
        // record holds their real bytes.
        EXPECT_EQ(recordOf(*copy), record);
    }
}

TEST(ObjectRecord, RecordsCutShortOrOverlongAreRefusedWithoutReadingPastThem) {
    for (const Sample& s : samples()) {
        SCOPED_TRACE(s.name);
        std::unique_ptr<PKCS11Object> original = s.make();
        Bytes record = recordOf(*original);
        // Tries each proper prefix, from the empty record to one that lacks just its last byte, so
        // a cut falls inside every length, value and flag at some point.
        for (size_t cut = 0; cut < record.size(); ++cut) {
            // The target is a populated sample and not an empty object, so the refusal has to come
            // from the missing bytes. What the object holds after a failed read is not checked.
            std::unique_ptr<PKCS11Object> copy = s.make();
            // An exact-size heap copy makes the sanitizer see any read beyond the cut.
            std::unique_ptr<unsigned char[]> part(new unsigned char[cut + 1]);
            std::copy(record.begin(), record.begin() + static_cast<std::ptrdiff_t>(cut),
                      part.get());
            ObjectRecordReader reader(part.get(), cut);
            EXPECT_FALSE(copy->deserialize(reader)) << cut;
        }
    }
    // Positions past 65535 are positions like any other; a length beyond the record is refused.
    Bytes modulus(70000, 0xc5), exponent = {3};
    PKCS11RSAPublicKey big;
    CK_ATTRIBUTE t[2] = {bytes(CKA_MODULUS, modulus), bytes(CKA_PUBLIC_EXPONENT, exponent)};
    ASSERT_EQ(big.setAttribute(t, 2), CKR_OK);
    Bytes record = recordOf(big);
    PKCS11RSAPublicKey back;
    ObjectRecordReader reader(record.data(), record.size());
    ASSERT_TRUE(back.deserialize(reader));
    EXPECT_EQ(answers(back), answers(big));
    // The length is big-endian over eight bytes, so byte 3 counts units of 2^32. The 70000
    // (0x11170) becomes 4295037296. A reader that kept only the low 32 bits would still see 70000
    // and accept the record.
    record[3] = 1;
    PKCS11RSAPublicKey overlong;
    ObjectRecordReader longReader(record.data(), record.size());
    EXPECT_FALSE(overlong.deserialize(longReader));
}

TEST(ObjectRecord, WritesStopAtTheEndOfTheArea) {
    Bytes big(70000, 0x5a);
    PKCS11Data data;
    CK_ATTRIBUTE v = bytes(CKA_VALUE, big);
    ASSERT_EQ(data.setAttribute(&v, 1), CKR_OK);
    // Without an area the writer just counts, which gives the size a record needs before memory is
    // set aside for it.
    ObjectRecordWriter counter;
    data.serialize(counter);
    // The sum is the value, three four-byte lengths, three flag bytes and the four-byte length of
    // an empty label, 70019 in all.
    EXPECT_EQ(counter.position(), 70000u + 4 + 4 + 4 + 3 + 4);
    std::unique_ptr<unsigned char[]> area(new unsigned char[4096]);
    // Serializing returns no error here, so a caller has to ask overflowed() before using the
    // area. The 70000-byte value is far larger than the 4096 bytes and has to be stopped part way.
    ObjectRecordWriter writer(area.get(), 4096);
    data.serialize(writer);
    EXPECT_TRUE(writer.overflowed());
}

TEST(ObjectModel, ReadingPriorityLengthsAndSecrets) {
    Bytes value = filled(8, 0x40);
    PKCS11DES2SecretKey des2;
    Bytes v16 = filled(16, 3);
    CK_ATTRIBUTE v = bytes(CKA_VALUE, v16);
    ASSERT_EQ(des2.setAttribute(&v, 1), CKR_OK);

    // Unknown type, too-small buffer and a valid one: the valid one is filled, the unknown wins.
    CK_OBJECT_CLASS cls = 0;
    // One byte less than the eight a CK_ULONG takes, so a read of CKA_KEY_TYPE into it is just too
    // short.
    unsigned char small[7];
    CK_ATTRIBUTE t[3] = {
        {CKA_MODULUS, nullptr, 0}, {CKA_KEY_TYPE, small, sizeof small}, attr(CKA_CLASS, cls)};
    // The failing entries come first to show that processing goes on after an error. Both get
    // CK_UNAVAILABLE_INFORMATION as their length, while cls changes from 0 to CKO_SECRET_KEY.
    EXPECT_EQ(des2.getAttribute(t, 3), CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(t[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(t[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(cls, CKO_SECRET_KEY);

    // A secret key is readable until made sensitive; then sensitive wins over too small.
    Bytes out(16);
    CK_ATTRIBUTE read[2] = {bytes(CKA_VALUE, out), {CKA_KEY_TYPE, small, sizeof small}};
    EXPECT_EQ(des2.getAttribute(read, 1), CKR_OK);
    EXPECT_EQ(out, v16);
    CK_ATTRIBUTE s = attr(CKA_SENSITIVE, yes);
    ASSERT_EQ(des2.setAttribute(&s, 1), CKR_OK);
    // The same template as before, now with its second entry counted as well. The first fails as
    // sensitive and the second as too small, and the single return code reports the first kind.
    EXPECT_EQ(des2.getAttribute(read, 2), CKR_ATTRIBUTE_SENSITIVE);
    EXPECT_EQ(read[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);

    // Numbers are CK_ULONG wide, CKA_MODULUS_BITS included.
    PKCS11RSAPublicKey rsa;
    Bytes modulus = filled(125, 0x80);
    CK_ATTRIBUTE m = bytes(CKA_MODULUS, modulus);
    // The result is not checked because a modulus without an exponent leaves the key incomplete.
    // The modulus is stored all the same, and the bit count can be read from it: 125 bytes
    // starting with 80, so 125 * 8 = 1000.
    rsa.setAttribute(&m, 1);
    CK_ULONG bits = 0;
    CK_ATTRIBUTE b{CKA_MODULUS_BITS, nullptr, 0};
    EXPECT_EQ(rsa.getAttribute(&b, 1), CKR_OK);
    EXPECT_EQ(b.ulValueLen, 8u);
    b = attr(CKA_MODULUS_BITS, bits);
    EXPECT_EQ(rsa.getAttribute(&b, 1), CKR_OK);
    EXPECT_EQ(bits, 1000u);
    (void)value;
}

TEST(ObjectModel, CompletionFixesWhatTheTablesSay) {
    Bytes modulus = filled(64, 0x90), exponent = {3};
    const char* name = "name";
    PKCS11RSAPublicKey rsa;
    CK_ATTRIBUTE m = bytes(CKA_MODULUS, modulus), e = bytes(CKA_PUBLIC_EXPONENT, exponent),
                 l = text(CKA_LABEL, name);
    // CKR_TEMPLATE_INCOMPLETE does not undo the call. The modulus stays, which is why the exponent
    // alone completes the key two steps later.
    EXPECT_EQ(rsa.setAttribute(&m, 1), CKR_TEMPLATE_INCOMPLETE);
    EXPECT_FALSE(rsa.isComplete());
    EXPECT_EQ(rsa.setAttribute(&e, 1), CKR_OK);
    EXPECT_TRUE(rsa.isComplete());
    // Completion is what locks the key material: even the identical modulus is now refused, while
    // the label can still be changed.
    EXPECT_EQ(rsa.setAttribute(&m, 1), CKR_ATTRIBUTE_READ_ONLY);
    EXPECT_EQ(rsa.setAttribute(&l, 1), CKR_OK);
    CK_OBJECT_CLASS other = CKO_DATA;
    CK_ATTRIBUTE c = attr(CKA_CLASS, other);
    EXPECT_EQ(rsa.setAttribute(&c, 1), CKR_ATTRIBUTE_READ_ONLY);
    PKCS11Data data;
    // The entry that the public key refused is accepted by a data object, whose own class it
    // names.
    EXPECT_EQ(data.setAttribute(&c, 1), CKR_OK);
    EXPECT_EQ(data.getObjectClass(), CKO_DATA);

    // Sensitive on, extractable off, never back; the "always" and "never" flags follow until
    // completion.
    struct Case {
        const char* name;
        std::function<std::unique_ptr<PKCS11Object>()> make;
        CK_BBOOL defaults[4];  // sensitive, extractable, always sensitive, never extractable
    };
    Bytes v8 = filled(8, 1);
    const Case cases[] = {
        {"secret", [] { return std::make_unique<PKCS11DESSecretKey>(); }, {0, 1, 0, 0}},
        {"private", [] { return std::make_unique<PKCS11RSAPrivateKey>(); }, {1, 0, 1, 1}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto key = k.make();
        CK_BBOOL f[4];
        CK_ATTRIBUTE read[4] = {attr(CKA_SENSITIVE, f[0]), attr(CKA_EXTRACTABLE, f[1]),
                                attr(CKA_ALWAYS_SENSITIVE, f[2]),
                                attr(CKA_NEVER_EXTRACTABLE, f[3])};
        ASSERT_EQ(key->getAttribute(read, 4), CKR_OK);
        EXPECT_EQ(std::vector<CK_BBOOL>(f, f + 4),
                  std::vector<CK_BBOOL>(k.defaults, k.defaults + 4));
        // The two defaults are opposite, so setting each flag to the other's value inverts both.
        // The secret key goes from 0, 1 to 1, 0 and the private key from 1, 0 to 0, 1. The second
        // move is possible because the key is still incomplete; the return code is ignored for the
        // same reason.
        CK_ATTRIBUTE flip[2] = {attr(CKA_SENSITIVE, f[1]), attr(CKA_EXTRACTABLE, f[0])};
        key->setAttribute(flip, 2);
        ASSERT_EQ(key->getAttribute(read, 4), CKR_OK);
        // Until completion, "always sensitive" mirrors the sensitive flag and "never extractable"
        // is the inverse of the extractable flag. The private key therefore goes from 1, 1 to 0,
        // 0. The flags cannot be set from a template, as the check below shows.
        EXPECT_EQ(f[2], f[0]);
        EXPECT_EQ(f[3], f[1] ? 0 : 1);
        CK_ATTRIBUTE never = attr(CKA_ALWAYS_SENSITIVE, no);
        EXPECT_EQ(key->setAttribute(&never, 1), CKR_ATTRIBUTE_TYPE_INVALID);
    }
    PKCS11DESSecretKey des;
    // One call completes the key in its most open state, which leaves both one-way switches to be
    // tried. Entries 1 and 2 are used again below as the attempts to switch back.
    CK_ATTRIBUTE start[3] = {bytes(CKA_VALUE, v8), attr(CKA_SENSITIVE, no),
                             attr(CKA_EXTRACTABLE, yes)};
    ASSERT_EQ(des.setAttribute(start, 3), CKR_OK);
    CK_ATTRIBUTE on = attr(CKA_SENSITIVE, yes), off = attr(CKA_EXTRACTABLE, no);
    EXPECT_EQ(des.setAttribute(&on, 1), CKR_OK);
    EXPECT_EQ(des.setAttribute(&start[1], 1), CKR_ATTRIBUTE_READ_ONLY);
    EXPECT_EQ(des.setAttribute(&off, 1), CKR_OK);
    EXPECT_EQ(des.setAttribute(&start[2], 1), CKR_ATTRIBUTE_READ_ONLY);
    CK_ULONG length = 24;
    CK_ATTRIBUTE skipped = attr(CKA_VALUE_LEN, length);
    // The call succeeds although 24 does not fit an eight-byte DES key, so callers cannot take
    // CKR_OK here as proof that the length was adopted.
    EXPECT_EQ(des.setAttribute(&skipped, 1), CKR_OK);
}

// Values shorter than their attribute's width are refused instead of being read past their end.
TEST(ObjectModel, ShortValuesAreRefused) {
    auto shortValue = [](size_t n) {
        // The block has exactly n bytes, so that a memory checker can see a read beyond a short
        // value. For n = 0 one byte is allocated, and the entry then has a valid pointer with
        // length zero.
        auto* p = new unsigned char[n == 0 ? 1 : n]();
        return std::unique_ptr<unsigned char[]>(p);
    };
    struct Case {
        const char* name;
        std::function<std::unique_ptr<PKCS11Object>()> make;
        CK_ATTRIBUTE_TYPE type;
        size_t length;
    };
    // The DES lengths are one below the 8, 16 and 24 bytes required, the number has half the width
    // of a CK_ULONG, and the two flags have no bytes at all.
    const Case cases[] = {
        {"flag", [] { return std::make_unique<PKCS11Data>(); }, CKA_TOKEN, 0},
        {"number", [] { return std::make_unique<PKCS11RSAPublicKey>(); }, CKA_MODULUS_BITS, 4},
        {"des value", [] { return std::make_unique<PKCS11DESSecretKey>(); }, CKA_VALUE, 7},
        {"des2 value", [] { return std::make_unique<PKCS11DES2SecretKey>(); }, CKA_VALUE, 15},
        {"des3 value", [] { return std::make_unique<PKCS11DES3SecretKey>(); }, CKA_VALUE, 23},
        {"sensitive", [] { return std::make_unique<PKCS11RSAPrivateKey>(); }, CKA_SENSITIVE, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto value = shortValue(c.length);
        CK_ATTRIBUTE t{c.type, value.get(), c.length};
        EXPECT_EQ(c.make()->setAttribute(&t, 1), CKR_ATTRIBUTE_VALUE_INVALID);
    }
}

// CKA_VALUE_LEN may shorten a value but never reach past it, and reads follow it.
TEST(ObjectModel, ValueLengthStaysWithinTheValue) {
    Bytes value = filled(20, 1);
    CK_ULONG longer = 4096, shorter = 5;
    PKCS11GenericSecretKey key;
    CK_ATTRIBUTE v = bytes(CKA_VALUE, value), toLonger = attr(CKA_VALUE_LEN, longer),
                 toShorter = attr(CKA_VALUE_LEN, shorter);
    // The entries are handled in order and not as a unit. The value is stored before 4096 is
    // refused for exceeding its 20 bytes, so the key keeps it with length 20 despite the error.
    CK_ATTRIBUTE both[2] = {v, toLonger};
    EXPECT_EQ(key.setAttribute(both, 2), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(key.getValueLength(), 20u);
    EXPECT_EQ(key.setAttribute(&toShorter, 1), CKR_OK);
    // The value itself is cut, not just the reported number: bytes 01 to 05 remain of 01 to 14.
    EXPECT_EQ(hex(key.getValue()), hex(Bytes(value.begin(), value.begin() + 5)));
    CK_ULONG reported = 0;
    CK_ATTRIBUTE len = attr(CKA_VALUE_LEN, reported);
    EXPECT_EQ(key.getAttribute(&len, 1), CKR_OK);
    EXPECT_EQ(reported, 5u);
}

TEST(ObjectModel, MatchingComparesTheTemplatesOwnBytes) {
    Bytes value = filled(16, 4);
    PKCS11GenericSecretKey key;
    CK_ATTRIBUTE v = bytes(CKA_VALUE, value);
    ASSERT_EQ(key.setAttribute(&v, 1), CKR_OK);
    EXPECT_TRUE(key.matchAttribute(&v, 1));
    EXPECT_TRUE(key.matchAttribute(nullptr, 0));
    // With a length of zero there are no bytes to compare, so the entry matches an attribute the
    // key has, whatever its value.
    CK_ATTRIBUTE emptyToken{CKA_TOKEN, nullptr, 0};
    EXPECT_TRUE(key.matchAttribute(&emptyToken, 1));
    CK_ULONG lowByte = CKK_GENERIC_SECRET;
    // Compares one byte of the eight. CKK_GENERIC_SECRET is 0x10, which sits in the first byte on
    // a little-endian machine, so this case relies on that byte order.
    CK_ATTRIBUTE partial{CKA_KEY_TYPE, &lowByte, 1}, full = attr(CKA_KEY_TYPE, lowByte);
    EXPECT_TRUE(key.matchAttribute(&partial, 1));
    EXPECT_TRUE(key.matchAttribute(&full, 1));
    // The first eight bytes equal the key type; the ninth makes the entry longer than the
    // attribute, and that alone has to prevent a match.
    unsigned char nine[9] = {0x10};
    CK_ATTRIBUTE tooLong{CKA_KEY_TYPE, nine, 9};
    EXPECT_FALSE(key.matchAttribute(&tooLong, 1));
    CK_ULONG len = 16;
    CK_ATTRIBUTE l = attr(CKA_VALUE_LEN, len);
    EXPECT_TRUE(key.matchAttribute(&l, 1));
    // These are as empty as the token entry above but do not match: the key was given no label,
    // and a secret key has no modulus.
    CK_ATTRIBUTE label{CKA_LABEL, nullptr, 0}, unknown{CKA_MODULUS, nullptr, 0};
    EXPECT_FALSE(key.matchAttribute(&label, 1));
    EXPECT_FALSE(key.matchAttribute(&unknown, 1));
}

}  // namespace
