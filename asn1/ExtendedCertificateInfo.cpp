/*
 * Holds a version, a certificate and a set of attributes as one SEQUENCE, and measures, writes and
 * reads it. Both parts are owned copies, so changing the caller's object after a set has no effect
 * here. Encoding works out the content length first, because the header goes out ahead of the
 * fields, while decoding replaces both parts and reads them in the same order.
 */
#include "ExtendedCertificateInfo.h"

#include "Attributes.h"
#include "BerFrame.h"
#include "Buffer.h"
#include "Certificate.h"
#include "ownedCopy.h"

namespace {
constexpr unsigned char tagSequence = 0x30;
}

ExtendedCertificateInfo::ExtendedCertificateInfo() = default;

// Defined here because unique_ptr can delete Certificate and Attributes only where their full
// definitions are included.
ExtendedCertificateInfo::~ExtendedCertificateInfo() = default;

ExtendedCertificateInfo* ExtendedCertificateInfo::clone() const {
    auto* copy = new ExtendedCertificateInfo();
    copy->version = version;
    copy->setCertificate(certificate.get());
    copy->setAttributes(attributes.get());
    return copy;
}

Certificate* ExtendedCertificateInfo::getCertificate() const {
    return cloneOf(certificate);
}

void ExtendedCertificateInfo::setCertificate(const Certificate* value) {
    keepCopy(&certificate, value);
}

Attributes* ExtendedCertificateInfo::getAttributes() const {
    return cloneOf(attributes);
}

void ExtendedCertificateInfo::setAttributes(const Attributes* list) {
    keepCopy(&attributes, list);
}

// Must count exactly the fields encode writes, under the same null tests, or the sequence header
// would announce a wrong length.
uint32_t ExtendedCertificateInfo::contentLength(Buffer* b) const {
    return b->integerEncodedLength(version) + (certificate ? certificate->encodedLength(b) : 0) +
           (attributes ? attributes->encodedLength(b) : 0);
}

uint32_t ExtendedCertificateInfo::encodedLength(Buffer* b) const {
    return b->sequenceEncodedLength(contentLength(b));
}

void ExtendedCertificateInfo::encode(Buffer* b) const {
    b->writeSequenceHeader(contentLength(b));
    b->writeInteger(version);
    if (certificate)
        certificate->encode(b);
    if (attributes)
        attributes->encode(b);
}

int ExtendedCertificateInfo::decode(Buffer* b) {
    // Fresh objects are put in place before reading, so a failed decode does not bring back the
    // earlier certificate or attributes.
    certificate.reset(new Certificate());
    attributes.reset(new Attributes());
    BerFrame frame;
    // The && chain stops at the first failure, and the frame is closed last, once all three fields
    // have been read.
    return frame.open(b, tagSequence) && b->readInteger(&version) && certificate->decode(b) &&
                   attributes->decode(b) && frame.close(b)
               ? 1
               : 0;
}
