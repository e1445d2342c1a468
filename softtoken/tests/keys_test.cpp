// Key generation on the built-in token: random secret keys, PKCS#5 / PKCS#12 password-based keys
// against openssl kdf (PKCS12KDF, PBKDF2) and a hashlib PBKDF1-MD5, and the refusals of templates
// and parameters.

#include "Buffer.h"
#include "PrivateKeyInfo.h"
#include "SoftToken.h"
#include "pkcs11_params.h"
#include "token_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace nexa::test {
namespace {

using peerkit::fromHex;
using peerkit::hex;

// A token of its own for each test, with one read-write session open on slot 0, so that objects
// and running operations do not carry over from one test to another.
struct Token {
    // A constructor cannot use the ASSERT macros, which return from the function. A failed open is
    // therefore recorded and the test goes on with session 0.
    Token() {
        EXPECT_EQ(
            token.openSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
            CKR_OK);
    }
    // Reads in the two steps of PKCS#11: a null pointer asks for the length, which then sizes the
    // buffer for the second call. It only works for keys whose value the token lets out.
    Bytes value(CK_OBJECT_HANDLE key) {
        CK_ATTRIBUTE length{CKA_VALUE, nullptr, 0};
        EXPECT_EQ(token.getAttributeValue(session, key, &length, 1), CKR_OK);
        Bytes bytes(length.ulValueLen);
        CK_ATTRIBUTE read{CKA_VALUE, bytes.data(), bytes.size()};
        EXPECT_EQ(token.getAttributeValue(session, key, &read, 1), CKR_OK);
        return bytes;
    }
    CK_BBOOL flag(CK_OBJECT_HANDLE key, CK_ATTRIBUTE_TYPE type) {
        // Stays CK_FALSE if the read fails, so a caller expecting CK_TRUE fails too.
        CK_BBOOL value = CK_FALSE;
        CK_ATTRIBUTE read{type, &value, sizeof value};
        EXPECT_EQ(token.getAttributeValue(session, key, &read, 1), CKR_OK);
        return value;
    }
    SoftToken token{{}};
    CK_SESSION_HANDLE session = 0;
};

// Upper-case hexadecimal without leading zeros, as openssl prints a modulus.
std::string upperHex(const BigInteger& n) {
    std::string digits;
    for (char c : hex(paddedBytes(n)))
        digits += char(std::toupper(static_cast<unsigned char>(c)));
    // For a number of nothing but zeros the search gives npos; the limit to the size turns that
    // into an empty string, where substr would otherwise throw. "00AB" becomes "AB".
    return digits.substr(std::min(digits.find_first_not_of('0'), digits.size()));
}

// DES keys keep odd parity: compare without the parity bits.
std::string withoutParity(Bytes bytes) {
    // DES keeps parity in the lowest bit of each byte, so 0x0E and 0x0F both compare as 0e. The
    // bytes are a copy, and the caller's key stays as it is.
    for (auto& b : bytes)
        b &= 0xFE;
    return hex(bytes);
}

// Puts the program and subcommand in front of the options; the name of the KDF must come last in
// the list the caller gives. The trip through fromHex and hex makes the output comparable with
// hex() of a key.
std::string opensslKdf(std::vector<std::string> options) {
    options.insert(options.begin(), {"openssl", "kdf"});
    return hex(fromHex(peerkit::firstWord(peerkit::runOk(options))));
}

// openssl takes the PKCS#12 password as given: the UCS-2 form goes in as hex.
std::string pkcs12Kdf(const std::string& password, const std::string& saltHex, int iterations,
                      int id, int length) {
    std::string bmp;
    // Each character becomes two bytes with a zero high byte, so "s" goes in as 0073. This holds
    // for ASCII text only. The closing 0000 is the zero character that PKCS#12 counts as part of
    // the password.
    for (char c : password)
        bmp += "00" + hex(&c, 1);
    // PKCS#12 uses the id to separate what is derived from one password: 1 gives a key, 2 an IV
    // and 3 a MAC key.
    return opensslKdf({"-keylen", std::to_string(length), "-kdfopt", "digest:SHA1", "-kdfopt",
                       "hexpass:" + bmp + "0000", "-kdfopt", "hexsalt:" + saltHex, "-kdfopt",
                       "iter:" + std::to_string(iterations), "-kdfopt", "id:" + std::to_string(id),
                       "PKCS12KDF"});
}

// CK_PBE_PARAMS over a password made as PKCS#12 takes it (UCS-2 big-endian with a zero character).
struct PbeInput {
    // "secret" takes 14 bytes: six characters of two bytes, as in 00 73 for "s", and the two
    // closing zeros.
    PbeInput(const std::string& text, const Bytes& saltBytes, CK_ULONG count) : salt(saltBytes) {
        for (char c : text)
            password.insert(password.end(), {0, static_cast<unsigned char>(c)});
        password.insert(password.end(), {0, 0});
        // Filled in last, because the inserts above may move the password's buffer. The parameters
        // point into this very object, so a copy of it would still point at the buffers of the
        // first one.
        params =
            CK_PBE_PARAMS{iv, password.data(), password.size(), salt.data(), salt.size(), count};
    }
    // The mechanism only points at params. The PbeInput must stay alive while it is used, and a
    // change made to params afterwards is seen through it.
    CK_MECHANISM mechanism(CK_MECHANISM_TYPE type) {
        return CK_MECHANISM{type, &params, sizeof params};
    }
    Bytes password, salt;
    // An output: the token writes the derived IV here during generateKey.
    unsigned char iv[8] = {};
    CK_PBE_PARAMS params;
};

// A secret key object of the value, able to wrap, unwrap, encrypt and decrypt.
CK_OBJECT_HANDLE secretKey(Token& t, CK_KEY_TYPE keyType, const Bytes& value,
                           CK_BBOOL extractable = CK_TRUE) {
    CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
    // A CK_ATTRIBUTE holds a pointer to its value, so the class, the parameters and the flags must
    // live until createObject returns.
    std::vector<CK_ATTRIBUTE> tmpl{attr(CKA_CLASS, secret),
                                   attr(CKA_KEY_TYPE, keyType),
                                   bytesAttr(CKA_VALUE, value),
                                   attr(CKA_WRAP, yes),
                                   attr(CKA_UNWRAP, yes),
                                   attr(CKA_ENCRYPT, yes),
                                   attr(CKA_EXTRACTABLE, extractable)};
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(t.token.createObject(t.session, tmpl.data(), tmpl.size(), &h), CKR_OK);
    return h;
}

// A refusal is expected from the length query already, and then no second call is made; the bytes
// returned in that case mean nothing. The mechanism is taken by value because the token's call
// wants a pointer that is not const.
Bytes wrap(Token& t, CK_MECHANISM m, CK_OBJECT_HANDLE wrapping, CK_OBJECT_HANDLE key,
           CK_RV expected = CKR_OK) {
    CK_ULONG n = 0;
    // With a null output the token only reports the length, which sizes the buffer for the real
    // call.
    EXPECT_EQ(t.token.wrapKey(t.session, &m, wrapping, key, nullptr, &n), expected);
    Bytes out(n);
    if (expected == CKR_OK) {
        EXPECT_EQ(t.token.wrapKey(t.session, &m, wrapping, key, out.data(), &n), CKR_OK);
        // The length asked for first may be an upper limit, so the result is cut to what was
        // written.
        out.resize(n);
    }
    return out;
}

// Hands back the return value unchecked, since the tests expect refusals as well as success.
// Wrapped bytes and template are copies because the token's call takes pointers that are not
// const.
CK_RV unwrap(Token& t, CK_MECHANISM m, CK_OBJECT_HANDLE unwrapping, Bytes wrapped,
             std::vector<CK_ATTRIBUTE> tmpl, CK_OBJECT_HANDLE* out) {
    return t.token.unwrapKey(t.session, &m, unwrapping, wrapped.data(), wrapped.size(), tmpl.data(),
                             tmpl.size(), out);
}

// PKCS#1 v1.5 signatures have no random part: the same key and data give the same bytes, so two
// keys can be compared by their signatures.
Bytes signWith(Token& t, CK_OBJECT_HANDLE key, const Bytes& data) {
    CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
    EXPECT_EQ(t.token.signInit(t.session, &m, key), CKR_OK);
    // Room for a modulus of up to 4096 bits; the signature is cut to its real length afterwards.
    Bytes signature(512);
    CK_ULONG n = signature.size();
    EXPECT_EQ(t.token.sign(t.session, const_cast<unsigned char*>(data.data()), data.size(),
                           signature.data(), &n),
              CKR_OK);
    signature.resize(n);
    return signature;
}

}  // namespace

