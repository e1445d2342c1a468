#include "SignedStructure.h"

#include "AlgorithmIdentifier.h"
#include "AttributeCertificateInfo.h"
#include "AttributeCertificateInfoV1.h"
#include "BitString.h"
#include "Buffer.h"
#include "CryptoDevice.h"
#include "DigestInfo.h"
#include "ExtendedCertificateInfo.h"
#include "SecureBuffer.h"
#include "derElement.h"
#include "ownedCopy.h"

namespace {
constexpr unsigned char tagSequence = 0x30;
}

template <class Info>
SignedStructure<Info>::SignedStructure() = default;

template <class Info>
SignedStructure<Info>::SignedStructure(const SignedStructure& other)
    : info(cloneOf(other.info)),
      signatureAlgorithm(cloneOf(other.signatureAlgorithm)),
      signature(cloneOf(other.signature)) {}

template <class Info>
SignedStructure<Info>::~SignedStructure() = default;

template <class Info>
AlgorithmIdentifier* SignedStructure<Info>::getSignatureAlgorithm() const {
    return cloneOf(signatureAlgorithm);
}

template <class Info>
void SignedStructure<Info>::setSignatureAlgorithm(const AlgorithmIdentifier* algorithm) {
    keepCopy(&signatureAlgorithm, algorithm);
}

template <class Info>
void SignedStructure<Info>::setSignatureAlgorithm(const char* oidText) {
    signatureAlgorithm.reset(oidText ? new AlgorithmIdentifier(oidText) : nullptr);
}

template <class Info>
void SignedStructure<Info>::setSignatureAlgorithm(std::nullptr_t) {
    signatureAlgorithm.reset();
}

template <class Info>
uint32_t SignedStructure<Info>::contentLength(Buffer* b) const {
    return (info ? info->encodedLength(b) : 0) +
           (signatureAlgorithm ? signatureAlgorithm->encodedLength(b) : 0) +
           (signature ? signature->encodedLength(b) : 0);
}

template <class Info>
uint32_t SignedStructure<Info>::encodedLength(Buffer* b) const {
    return b->sequenceEncodedLength(contentLength(b));
}

template <class Info>
void SignedStructure<Info>::encode(Buffer* b) const {
    encodeTagged(tagSequence, b);
}

template <class Info>
void SignedStructure<Info>::encodeTagged(unsigned char tag, Buffer* b) const {
    b->writeHeader(tag, contentLength(b));
    if (info)
        info->encode(b);
    if (signatureAlgorithm)
        signatureAlgorithm->encode(b);
    if (signature)
        signature->encode(b);
}

template <class Info>
int SignedStructure<Info>::decodeUnder(unsigned char tag, Buffer* b, SecureBuffer* digesting) {
    tbsDigest.reset();
    info.reset(new Info());
    signatureAlgorithm.reset(new AlgorithmIdentifier());
    signature.reset(new BitString());
    uint32_t end;
    if (!readElementHeader(b, tag, &end))
        return 0;
    uint32_t infoStart = b->getPosition();
    if (!info->decode(b) || b->getPosition() > end)
        return 0;
    uint32_t infoEnd = b->getPosition();
    if (!signatureAlgorithm->decode(b))
        return 0;
    if (digesting && digesting->selectSignatureAlgorithm(signatureAlgorithm.get()))
        tbsDigest.reset(digesting->digestRange(infoStart, infoEnd));
    return signature->decode(b) && b->getPosition() == end ? 1 : 0;
}

template <class Info>
int SignedStructure<Info>::decode(Buffer* b) {
    return decodeUnder(tagSequence, b, nullptr);
}

template <class Info>
int SignedStructure<Info>::decodeTagged(unsigned char tag, Buffer* b) {
    return decodeUnder(tag, b, nullptr);
}

template <class Info>
int SignedStructure<Info>::decodeWithTbsDigest(SecureBuffer* b) {
    return decodeUnder(tagSequence, b, b);
}

template <class Info>
int SignedStructure<Info>::decodeTaggedWithTbsDigest(unsigned char tag, SecureBuffer* b) {
    return decodeUnder(tag, b, b);
}

template <class Info>
unsigned char SignedStructure<Info>::signAndEncodeUnder(unsigned char tag, SecureBuffer* b) {
    if (!signature) {
        if (!info || !signatureAlgorithm)
            return 0;
        uint32_t start = b->getLength();
        info->encode(b);
        BitString* made =
            b->selectSignatureAlgorithm(signatureAlgorithm.get()) ? b->signFrom(start) : nullptr;
        b->setLength(start);
        if (!made)
            return 0;
        signature.reset(made);
    }
    b->reserve(b->getLength() + encodedLength(b));
    encodeTagged(tag, b);
    return 255;
}

template <class Info>
unsigned char SignedStructure<Info>::verifySignature(CryptoDevice* device,
                                                     const SubjectPublicKeyInfo* issuer) const {
    if (!device || !tbsDigest || !signature || !signatureAlgorithm ||
        !device->selectSignatureAlgorithm(signatureAlgorithm.get()))
        return 0;
    return device->verifyWithPublicKeyInfo(signature.get(), tbsDigest.get(), issuer);
}

template class SignedStructure<AttributeCertificateInfo>;
template class SignedStructure<AttributeCertificateInfoV1>;
template class SignedStructure<ExtendedCertificateInfo>;
