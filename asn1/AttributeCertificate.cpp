#include "AttributeCertificate.h"

#include "BitString.h"
#include "ownedCopy.h"

AttributeCertificate::AttributeCertificate() = default;

AttributeCertificate::AttributeCertificate(const AttributeCertificate& other) = default;

AttributeCertificate::~AttributeCertificate() = default;

AttributeCertificate* AttributeCertificate::clone() const {
    return new AttributeCertificate(*this);
}

AttributeCertificateInfo* AttributeCertificate::getAcinfo() const {
    return cloneOf(info);
}

void AttributeCertificate::setAcinfo(const AttributeCertificateInfo* value) {
    keepCopy(&info, value);
}

BitString* AttributeCertificate::getSignatureValue() const {
    return cloneOf(signature);
}

unsigned char AttributeCertificate::signAndEncode(SecureBuffer* b) {
    return signAndEncodeUnder(0x30, b);
}

unsigned char AttributeCertificate::signAndEncodeTagged(unsigned char tag, SecureBuffer* b) {
    return signAndEncodeUnder(tag, b);
}
