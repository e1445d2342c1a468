// Signing with the current private key and checking signatures with token keys or with temporary
// keys made of public-key infos.
#include "BigInteger.h"
#include "BitString.h"
#include "CryptoDevice.h"
#include "CryptokiLibrary.h"
#include "DigestInfo.h"
#include "RSAPublicKey.h"
#include "SubjectPublicKeyInfo.h"

#include <algorithm>
#include <memory>

// ---- Helpers ------------------------------------------------------------------------------------

namespace {

void encodeInto(Buffer& buffer, const DigestInfo* digestInfo) {
    buffer.clear();
    buffer.reserve(digestInfo->encodedLength(&buffer));
    digestInfo->encode(&buffer);
}

}  // namespace

OwnedBytes CryptoDevice::encodeDigestInfo(const DigestInfo* digestInfo) {
    encodeInto(*workBuffer, digestInfo);
    OwnedBytes encoded;
    encoded.set(workBuffer->getData(), workBuffer->getLength());
    return encoded;
}

BitString* CryptoDevice::signBytes(const unsigned char* data, CK_ULONG length) {
    OwnedBytes signature;
    if (!twoCall(
            [&](CK_BYTE_PTR out, CK_ULONG_PTR n) {
                return onSession(&CryptokiLibrary::sign, inBytes(data), length, out, n);
            },
            signature))
        return nullptr;
    return new BitString(signature.get(), signature.size());
}

BitString* CryptoDevice::signDigestInfo(const DigestInfo* digestInfo) {
    OwnedBytes encoded = encodeDigestInfo(digestInfo);
    return signBytes(encoded.get(), encoded.size());
}

// Vendors that sign DigestInfos do so for every mechanism but the two raw ones.
bool CryptoDevice::signsDigestInfos() const {
    return signViaDigest && signatureMechanism.mechanism != CKM_RSA_X_509 &&
           signatureMechanism.mechanism != CKM_RSA_9796;
}

namespace {

// The signature's bytes as the token takes them, in place; a Chrysalis library takes a 129-byte
// signature of a 1024-bit key without its leading 00.
struct SignatureView {
    const unsigned char* bytes;
    uint32_t length;
};

SignatureView viewOf(const BitString* signature, bool chrysalis) {
    SignatureView view{signature->peekBytes(), signature->getLength()};
    if (chrysalis && view.length > 0 && view.bytes[0] == 0) {
        ++view.bytes;
        --view.length;
    }
    return view;
}

}  // namespace

// A copy of the signature as the token takes it.
OwnedBytes CryptoDevice::signatureBytes(const BitString* signature) {
    const SignatureView view = viewOf(signature, vendorType == vendorChrysalis);
    OwnedBytes bytes;
    bytes.set(view.bytes ? view.bytes : inBytes(nullptr), view.length);
    return bytes;
}

const RSAPublicKey* CryptoDevice::rsaKeyOf(const SubjectPublicKeyInfo* info) {
    auto* rsa = dynamic_cast<const RSAPublicKey*>(info ? info->peekKey() : nullptr);
    // DER makes a component negative when its first bit is set: no RSA key has one, and its
    // magnitude, which the token would be given, is not the number the bytes spell unsigned.
    if (!rsa || rsa->peekModulus().isNegative() || rsa->peekPublicExponent().isNegative())
        return nullptr;
    return rsa;
}

namespace {

void paddedBytes(const BigInteger& value, OwnedBytes& out) {
    unsigned char* bytes;
    uint32_t length;
    value.getPaddedBytes(&bytes, &length);
    out.adopt(bytes, length);
}

}  // namespace

void CryptoDevice::rsaComponents(const RSAPublicKey& key, OwnedBytes& modulus,
                                 OwnedBytes& exponent) {
    paddedBytes(key.peekModulus(), modulus);
    paddedBytes(key.peekPublicExponent(), exponent);
}

namespace {

// The token's form of the RSA key last made into a temporary key on this thread, found again by
// the key's modulus and exponent, the only parts of the info the token is given: a signer checked
// again and again is turned into bytes once, and any other key (even one that differs only in its
// exponent) afresh.
struct TemporaryKeyComponents {
    BigInteger modulus, exponent;
    OwnedBytes modulusBytes, exponentBytes;
};
thread_local TemporaryKeyComponents lastComponents;

const TemporaryKeyComponents& componentsOf(const RSAPublicKey& key) {
    TemporaryKeyComponents& last = lastComponents;
    if (!last.modulusBytes.present() || key.peekModulus().compare(last.modulus) != 0 ||
        key.peekPublicExponent().compare(last.exponent) != 0) {
        // Absent until every part is made again: an update cut short by a lack of memory must not
        // leave the bytes of the key found before beside this key's numbers.
        last.modulusBytes.clear();
        last.modulus = key.peekModulus();
        last.exponent = key.peekPublicExponent();
        paddedBytes(last.exponent, last.exponentBytes);
        paddedBytes(last.modulus, last.modulusBytes);
    }
    return last;
}

}  // namespace

