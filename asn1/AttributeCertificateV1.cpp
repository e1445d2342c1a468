#include "AttributeCertificateV1.h"

#include "BitString.h"
#include "ownedCopy.h"

AttributeCertificateV1::AttributeCertificateV1() = default;

AttributeCertificateV1::AttributeCertificateV1(const AttributeCertificateV1& other) = default;

AttributeCertificateV1::~AttributeCertificateV1() = default;

AttributeCertificateV1* AttributeCertificateV1::clone() const {
    return new AttributeCertificateV1(*this);
}

AttributeCertificateInfoV1* AttributeCertificateV1::getAcInfo() const {
    return cloneOf(info);
}

void AttributeCertificateV1::setAcInfo(const AttributeCertificateInfoV1* value) {
    keepCopy(&info, value);
}

BitString* AttributeCertificateV1::getSignature() const {
    return cloneOf(signature);
}

unsigned char AttributeCertificateV1::signAndEncode(SecureBuffer* b) {
    return signAndEncodeUnder(0x30, b);
}

unsigned char AttributeCertificateV1::signAndEncodeTagged(unsigned char tag, SecureBuffer* b) {
    return signAndEncodeUnder(tag, b);
}
