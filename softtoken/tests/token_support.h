#pragma once
// Helpers of the token tests: templates over values the test keeps alive, and RSA key objects
// made from toolkit keys.

#include "BigInteger.h"
#include "RSAPrivateKey.h"
#include "SoftToken.h"
#include "SystemRandomGenerator.h"
#include "testing/peerkit/peerkit.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace nexa {

// The slot table, for tests that stand a disk slot in as loaded.
struct SoftTokenTestAccess {
    static void markLoaded(SoftToken& token, CK_SLOT_ID slot) {
        token.slots[slot].recordLoaded = true;
        token.slots[slot].objectsLoaded = true;
    }
};

namespace test {

using peerkit::Bytes;

inline CK_BBOOL yes = CK_TRUE, no = CK_FALSE;

template <class T>
CK_ATTRIBUTE attr(CK_ATTRIBUTE_TYPE type, T& value) {
    return {type, &value, sizeof value};
}

inline CK_ATTRIBUTE bytesAttr(CK_ATTRIBUTE_TYPE type, const Bytes& value) {
    return {type, const_cast<unsigned char*>(value.data()), value.size()};
}

// Unsigned big-endian bytes of an integer, padded to whole 64-bit words as the toolkit gives them.
inline Bytes paddedBytes(const BigInteger& n) {
    unsigned char* words = nullptr;
    uint32_t count = 0;
    n.getPaddedBytes(&words, &count);
    std::unique_ptr<unsigned char[]> owned(words);
    return Bytes(words, words + count);
}

// An RSA key pair as token objects of slot 0 (public: verify, encrypt; private: sign, decrypt).
struct RsaObjects {
    std::unique_ptr<RSAPrivateKey> key;
    CK_OBJECT_HANDLE publicKey = 0;
    CK_OBJECT_HANDLE privateKey = 0;
};

inline RSAPrivateKey& sharedKey(int bytes) {
    static std::map<int, std::unique_ptr<RSAPrivateKey>> keys;
    auto& k = keys[bytes];
    if (!k) {
        SystemRandomGenerator random;
        k = std::make_unique<RSAPrivateKey>();
        EXPECT_EQ(k->generate(bytes, &random), 255);
    }
    return *k;
}

// An extractable private key can be wrapped.
inline RsaObjects makeRsaObjects(SoftToken& token, CK_SESSION_HANDLE session, int bytes = 128,
                                 bool extractable = false) {
    RsaObjects r;
    r.key.reset(static_cast<RSAPrivateKey*>(sharedKey(bytes).clone()));
    const RSAPrivateKey& k = *r.key;
    Bytes parts[8] = {paddedBytes(k.getModulus()),         paddedBytes(k.getPublicExponent()),
                      paddedBytes(k.getPrivateExponent()), paddedBytes(k.getPrime1()),
                      paddedBytes(k.getPrime2()),          paddedBytes(k.getExponent1()),
                      paddedBytes(k.getExponent2()),       paddedBytes(k.getCoefficient())};
    CK_OBJECT_CLASS pubClass = CKO_PUBLIC_KEY, privClass = CKO_PRIVATE_KEY;
    CK_KEY_TYPE rsa = CKK_RSA;
    std::vector<CK_ATTRIBUTE> pub{attr(CKA_CLASS, pubClass),
                                  attr(CKA_KEY_TYPE, rsa),
                                  bytesAttr(CKA_MODULUS, parts[0]),
                                  bytesAttr(CKA_PUBLIC_EXPONENT, parts[1]),
                                  attr(CKA_VERIFY, yes),
                                  attr(CKA_ENCRYPT, yes),
                                  attr(CKA_VERIFY_RECOVER, yes)};
    EXPECT_EQ(token.createObject(session, pub.data(), pub.size(), &r.publicKey), CKR_OK);
    std::vector<CK_ATTRIBUTE> priv{attr(CKA_CLASS, privClass), attr(CKA_KEY_TYPE, rsa),
                                   attr(CKA_SIGN, yes), attr(CKA_DECRYPT, yes)};
    if (extractable)
        priv.push_back(attr(CKA_EXTRACTABLE, yes));
    const CK_ATTRIBUTE_TYPE types[8] = {CKA_MODULUS,    CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT,
                                        CKA_PRIME_1,    CKA_PRIME_2,         CKA_EXPONENT_1,
                                        CKA_EXPONENT_2, CKA_COEFFICIENT};
    for (int i = 0; i < 8; ++i)
        priv.push_back(bytesAttr(types[i], parts[i]));
    EXPECT_EQ(token.createObject(session, priv.data(), priv.size(), &r.privateKey), CKR_OK);
    return r;
}

}  // namespace test
}  // namespace nexa