TEST(Keys, PasswordBasedKeysEqualOpensslKdf) {
    const Bytes salt = fromHex("0102030405060708");
    struct Case {
        CK_MECHANISM_TYPE mechanism;
        CK_KEY_TYPE keyType;
        int length;
        // DES keys may differ from the KDF output in their parity bits, so these are compared
        // without them.
        bool des;
        // The cipher mechanisms derive a key and an IV, the HMAC mechanism only a MAC key. The
        // flag therefore also picks the id of the key, 1 or 3.
        bool withIv;
    };
    // No template carries these lengths: the mechanism alone fixes them, down to the 5 bytes of
    // 40-bit RC2.
    const Case cases[] = {
        {CKM_PBE_SHA1_DES3_EDE_CBC, CKK_DES3, 24, true, true},
        {CKM_PBE_SHA1_DES2_EDE_CBC, CKK_DES2, 16, true, true},
        {CKM_PBE_SHA1_RC2_128_CBC, CKK_RC2, 16, false, true},
        {CKM_PBE_SHA1_RC2_40_CBC, CKK_RC2, 5, false, true},
        {CKM_PBA_SHA1_WITH_SHA1_HMAC, CKK_GENERIC_SECRET, 20, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mechanism);
        Token t;
        PbeInput input("secret", salt, 2048);
        // Points at the params within input, so input must not go away before the last generateKey
        // of this round.
        CK_MECHANISM m = input.mechanism(c.mechanism);
        CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
        CK_KEY_TYPE keyType = c.keyType;
        CK_ATTRIBUTE tmpl[] = {attr(CKA_CLASS, secret), attr(CKA_KEY_TYPE, keyType)};
        CK_OBJECT_HANDLE key = 0;
        ASSERT_EQ(t.token.generateKey(t.session, &m, tmpl, 2, &key), CKR_OK);
        const Bytes value = t.value(key);
        // The salt is repeated as text and the count as a number; both must match what input was
        // built with.
        const std::string expected =
            pkcs12Kdf("secret", "0102030405060708", 2048, c.withIv ? 1 : 3, c.length);
        if (c.des)
            EXPECT_EQ(withoutParity(value), withoutParity(fromHex(expected)));
        else
            EXPECT_EQ(hex(value), expected);
        // The area was zero before generateKey, so a match shows that the token filled in the IV.
        // It is derived with id 2 from the same password, salt and count.
        if (c.withIv)
            EXPECT_EQ(hex(input.iv, 8), pkcs12Kdf("secret", "0102030405060708", 2048, 2, 8));
        EXPECT_EQ(t.flag(key, CKA_LOCAL), CK_TRUE);
        // The same inputs give the same key again.
        CK_OBJECT_HANDLE again = 0;
        ASSERT_EQ(t.token.generateKey(t.session, &m, tmpl, 2, &again), CKR_OK);
        EXPECT_EQ(hex(t.value(again)), hex(value));
    }
}

