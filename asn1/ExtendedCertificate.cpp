#include "ExtendedCertificate.h"

#include "BitString.h"
#include "ownedCopy.h"

ExtendedCertificate::ExtendedCertificate() = default;

ExtendedCertificate::ExtendedCertificate(const ExtendedCertificate& other) = default;

ExtendedCertificate::~ExtendedCertificate() = default;

ExtendedCertificate* ExtendedCertificate::clone() const {
    return new ExtendedCertificate(*this);
}

ExtendedCertificateInfo* ExtendedCertificate::getExtendedCertificateInfo() const {
    return cloneOf(info);
}

void ExtendedCertificate::setExtendedCertificateInfo(const ExtendedCertificateInfo* value) {
    keepCopy(&info, value);
}

BitString* ExtendedCertificate::getSignature() const {
    return cloneOf(signature);
}

unsigned char ExtendedCertificate::encodeWithSignature(SecureBuffer* b) {
    return signAndEncodeUnder(0x30, b);
}

unsigned char ExtendedCertificate::encodeWithSignatureTagged(unsigned char tag, SecureBuffer* b) {
    return signAndEncodeUnder(tag, b);
}