CK_OBJECT_HANDLE CryptoDevice::createTemporaryKey(const SubjectPublicKeyInfo* info,
                                                  TemporaryKeyUse use) {
    const RSAPublicKey* rsa = rsaKeyOf(info);
    if (!rsa)
        return 0;
    const TemporaryKeyComponents& components = componentsOf(*rsa);
    const OwnedBytes& modulus = components.modulusBytes;
    const OwnedBytes& exponent = components.exponentBytes;
    CK_OBJECT_CLASS objectClass = CKO_PUBLIC_KEY;
    CK_KEY_TYPE keyType = CKK_RSA;
    CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
    CK_ATTRIBUTE head[] = {
        {CKA_CLASS, &objectClass, sizeof objectClass},
        {CKA_KEY_TYPE, &keyType, sizeof keyType},
        {CKA_TOKEN, &no, sizeof no},
        {CKA_PUBLIC_EXPONENT, const_cast<unsigned char*>(exponent.get()), exponent.size()},
        {CKA_MODULUS, const_cast<unsigned char*>(modulus.get()), modulus.size()},
        {CKA_PRIVATE, &yes, sizeof yes},
    };
    CK_ATTRIBUTE attributes[9];
    CK_ULONG count = std::copy(std::begin(head), std::end(head), attributes) - attributes;
    if (use == TemporaryKeyUse::wrap) {
        attributes[count++] = {CKA_WRAP, &yes, sizeof yes};
    } else {
        attributes[count++] = {CKA_ENCRYPT, use == TemporaryKeyUse::encrypt ? &yes : &no, 1};
        attributes[count++] = {CKA_VERIFY, &yes, sizeof yes};
    }
    attributes[count++] = {CKA_MODIFIABLE, &yes, sizeof yes};

    CK_OBJECT_HANDLE handle = 0;
    if (onSession(&CryptokiLibrary::createObject, attributes, count, &handle) != CKR_OK)
        return 0;
    return handle;
}

// ---- Signing ------------------------------------------------------------------------------------

BitString* CryptoDevice::sign(const unsigned char* data, CK_ULONG length) {
    if (signsDigestInfos()) {
        std::unique_ptr<DigestInfo> digestInfo(digest(data, length));
        if (!digestInfo ||
            onSession(&CryptokiLibrary::signInit, &keyMechanism, currentPrivateKey) != CKR_OK)
            return nullptr;
        return signDigestInfo(digestInfo.get());
    }
    if (onSession(&CryptokiLibrary::signInit, &signatureMechanism, currentPrivateKey) != CKR_OK)
        return nullptr;
    return signBytes(data, length);
}

BitString* CryptoDevice::signPrepared(const unsigned char* data, CK_ULONG length) {
    if (onSession(&CryptokiLibrary::signInit, &keyMechanism, currentPrivateKey) != CKR_OK)
        return nullptr;
    return signBytes(data, length);
}

CK_RV CryptoDevice::signInit() {
    if (signViaDigest)
        return digestInit();
    return onSessionQuietly(&CryptokiLibrary::signInit, &signatureMechanism, currentPrivateKey);
}

CK_RV CryptoDevice::signUpdate(const unsigned char* part, CK_ULONG length) {
    if (signViaDigest)
        return digestUpdate(part, length);
    return onSessionQuietly(&CryptokiLibrary::signUpdate, inBytes(part), length);
}

BitString* CryptoDevice::signFinal() {
    if (signViaDigest) {
        std::unique_ptr<DigestInfo> digestInfo(digestFinal());
        if (!digestInfo ||
            onSession(&CryptokiLibrary::signInit, &keyMechanism, currentPrivateKey) != CKR_OK)
            return nullptr;
        return signDigestInfo(digestInfo.get());
    }
    OwnedBytes signature;
    if (!twoCall([&](CK_BYTE_PTR out,
                     CK_ULONG_PTR n) { return onSession(&CryptokiLibrary::signFinal, out, n); },
                 signature))
        return nullptr;
    return new BitString(signature.get(), signature.size());
}

unsigned char* CryptoDevice::prepareRawSignatureBlock(const unsigned char*, CK_ULONG*) {
    return nullptr;
}