TEST(Keys, Md5DesKeyEqualsPbkdf1AndPbkdf2EqualsOpenssl) {
    Token t;
    const Bytes salt = fromHex("a1a2a3a4a5a6a7a8");
    PbeInput input("", salt, 1000);
    // PBKDF1 takes the password as plain bytes and not in the two-byte form that PbeInput builds.
    // Once the vector is replaced, pointer and length must be set again, or the parameters would
    // still describe the old buffer.
    input.password = peerkit::bytesOf("password");
    input.params.pPassword = input.password.data();
    input.params.ulPasswordLen = input.password.size();
    CK_MECHANISM m = input.mechanism(CKM_PBE_MD5_DES_CBC);
    CK_OBJECT_HANDLE key = 0;
    // Needs no template, since the mechanism settles both type and length.
    ASSERT_EQ(t.token.generateKey(t.session, &m, nullptr, 0, &key), CKR_OK);
    // PBKDF1 hashes password and salt once and then the result again, 1000 MD5 rounds in all. The
    // 16 bytes that come out are 32 hex digits: the first 16 digits are the DES key, the last 16
    // the IV.
    const std::string block = peerkit::firstWord(
        peerkit::runOk({"/usr/bin/python3", "-c",
                        "import hashlib\nd = b'password' + bytes.fromhex('a1a2a3a4a5a6a7a8')\n"
                        "for _ in range(1000): d = hashlib.md5(d).digest()\nprint(d.hex())"}));
    EXPECT_EQ(withoutParity(t.value(key)), withoutParity(fromHex(block.substr(0, 16))));
    EXPECT_EQ(hex(input.iv, 8), block.substr(16, 16));

    // DES3 has a fixed length of 24 bytes; the other two types can have several lengths and take
    // theirs from the template.
    const struct {
        CK_KEY_TYPE keyType;
        CK_ULONG length;
        bool des;
    } kinds[] = {{CKK_DES3, 24, true}, {CKK_GENERIC_SECRET, 32, false}, {CKK_RC2, 12, false}};
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.keyType);
        Bytes password = peerkit::bytesOf("pass word");
        CK_PKCS5_PBKD2_PARAMS params{CKZ_SALT_SPECIFIED,
                                     const_cast<unsigned char*>(salt.data()),
                                     salt.size(),
                                     4096,
                                     CKP_PKCS5_PBKD2_HMAC_SHA1,
                                     password.data(),
                                     password.size(),
                                     nullptr,
                                     nullptr};
        CK_MECHANISM pbkd2{CKM_PKCS5_PBKD2, &params, sizeof params};
        CK_KEY_TYPE keyType = kind.keyType;
        CK_ULONG length = kind.length;
        CK_ATTRIBUTE tmpl[] = {attr(CKA_KEY_TYPE, keyType), attr(CKA_VALUE_LEN, length)};
        CK_OBJECT_HANDLE derived = 0;
        // For DES3 only the key type is passed, because the type already gives the length; the
        // others add CKA_VALUE_LEN as the second attribute.
        ASSERT_EQ(t.token.generateKey(t.session, &pbkd2, tmpl, kind.des ? 1 : 2, &derived), CKR_OK);
        // Salt, count and password are written out again here and must be kept equal to those in
        // params.
        const std::string expected =
            opensslKdf({"-keylen", std::to_string(kind.length), "-kdfopt", "digest:SHA1", "-kdfopt",
                        "pass:pass word", "-kdfopt", "hexsalt:a1a2a3a4a5a6a7a8", "-kdfopt",
                        "iter:4096", "PBKDF2"});
        if (kind.des)
            EXPECT_EQ(withoutParity(t.value(derived)), withoutParity(fromHex(expected)));
        else
            EXPECT_EQ(hex(t.value(derived)), expected);
    }
}

