// Key generation on the built-in token: random secret keys, PKCS#5 / PKCS#12 password-based keys
// against openssl kdf (PKCS12KDF, PBKDF2) and a hashlib PBKDF1-MD5, and the refusals of templates
// and parameters.

#include "SoftToken.h"
#include "pkcs11_params.h"
#include "token_support.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace nexa::test {
namespace {

using peerkit::fromHex;
using peerkit::hex;

struct Token {
    Token() {
        EXPECT_EQ(token.openSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                    &session),
                  CKR_OK);
    }
    Bytes value(CK_OBJECT_HANDLE key) {
        CK_ATTRIBUTE length{CKA_VALUE, nullptr, 0};
        EXPECT_EQ(token.getAttributeValue(session, key, &length, 1), CKR_OK);
        Bytes bytes(length.ulValueLen);
        CK_ATTRIBUTE read{CKA_VALUE, bytes.data(), bytes.size()};
        EXPECT_EQ(token.getAttributeValue(session, key, &read, 1), CKR_OK);
        return bytes;
    }
    CK_BBOOL flag(CK_OBJECT_HANDLE key, CK_ATTRIBUTE_TYPE type) {
        CK_BBOOL value = CK_FALSE;
        CK_ATTRIBUTE read{type, &value, sizeof value};
        EXPECT_EQ(token.getAttributeValue(session, key, &read, 1), CKR_OK);
        return value;
    }
    SoftToken token{{}};
    CK_SESSION_HANDLE session = 0;
};

// DES keys keep odd parity: compare without the parity bits.
std::string withoutParity(Bytes bytes) {
    for (auto& b : bytes)
        b &= 0xFE;
    return hex(bytes);
}

std::string opensslKdf(std::vector<std::string> options) {
    options.insert(options.begin(), {"openssl", "kdf"});
    return hex(fromHex(peerkit::firstWord(peerkit::runOk(options))));
}

// openssl takes the PKCS#12 password as given: the UCS-2 form goes in as hex.
std::string pkcs12Kdf(const std::string& password, const std::string& saltHex, int iterations,
                      int id, int length) {
    std::string bmp;
    for (char c : password)
        bmp += "00" + hex(&c, 1);
    return opensslKdf({"-keylen", std::to_string(length), "-kdfopt", "digest:SHA1", "-kdfopt",
                       "hexpass:" + bmp + "0000", "-kdfopt", "hexsalt:" + saltHex, "-kdfopt",
                       "iter:" + std::to_string(iterations), "-kdfopt", "id:" + std::to_string(id),
                       "PKCS12KDF"});
}

// CK_PBE_PARAMS over a password made as PKCS#12 takes it (UCS-2 big-endian with a zero character).
struct PbeInput {
    PbeInput(const std::string& text, const Bytes& saltBytes, CK_ULONG count) : salt(saltBytes) {
        for (char c : text)
            password.insert(password.end(), {0, static_cast<unsigned char>(c)});
        password.insert(password.end(), {0, 0});
        params = CK_PBE_PARAMS{iv, password.data(), password.size(), salt.data(), salt.size(),
                               count};
    }
    CK_MECHANISM mechanism(CK_MECHANISM_TYPE type) {
        return CK_MECHANISM{type, &params, sizeof params};
    }
    Bytes password, salt;
    unsigned char iv[8] = {};
    CK_PBE_PARAMS params;
};

}  // namespace