BitString* CryptoDevice::signRaw(const unsigned char* data) {
    CK_ULONG length = 0;
    std::unique_ptr<unsigned char[]> block(prepareRawSignatureBlock(data, &length));
    setMechanism(signatureMechanism, CKM_RSA_X_509);
    if (!block ||
        onSession(&CryptokiLibrary::signInit, &signatureMechanism, currentPrivateKey) != CKR_OK)
        return nullptr;
    return signBytes(block.get(), length);
}

int CryptoDevice::selectRawSignature() {
    setMechanism(signatureMechanism, CKM_RSA_X_509);
    return 0;
}

// ---- Verification -------------------------------------------------------------------------------

unsigned char CryptoDevice::verifyWithPublicKeyInfo(const BitString* signature,
                                                    DigestInfo* digestInfo,
                                                    const SubjectPublicKeyInfo* signer) {
    if (!signature || !digestInfo)
        return 0;
    TemporaryObject key(*this, createTemporaryKey(signer, TemporaryKeyUse::verify));
    if (!key.get())
        return 0;
    const SignatureView view = viewOf(signature, vendorType == vendorChrysalis);
    return verifyDigestWithKey(view.bytes, view.length, digestInfo, key.get());
}

unsigned char CryptoDevice::verifyDataWithPublicKeyInfo(const BitString* signature,
                                                        const unsigned char* data, CK_ULONG length,
                                                        const SubjectPublicKeyInfo* signer) {
    if (!signature)
        return 0;
    TemporaryObject key(*this, createTemporaryKey(signer, TemporaryKeyUse::verify));
    if (!key.get())
        return 0;
    const SignatureView view = viewOf(signature, vendorType == vendorChrysalis);
    return verifyDataWithKey(view.bytes, view.length, data, length, key.get());
}

unsigned char CryptoDevice::verifyDigest(const BitString* signature, DigestInfo* digestInfo) {
    if (!signature)
        return 0;
    OwnedBytes bytes = signatureBytes(signature);
    return verifyDigestWithKey(bytes.get(), bytes.size(), digestInfo, currentPublicKey);
}

unsigned char CryptoDevice::verifyData(const BitString* signature, const unsigned char* data,
                                       CK_ULONG length) {
    if (!signature)
        return 0;
    OwnedBytes bytes = signatureBytes(signature);
    return verifyDataWithKey(bytes.get(), bytes.size(), data, length, currentPublicKey);
}

// Signers write the digest algorithm with NULL parameters or without any: both encodings are
// tried, each checked whole by the token.
unsigned char CryptoDevice::verifyDigestWithKey(const unsigned char* signature,
                                                CK_ULONG signatureLength, DigestInfo* digestInfo,
                                                CK_OBJECT_HANDLE key) {
    if (!digestInfo)
        return 0;
    for (unsigned char parametersPresent : {255, 0}) {
        digestInfo->setParametersPresent(parametersPresent);
        if (onSession(&CryptokiLibrary::verifyInit, &keyMechanism, key) != CKR_OK)
            return 0;
        // Encoded in place: the work buffer is not touched again until the token has answered.
        encodeInto(*workBuffer, digestInfo);
        if (onSession(&CryptokiLibrary::verify, inBytes(workBuffer->getData()),
                      CK_ULONG(workBuffer->getLength()), inBytes(signature),
                      signatureLength) == CKR_OK)
            return 255;
    }
    return 0;
}

unsigned char CryptoDevice::verifyDataWithKey(const unsigned char* signature,
                                              CK_ULONG signatureLength, const unsigned char* data,
                                              CK_ULONG length, CK_OBJECT_HANDLE key) {
    if (allZero(signature, signatureLength)) {
        lastRv = CKR_SIGNATURE_INVALID;
        return 0;
    }
    if (signsDigestInfos()) {
        std::unique_ptr<DigestInfo> digestInfo(digest(data, length));
        if (!digestInfo || onSession(&CryptokiLibrary::verifyInit, &keyMechanism, key) != CKR_OK)
            return 0;
        OwnedBytes encoded = encodeDigestInfo(digestInfo.get());
        return onSession(&CryptokiLibrary::verify, encoded.get(), CK_ULONG(encoded.size()),
                         const_cast<CK_BYTE_PTR>(signature), signatureLength) == CKR_OK
                   ? 255
                   : 0;
    }
    if (onSession(&CryptokiLibrary::verifyInit, &signatureMechanism, key) != CKR_OK)
        return 0;
    return onSession(&CryptokiLibrary::verify, inBytes(data), length,
                     const_cast<CK_BYTE_PTR>(signature), signatureLength) == CKR_OK
               ? 255
               : 0;
}