TEST(Keys, RandomKeysAndTheirTemplates) {
    Token t;
    CK_MECHANISM des{CKM_DES_KEY_GEN, nullptr, 0};
    CK_OBJECT_HANDLE key = 0;
    ASSERT_EQ(t.token.generateKey(t.session, &des, nullptr, 0, &key), CKR_OK);
    EXPECT_EQ(t.value(key).size(), 8u);
    EXPECT_EQ(t.flag(key, CKA_LOCAL), CK_TRUE);
    CK_ATTRIBUTE change[] = {attr(CKA_ENCRYPT, yes)};
    // CKA_ENCRYPT cannot be switched on for this key once it exists, so it has to be in the
    // template at creation.
    EXPECT_EQ(t.token.setAttributeValue(t.session, key, change, 1), CKR_ATTRIBUTE_READ_ONLY);

    // The templates in the table point at these variables, which must therefore stay alive and
    // unchanged until the loop is done.
    CK_KEY_TYPE des3 = CKK_DES3, generic = CKK_GENERIC_SECRET, rc2 = CKK_RC2;
    // RC2 allows keys of up to 128 bytes, so 129 is the first length beyond it. 1025 bytes is
    // expected to be refused for a generic secret.
    CK_ULONG sixteen = 16, tooLongRc2 = 129, tooLongGeneric = 1025;
    Bytes valueBytes(8);
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    // The length counts only in rows that expect CKR_OK. A key type in the template is accepted
    // where it agrees with the mechanism, as DES3 does for DES3 generation, and refused for single
    // DES.
    const struct {
        const char* name;
        CK_MECHANISM_TYPE mechanism;
        std::vector<CK_ATTRIBUTE> tmpl;
        CK_RV rv;
        size_t length;
    } cases[] = {
        {"DES2", CKM_DES2_KEY_GEN, {}, CKR_OK, 16},
        {"DES3 of type DES2 or DES3", CKM_DES3_KEY_GEN, {attr(CKA_KEY_TYPE, des3)}, CKR_OK, 24},
        {"generic", CKM_GENERIC_SECRET_KEY_GEN, {attr(CKA_VALUE_LEN, sixteen)}, CKR_OK, 16},
        {"RC2", CKM_RC2_KEY_GEN, {attr(CKA_VALUE_LEN, sixteen)}, CKR_OK, 16},
        {"generic without length", CKM_GENERIC_SECRET_KEY_GEN, {}, CKR_TEMPLATE_INCONSISTENT, 0},
        {"with a value",
         CKM_GENERIC_SECRET_KEY_GEN,
         {attr(CKA_VALUE_LEN, sixteen), bytesAttr(CKA_VALUE, valueBytes)},
         CKR_TEMPLATE_INCONSISTENT,
         0},
        {"DES of type DES3",
         CKM_DES_KEY_GEN,
         {attr(CKA_KEY_TYPE, des3)},
         CKR_TEMPLATE_INCONSISTENT,
         0},
        {"local", CKM_DES_KEY_GEN, {attr(CKA_LOCAL, yes)}, CKR_ATTRIBUTE_READ_ONLY, 0},
        {"data class", CKM_DES_KEY_GEN, {attr(CKA_CLASS, dataClass)}, CKR_TEMPLATE_INCONSISTENT, 0},
        {"long RC2",
         CKM_RC2_KEY_GEN,
         {attr(CKA_KEY_TYPE, rc2), attr(CKA_VALUE_LEN, tooLongRc2)},
         CKR_KEY_SIZE_RANGE,
         0},
        {"long generic",
         CKM_GENERIC_SECRET_KEY_GEN,
         {attr(CKA_KEY_TYPE, generic), attr(CKA_VALUE_LEN, tooLongGeneric)},
         CKR_KEY_SIZE_RANGE,
         0},
        {"unknown mechanism", CKM_SHA_1, {}, CKR_MECHANISM_INVALID, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CK_MECHANISM m{c.mechanism, nullptr, 0};
        CK_OBJECT_HANDLE made = 0;
        // The table is const and generateKey wants attributes that are not, so each round works on
        // a copy. An empty template goes in with a count of 0.
        auto tmpl = c.tmpl;
        const CK_RV rv = t.token.generateKey(t.session, &m, tmpl.data(), tmpl.size(), &made);
        // Printed in hexadecimal, as PKCS#11 headers list the return values.
        EXPECT_EQ(rv, c.rv) << std::hex << rv;
        if (rv == CKR_OK)
            EXPECT_EQ(t.value(made).size(), c.length);
    }
}

TEST(Keys, BadPasswordParametersAreRefused) {
    Token t;
    const Bytes salt = fromHex("0102030405060708");
    CK_OBJECT_HANDLE key = 0;
    {
        // 48 is the size of CK_PBE_PARAMS where pointers and CK_ULONG take 8 bytes: six fields of
        // 8. The length is thus right there, and the null pointer alone is to blame.
        CK_MECHANISM none{CKM_PBE_SHA1_DES3_EDE_CBC, nullptr, 48};
        EXPECT_EQ(t.token.generateKey(t.session, &none, nullptr, 0, &key),
                  CKR_MECHANISM_PARAM_INVALID);
    }
    const struct {
        const char* name;
        // Each entry breaks one thing in a valid input, so the refusal can only come from that.
        // The 40 in the first is one 8-byte field less than the full 48, and the cast in the last
        // makes the sum 2147483648 in CK_ULONG instead of overflowing an int.
        void (*spoil)(PbeInput&, CK_MECHANISM&);
    } cases[] = {
        {"short length", [](PbeInput&, CK_MECHANISM& m) { m.ulParameterLen = 40; }},
        {"no IV area", [](PbeInput& in, CK_MECHANISM&) { in.params.pInitVector = nullptr; }},
        {"no password bytes", [](PbeInput& in, CK_MECHANISM&) { in.params.pPassword = nullptr; }},
        {"no salt bytes", [](PbeInput& in, CK_MECHANISM&) { in.params.pSalt = nullptr; }},
        {"count above 2^31 - 1",
         [](PbeInput& in, CK_MECHANISM&) { in.params.ulIteration = CK_ULONG(INT32_MAX) + 1; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew in every round, so the damage of one case does not reach the next.
        PbeInput input("secret", salt, 1);
        CK_MECHANISM m = input.mechanism(CKM_PBE_SHA1_DES3_EDE_CBC);
        // Works although the mechanism already exists: it points at input.params, so changes to
        // either argument reach the token.
        c.spoil(input, m);
        EXPECT_EQ(t.token.generateKey(t.session, &m, nullptr, 0, &key),
                  CKR_MECHANISM_PARAM_INVALID);
    }
    Bytes password = peerkit::bytesOf("pw");
    CK_PKCS5_PBKD2_PARAMS params{CKZ_SALT_SPECIFIED,
                                 const_cast<unsigned char*>(salt.data()),
                                 salt.size(),
                                 1,
                                 2 /* another PRF */,
                                 password.data(),
                                 password.size(),
                                 nullptr,
                                 nullptr};
    CK_MECHANISM pbkd2{CKM_PKCS5_PBKD2, &params, sizeof params};
    CK_KEY_TYPE des = CKK_DES;
    CK_ATTRIBUTE tmpl[] = {attr(CKA_KEY_TYPE, des)};
    EXPECT_EQ(t.token.generateKey(t.session, &pbkd2, tmpl, 1, &key), CKR_MECHANISM_PARAM_INVALID);
    // The PRF is still the refused one, yet the missing key type is reported. The token thus looks
    // at the template before the PRF.
    EXPECT_EQ(t.token.generateKey(t.session, &pbkd2, nullptr, 0, &key), CKR_TEMPLATE_INCOMPLETE);
    // With the PRF now acceptable, the zero length set next is the only thing left to refuse.
    params.prf = CKP_PKCS5_PBKD2_HMAC_SHA1;
    params.ulPrfDataLen = 0;
    EXPECT_EQ(t.token.generateKey(t.session, &pbkd2, tmpl, 1, &key), CKR_MECHANISM_PARAM_INVALID);
}

TEST(Keys, RsaKeysWrapAsPkcs8ThatOpensslReads) {
    Token t;
    peerkit::TempDir dir;
    RsaObjects rsa = makeRsaObjects(t.token, t.session, 128, true);
    const Bytes des3 = fromHex("0123456789abcdeffedcba9876543210f1e2d3c4b5a69788");
    const CK_OBJECT_HANDLE wrapping = secretKey(t, CKK_DES3, des3);
    unsigned char iv[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    CK_MECHANISM pad{CKM_DES3_CBC_PAD, iv, 8};
    // The private key leaves the token as an encrypted PKCS#8 structure, padded because its DER
    // length need not be a multiple of 8.
    const Bytes wrapped = wrap(t, pad, wrapping, rsa.privateKey);
    peerkit::writeFile(dir / "wrapped.bin", wrapped);
    // openssl checks and removes the padding while decrypting, so key.der holds the bare DER; a
    // wrong key or IV would already spoil this step or the next.
    peerkit::runOk({"openssl", "enc", "-d", "-des-ede3-cbc", "-K", hex(des3), "-iv", hex(iv, 8),
                    "-in", dir.file("wrapped.bin"), "-out", dir.file("key.der")});
    EXPECT_NE(peerkit::runOk({"openssl", "pkey", "-inform", "DER", "-in", dir.file("key.der"),
                              "-check", "-noout"})
                  .find("valid"),
              std::string::npos);
    // openssl prints the modulus in capitals without leading zeros, which is why it is compared
    // with upperHex and not hex.
    EXPECT_EQ(peerkit::runOk({"openssl", "rsa", "-inform", "DER", "-in", dir.file("key.der"),
                              "-noout", "-modulus"}),
              "Modulus=" + upperHex(rsa.key->getModulus()) + "\n");

    // Unwrapped again, the key signs as the original does.
    CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
    CK_KEY_TYPE rsaType = CKK_RSA, desType = CKK_DES;
    CK_OBJECT_HANDLE back = 0;
    // Class and key type have to be given, and CKA_SIGN is asked for because the key is to sign
    // below.
    ASSERT_EQ(
        unwrap(t, pad, wrapping, wrapped,
               {attr(CKA_CLASS, privateClass), attr(CKA_KEY_TYPE, rsaType), attr(CKA_SIGN, yes)},
               &back),
        CKR_OK);
    const Bytes data = peerkit::bytesOf("the same signature");
    EXPECT_EQ(hex(signWith(t, back, data)), hex(signWith(t, rsa.privateKey, data)));
    // Another type is refused.
    EXPECT_EQ(unwrap(t, pad, wrapping, wrapped,
                     {attr(CKA_CLASS, privateClass), attr(CKA_KEY_TYPE, desType)}, &back),
              CKR_ATTRIBUTE_TYPE_INVALID);
}

TEST(Keys, RsaWrapsOpenWithOpensslPkeyutl) {
    Token t;
    peerkit::TempDir dir;
    RsaObjects rsa = makeRsaObjects(t.token, t.session, 128, true);
    // Kept in named variables because the attributes of the template point into them until
    // createObject returns.
    Bytes modulus = paddedBytes(rsa.key->getModulus());
    Bytes exponent = paddedBytes(rsa.key->getPublicExponent());
    CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
    CK_KEY_TYPE rsaType = CKK_RSA;
    // Only the public half with CKA_WRAP: wrapping needs no private key, and openssl does the
    // opening with the private one.
    std::vector<CK_ATTRIBUTE> pub{attr(CKA_CLASS, publicClass), attr(CKA_KEY_TYPE, rsaType),
                                  bytesAttr(CKA_MODULUS, modulus),
                                  bytesAttr(CKA_PUBLIC_EXPONENT, exponent), attr(CKA_WRAP, yes)};
    CK_OBJECT_HANDLE wrappingKey = 0;
    ASSERT_EQ(t.token.createObject(t.session, pub.data(), pub.size(), &wrappingKey), CKR_OK);
    const Bytes value = fromHex("00112233445566778899aabbccddeeff");
    const CK_OBJECT_HANDLE secret = secretKey(t, CKK_GENERIC_SECRET, value);
    CK_MECHANISM rsaPkcs{CKM_RSA_PKCS, nullptr, 0};
    // PKCS#1 v1.5 encryption pads with random bytes, so the wrapped form differs each time. The
    // test can only compare what comes out after decryption.
    peerkit::writeFile(dir / "wrapped.bin", wrap(t, rsaPkcs, wrappingKey, secret));
    {
        PrivateKeyInfo info;
        // Attaches a plain pointer while rsa.key stays the owner. The block ends the life of info
        // well before that of the key.
        info.attachPrivateKey(rsa.key.get());
        info.setPrivateKeyAlgorithm("1.2.840.113549.1.1.1");
        // Mode 0600 keeps the unencrypted private key readable by its owner only. The file is
        // closed before openssl opens it.
        const int fd = open(dir.file("key.pem").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        Buffer work;
        EXPECT_TRUE(info.writePem(fd, &work));
        close(fd);
    }
    // pkeyutl assumes PKCS#1 v1.5 padding for RSA when no other is named, which matches
    // CKM_RSA_PKCS.
    peerkit::runOk({"openssl", "pkeyutl", "-decrypt", "-inkey", dir.file("key.pem"), "-in",
                    dir.file("wrapped.bin"), "-out", dir.file("plain.bin")});
    EXPECT_EQ(hex(peerkit::readFile(dir.file("plain.bin"))), hex(value));
    // RSA mechanisms never wrap private keys.
    wrap(t, rsaPkcs, wrappingKey, rsa.privateKey, CKR_WRAPPING_KEY_TYPE_INCONSISTENT);
}

TEST(Keys, SecretKeysWrapAndUnwrap) {
    Token t;
    const Bytes des3 = fromHex("0123456789abcdeffedcba9876543210f1e2d3c4b5a69788");
    const CK_OBJECT_HANDLE wrapping = secretKey(t, CKK_DES3, des3);
    // RC2 keys are only ever made by the token.
    CK_MECHANISM rc2Gen{CKM_RC2_KEY_GEN, nullptr, 0};
    CK_ULONG sixteen = 16;
    // 16 bytes are 128 bits, the same as the effective key length in rc2Params.
    CK_ATTRIBUTE rc2Template[] = {attr(CKA_VALUE_LEN, sixteen), attr(CKA_WRAP, yes),
                                  attr(CKA_UNWRAP, yes)};
    CK_OBJECT_HANDLE rc2Key = 0;
    ASSERT_EQ(t.token.generateKey(t.session, &rc2Gen, rc2Template, 3, &rc2Key), CKR_OK);
    // The token chose this value at random, so it is read back for openssl to decrypt with.
    const Bytes rc2 = t.value(rc2Key);
    const Bytes value = fromHex("4a4b4c4d4e4f5051525354555657585961626364656667e9");
    const CK_OBJECT_HANDLE key = secretKey(t, CKK_DES3, value);
    unsigned char iv[8] = {9, 8, 7, 6, 5, 4, 3, 2};
    // Carries its own IV, which must equal the array above because the openssl command below uses
    // that one for RC2 too.
    CK_RC2_CBC_PARAMS rc2Params{128, {9, 8, 7, 6, 5, 4, 3, 2}};
    CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
    CK_KEY_TYPE des3Type = CKK_DES3;
    // Wrapping and unwrapping mechanisms are separate so that one may pad and the other not. The
    // handle is the key that wraps, and an empty openssl name skips the comparison with openssl.
    const struct {
        const char* name;
        CK_MECHANISM wrapping;
        CK_MECHANISM unwrapping;
        CK_OBJECT_HANDLE key;
        size_t length;
        std::string openssl;
    } cases[] = {
        {"DES3 PAD",
         {CKM_DES3_CBC_PAD, iv, 8},
         {CKM_DES3_CBC_PAD, iv, 8},
         wrapping,
         32,
         "des-ede3-cbc"},
        {"DES3", {CKM_DES3_CBC, iv, 8}, {CKM_DES3_CBC, iv, 8}, wrapping, 24, ""},
        // RC2 wraps are padded; the unwrap without padding keeps the key's first 24 bytes.
        {"RC2 PAD",
         {CKM_RC2_CBC_PAD, &rc2Params, sizeof rc2Params},
         {CKM_RC2_CBC, &rc2Params, sizeof rc2Params},
         rc2Key,
         32,
         "rc2-cbc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes wrapped = wrap(t, c.wrapping, c.key, key);
        // The key of 24 bytes already fills three blocks. Padding adds a whole fourth one, which
        // makes 32, and without padding it stays at 24.
        ASSERT_EQ(wrapped.size(), c.length);
        if (!c.openssl.empty()) {
            const Bytes& k = c.key == wrapping ? des3 : rc2;
            std::vector<std::string> options{"-" + c.openssl, "-d",  "-K",
                                             hex(k),          "-iv", hex(iv, 8)};
            // The padding is part of the comparison: a full block of eight bytes of 08, as the
            // length was a multiple of 8 already.
            EXPECT_EQ(hex(peerkit::opensslEnc(options, wrapped)), hex(value) + "0808080808080808");
        }
        CK_OBJECT_HANDLE back = 0;
        ASSERT_EQ(unwrap(t, c.unwrapping, c.key, wrapped,
                         {attr(CKA_CLASS, secret), attr(CKA_KEY_TYPE, des3Type)}, &back),
                  CKR_OK);
        // Compared with the parity bits, unlike derived DES keys: 4b has four bits set and comes
        // back as it went in.
        EXPECT_EQ(hex(t.value(back)), hex(value));
    }
    // Padding must be whole: a last byte of 0, above 8, or bytes that differ are refused.
    for (const char* block : {"0102030405060700", "0102030405060709", "0102030405070303"}) {
        SCOPED_TRACE(block);
        // The block already ends in its made-up padding and has to be encrypted as it is, so that
        // the token finds exactly these bytes after decryption.
        const Bytes forged = peerkit::opensslEnc(
            {"-des-ede3-cbc", "-K", hex(des3), "-iv", hex(iv, 8)}, fromHex(block));
        CK_OBJECT_HANDLE back = 0;
        CK_MECHANISM pad{CKM_DES3_CBC_PAD, iv, 8};
        EXPECT_EQ(unwrap(t, pad, wrapping, forged,
                         {attr(CKA_CLASS, secret), attr(CKA_KEY_TYPE, des3Type)}, &back),
                  CKR_FUNCTION_FAILED);
    }
    // Too few bytes for the type; mechanisms and keys that do not go together.
    CK_OBJECT_HANDLE back = 0;
    CK_MECHANISM plain{CKM_DES3_CBC, iv, 8};
    // A single DES key wraps to one block of 8 bytes, while the DES3 type asked for on unwrapping
    // needs 24.
    const Bytes eight =
        wrap(t, plain, wrapping, secretKey(t, CKK_DES, fromHex("0101010101010101")));
    EXPECT_EQ(unwrap(t, plain, wrapping, eight,
                     {attr(CKA_CLASS, secret), attr(CKA_KEY_TYPE, des3Type)}, &back),
              CKR_WRAPPED_KEY_LEN_RANGE);
    CK_MECHANISM ecb{CKM_DES3_ECB, nullptr, 0};
    wrap(t, ecb, wrapping, key, CKR_MECHANISM_INVALID);
    // The wrapping key is DES3 and the mechanism single DES. The reverse kind of mismatch below, a
    // DES3 mechanism with an RC2 key, has a different return value, so the two must not be merged.
    CK_MECHANISM desCbc{CKM_DES_CBC, iv, 8};
    wrap(t, desCbc, wrapping, key, CKR_WRAPPING_KEY_TYPE_INCONSISTENT);
    CK_MECHANISM des3OnRc2{CKM_DES3_CBC, iv, 8};
    wrap(t, des3OnRc2, rc2Key, key, CKR_KEY_TYPE_INCONSISTENT);
    CK_MECHANISM noIv{CKM_DES3_CBC_PAD, nullptr, 0};
    wrap(t, noIv, wrapping, key, CKR_MECHANISM_PARAM_INVALID);
    // Same type and value as the key that wrapped without trouble above; only CKA_EXTRACTABLE
    // differs, so the refusal comes from that.
    const CK_OBJECT_HANDLE kept = secretKey(t, CKK_DES3, value, CK_FALSE);
    CK_MECHANISM pad{CKM_DES3_CBC_PAD, iv, 8};
    wrap(t, pad, wrapping, kept, CKR_KEY_UNEXTRACTABLE);
}

TEST(Keys, DerivedKeys) {
    Token t;
    const Bytes value = fromHex("000102030405060708090a0b0c0d0e0f");
    const CK_OBJECT_HANDLE base = secretKey(t, CKK_GENERIC_SECRET, value);
    peerkit::TempDir dir;
    peerkit::writeFile(dir / "value.bin", value);
    // With -r openssl prints the digest first and the file name after it, so the first word is the
    // bare hex.
    const std::string sha1 = peerkit::firstWord(
        peerkit::runOk({"openssl", "dgst", "-sha1", "-r", dir.file("value.bin")}));
    const std::string md5 = peerkit::firstWord(
        peerkit::runOk({"openssl", "dgst", "-md5", "-r", dir.file("value.bin")}));

    // A digest in progress goes on undisturbed by a derivation.
    CK_MECHANISM sha256{CKM_SHA256, nullptr, 0};
    // Opened before the derivations and finished after them. These hash as well, so a digest state
    // shared with the session would change the final result.
    ASSERT_EQ(t.token.digestInit(t.session, &sha256), CKR_OK);
    Bytes first = peerkit::bytesOf("first part, ");
    ASSERT_EQ(t.token.digestUpdate(t.session, first.data(), first.size()), CKR_OK);

    CK_OBJECT_CLASS secret = CKO_SECRET_KEY, dataClass = CKO_DATA;
    CK_KEY_TYPE generic = CKK_GENERIC_SECRET, des = CKK_DES, des3 = CKK_DES3, rc2 = CKK_RC2;
    // SHA-1 gives 20 bytes, so 21 is the first length a key derived with it cannot have.
    CK_ULONG sixteen = 16, tooLong = 21;
    const struct {
        const char* name;
        CK_MECHANISM_TYPE mechanism;
        std::vector<CK_ATTRIBUTE> tmpl;
        CK_RV rv;
        // Keys take the first bytes of the digest: 32 digits for 16 bytes, 16 digits for a DES
        // key. DES3 would need 24 bytes, more than the 20 of SHA-1, and is refused.
        std::string value;
        // Marks the DES row: its value is compared without parity bits, and its stored type is
        // expected to be DES.
        bool parity;
    } cases[] = {
        {"generic 16 of SHA-1",
         CKM_SHA_1,
         {attr(CKA_KEY_TYPE, generic), attr(CKA_VALUE_LEN, sixteen)},
         CKR_OK,
         sha1.substr(0, 32),
         false},
        {"DES of MD5", CKM_MD5, {attr(CKA_KEY_TYPE, des)}, CKR_OK, md5.substr(0, 16), true},
        {"RC2 becomes generic", CKM_SHA_1, {attr(CKA_KEY_TYPE, rc2)}, CKR_OK, sha1, false},
        {"DES3", CKM_SHA_1, {attr(CKA_KEY_TYPE, des3)}, CKR_KEY_SIZE_RANGE, "", false},
        {"generic without length",
         CKM_SHA_1,
         {attr(CKA_KEY_TYPE, generic)},
         CKR_TEMPLATE_INCOMPLETE,
         "",
         false},
        {"generic too long",
         CKM_SHA_1,
         {attr(CKA_KEY_TYPE, generic), attr(CKA_VALUE_LEN, tooLong)},
         CKR_KEY_SIZE_RANGE,
         "",
         false},
        {"data class",
         CKM_SHA_1,
         {attr(CKA_CLASS, dataClass)},
         CKR_TEMPLATE_INCONSISTENT,
         "",
         false},
        {"other mechanism",
         CKM_SHA256,
         {attr(CKA_CLASS, secret)},
         CKR_MECHANISM_INVALID,
         "",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CK_MECHANISM m{c.mechanism, nullptr, 0};
        auto tmpl = c.tmpl;
        CK_OBJECT_HANDLE derived = 0;
        ASSERT_EQ(t.token.deriveKey(t.session, &m, base, tmpl.data(), tmpl.size(), &derived), c.rv);
        if (c.rv != CKR_OK)
            continue;
        const Bytes made = t.value(derived);
        EXPECT_EQ(c.parity ? withoutParity(made) : hex(made),
                  c.parity ? withoutParity(fromHex(c.value)) : c.value);
        // The type is read back because it need not be the one asked for: the RC2 request is
        // stored as a generic secret holding the whole digest.
        CK_KEY_TYPE stored = 0;
        CK_ATTRIBUTE type{CKA_KEY_TYPE, &stored, sizeof stored};
        EXPECT_EQ(t.token.getAttributeValue(t.session, derived, &type, 1), CKR_OK);
        EXPECT_EQ(stored, c.parity ? CKK_DES : CKK_GENERIC_SECRET);
    }
    Bytes second = peerkit::bytesOf("second part");
    ASSERT_EQ(t.token.digestUpdate(t.session, second.data(), second.size()), CKR_OK);
    Bytes digest(32);
    CK_ULONG n = digest.size();
    ASSERT_EQ(t.token.digestFinal(t.session, digest.data(), &n), CKR_OK);
    peerkit::writeFile(dir / "parts.txt", std::string("first part, second part"));
    // The expected digest covers both parts as one text, so any byte a derivation had added or
    // lost would show.
    EXPECT_EQ(hex(digest), peerkit::firstWord(peerkit::runOk(
                               {"openssl", "dgst", "-sha256", "-r", dir.file("parts.txt")})));

    // A data object is no base: it would give a publicly known key.
    Bytes label = peerkit::bytesOf("data");
    std::vector<CK_ATTRIBUTE> data{attr(CKA_CLASS, dataClass), bytesAttr(CKA_VALUE, label)};
    CK_OBJECT_HANDLE dataObject = 0;
    ASSERT_EQ(t.token.createObject(t.session, data.data(), data.size(), &dataObject), CKR_OK);
    CK_MECHANISM m{CKM_SHA_1, nullptr, 0};
    // The DES template is the one that worked with MD5 above, so it is the base object that gets
    // refused.
    CK_ATTRIBUTE tmpl[] = {attr(CKA_KEY_TYPE, des)};
    CK_OBJECT_HANDLE derived = 0;
    EXPECT_EQ(t.token.deriveKey(t.session, &m, dataObject, tmpl, 1, &derived),
              CKR_KEY_TYPE_INCONSISTENT);
}

}  // namespace nexa::test