TEST(Keys, PasswordBasedKeysEqualOpensslKdf) {
    const Bytes salt = fromHex("0102030405060708");
    struct Case {
        CK_MECHANISM_TYPE mechanism;
        CK_KEY_TYPE keyType;
        int length;
        bool des;
        bool withIv;
    };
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
        CK_MECHANISM m = input.mechanism(c.mechanism);
        CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
        CK_KEY_TYPE keyType = c.keyType;
        CK_ATTRIBUTE tmpl[] = {attr(CKA_CLASS, secret), attr(CKA_KEY_TYPE, keyType)};
        CK_OBJECT_HANDLE key = 0;
        ASSERT_EQ(t.token.generateKey(t.session, &m, tmpl, 2, &key), CKR_OK);
        const Bytes value = t.value(key);
        const std::string expected = pkcs12Kdf("secret", "0102030405060708", 2048,
                                               c.withIv ? 1 : 3, c.length);
        if (c.des)
            EXPECT_EQ(withoutParity(value), withoutParity(fromHex(expected)));
        else
            EXPECT_EQ(hex(value), expected);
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
    input.password = peerkit::bytesOf("password");
    input.params.pPassword = input.password.data();
    input.params.ulPasswordLen = input.password.size();
    CK_MECHANISM m = input.mechanism(CKM_PBE_MD5_DES_CBC);
    CK_OBJECT_HANDLE key = 0;
    ASSERT_EQ(t.token.generateKey(t.session, &m, nullptr, 0, &key), CKR_OK);
    const std::string block = peerkit::firstWord(peerkit::runOk(
        {"/usr/bin/python3", "-c",
         "import hashlib\nd = b'password' + bytes.fromhex('a1a2a3a4a5a6a7a8')\n"
         "for _ in range(1000): d = hashlib.md5(d).digest()\nprint(d.hex())"}));
    EXPECT_EQ(withoutParity(t.value(key)), withoutParity(fromHex(block.substr(0, 16))));
    EXPECT_EQ(hex(input.iv, 8), block.substr(16, 16));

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
        ASSERT_EQ(t.token.generateKey(t.session, &pbkd2, tmpl, kind.des ? 1 : 2, &derived),
                  CKR_OK);
        const std::string expected = opensslKdf(
            {"-keylen", std::to_string(kind.length), "-kdfopt", "digest:SHA1", "-kdfopt",
             "pass:pass word", "-kdfopt", "hexsalt:a1a2a3a4a5a6a7a8", "-kdfopt", "iter:4096",
             "PBKDF2"});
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
    EXPECT_EQ(t.token.setAttributeValue(t.session, key, change, 1), CKR_ATTRIBUTE_READ_ONLY);

    CK_KEY_TYPE des3 = CKK_DES3, generic = CKK_GENERIC_SECRET, rc2 = CKK_RC2;
    CK_ULONG sixteen = 16, tooLongRc2 = 129, tooLongGeneric = 1025;
    Bytes valueBytes(8);
    CK_OBJECT_CLASS dataClass = CKO_DATA;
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
        {"with a value", CKM_GENERIC_SECRET_KEY_GEN,
         {attr(CKA_VALUE_LEN, sixteen), bytesAttr(CKA_VALUE, valueBytes)},
         CKR_TEMPLATE_INCONSISTENT, 0},
        {"DES of type DES3", CKM_DES_KEY_GEN, {attr(CKA_KEY_TYPE, des3)},
         CKR_TEMPLATE_INCONSISTENT, 0},
        {"local", CKM_DES_KEY_GEN, {attr(CKA_LOCAL, yes)}, CKR_ATTRIBUTE_READ_ONLY, 0},
        {"data class", CKM_DES_KEY_GEN, {attr(CKA_CLASS, dataClass)}, CKR_TEMPLATE_INCONSISTENT,
         0},
        {"long RC2", CKM_RC2_KEY_GEN, {attr(CKA_KEY_TYPE, rc2), attr(CKA_VALUE_LEN, tooLongRc2)},
         CKR_KEY_SIZE_RANGE, 0},
        {"long generic", CKM_GENERIC_SECRET_KEY_GEN,
         {attr(CKA_KEY_TYPE, generic), attr(CKA_VALUE_LEN, tooLongGeneric)}, CKR_KEY_SIZE_RANGE,
         0},
        {"unknown mechanism", CKM_SHA_1, {}, CKR_MECHANISM_INVALID, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CK_MECHANISM m{c.mechanism, nullptr, 0};
        CK_OBJECT_HANDLE made = 0;
        auto tmpl = c.tmpl;
        const CK_RV rv = t.token.generateKey(t.session, &m, tmpl.data(), tmpl.size(), &made);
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
        CK_MECHANISM none{CKM_PBE_SHA1_DES3_EDE_CBC, nullptr, 48};
        EXPECT_EQ(t.token.generateKey(t.session, &none, nullptr, 0, &key),
                  CKR_MECHANISM_PARAM_INVALID);
    }
    const struct {
        const char* name;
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
        PbeInput input("secret", salt, 1);
        CK_MECHANISM m = input.mechanism(CKM_PBE_SHA1_DES3_EDE_CBC);
        c.spoil(input, m);
        EXPECT_EQ(t.token.generateKey(t.session, &m, nullptr, 0, &key),
                  CKR_MECHANISM_PARAM_INVALID);
    }
    Bytes password = peerkit::bytesOf("pw");
    CK_PKCS5_PBKD2_PARAMS params{CKZ_SALT_SPECIFIED, const_cast<unsigned char*>(salt.data()),
                                 salt.size(), 1, 2 /* another PRF */, password.data(),
                                 password.size(), nullptr, nullptr};
    CK_MECHANISM pbkd2{CKM_PKCS5_PBKD2, &params, sizeof params};
    CK_KEY_TYPE des = CKK_DES;
    CK_ATTRIBUTE tmpl[] = {attr(CKA_KEY_TYPE, des)};
    EXPECT_EQ(t.token.generateKey(t.session, &pbkd2, tmpl, 1, &key), CKR_MECHANISM_PARAM_INVALID);
    EXPECT_EQ(t.token.generateKey(t.session, &pbkd2, nullptr, 0, &key), CKR_TEMPLATE_INCOMPLETE);
    params.prf = CKP_PKCS5_PBKD2_HMAC_SHA1;
    params.ulPrfDataLen = 0;
    EXPECT_EQ(t.token.generateKey(t.session, &pbkd2, tmpl, 1, &key), CKR_MECHANISM_PARAM_INVALID);
}

}  // namespace nexa::test
