/*
 * Carries either a plain certificate or an extended one and picks the wire form from which is
 * held. Both decoders go through decodeWith, which looks at the next tag without consuming it and
 * lets the chosen type read the whole element. The setters do not clear each other, so both
 * members can be held at once; encodedLength and encode then both prefer the certificate, and that
 * order must stay the same in the two.
 */
#include "ExtendedCertificateOrCertificate.h"

#include "Buffer.h"
#include "Certificate.h"
#include "ExtendedCertificate.h"
#include "ownedCopy.h"

namespace {
constexpr unsigned char tagExtendedCertificate = 0xA0;
}

ExtendedCertificateOrCertificate::ExtendedCertificateOrCertificate() = default;

ExtendedCertificateOrCertificate::~ExtendedCertificateOrCertificate() = default;

// Copies both members, so an object holding both gives a clone that also encodes as the
// certificate.
ExtendedCertificateOrCertificate* ExtendedCertificateOrCertificate::clone() const {
    auto* copy = new ExtendedCertificateOrCertificate();
    copy->setCertificate(certificate.get());
    copy->setExtendedCertificate(extendedCertificate.get());
    return copy;
}

Certificate* ExtendedCertificateOrCertificate::getCertificate() const {
    return cloneOf(certificate);
}

void ExtendedCertificateOrCertificate::setCertificate(const Certificate* value) {
    keepCopy(&certificate, value);
}

ExtendedCertificate* ExtendedCertificateOrCertificate::getExtendedCertificate() const {
    return cloneOf(extendedCertificate);
}

void ExtendedCertificateOrCertificate::setExtendedCertificate(const ExtendedCertificate* value) {
    keepCopy(&extendedCertificate, value);
}

uint32_t ExtendedCertificateOrCertificate::encodedLength(Buffer* b) const {
    if (certificate)
        return certificate->encodedLength(b);
    // The implicit tag 0xA0 takes the place of the one-octet SEQUENCE tag, so the untagged length
    // also fits the tagged form. With neither member held the length is 0 and encode writes
    // nothing.
    return extendedCertificate ? extendedCertificate->encodedLength(b) : 0;
}

void ExtendedCertificateOrCertificate::encode(Buffer* b) const {
    if (certificate)
        certificate->encode(b);
    else if (extendedCertificate)
        extendedCertificate->encodeTagged(tagExtendedCertificate, b);
}

int ExtendedCertificateOrCertificate::decode(Buffer* b) {
    return decodeWith(b, false);
}

int ExtendedCertificateOrCertificate::decodeInPlace(Buffer* b) {
    return decodeWith(b, true);
}

int ExtendedCertificateOrCertificate::decodeWith(Buffer* b, bool inPlace) {
    // Both are dropped first, so at most one is held after decoding, and neither when no header
    // can be read.
    certificate.reset();
    extendedCertificate.reset();
    unsigned char tag;
    uint32_t length;
    if (!b->peekHeader(&tag, &length))
        return 0;
    if (tag == tagExtendedCertificate) {
        extendedCertificate.reset(new ExtendedCertificate());
        return inPlace ? extendedCertificate->decodeTaggedInPlace(tag, b)
                       : extendedCertificate->decodeTagged(tag, b);
    }
    certificate.reset(new Certificate());
    return inPlace ? certificate->decodeInPlace(b) : certificate->decode(b);
}
