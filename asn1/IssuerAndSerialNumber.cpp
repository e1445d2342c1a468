/*
 * Reads and writes a SEQUENCE of an issuer name and a serial number. The name is owned through a
 * pointer and deep-copied in and out, while the serial number is held by value. Encoding skips a
 * null issuer, but decoding treats both fields as required, so set the issuer before encoding.
 */
#include "IssuerAndSerialNumber.h"

#include "BerFrame.h"
#include "Buffer.h"
#include "Name.h"
#include "ownedCopy.h"

namespace {
constexpr unsigned char tagSequence = 0x30;
}

IssuerAndSerialNumber::IssuerAndSerialNumber() = default;

IssuerAndSerialNumber::~IssuerAndSerialNumber() = default;

IssuerAndSerialNumber* IssuerAndSerialNumber::clone() const {
    auto* copy = new IssuerAndSerialNumber();
    copy->setIssuer(issuer.get());
    copy->serialNumber = serialNumber;
    return copy;
}

Name* IssuerAndSerialNumber::getIssuer() const {
    return cloneOf(issuer);
}

void IssuerAndSerialNumber::setIssuer(const Name* name) {
    keepCopy(&issuer, name);
}

uint32_t IssuerAndSerialNumber::contentLength(Buffer* b) const {
    return (issuer ? issuer->encodedLength(b) : 0) + serialNumber.encodedLength(b);
}

uint32_t IssuerAndSerialNumber::encodedLength(Buffer* b) const {
    return b->sequenceEncodedLength(contentLength(b));
}

void IssuerAndSerialNumber::encode(Buffer* b) const {
    b->writeSequenceHeader(contentLength(b));
    if (issuer)
        issuer->encode(b);
    serialNumber.encode(b);
}

int IssuerAndSerialNumber::decode(Buffer* b) {
    BerFrame frame;
    if (!frame.open(b, tagSequence))
        return 0;
    issuer.reset(new Name());
    // The chain stops at the first failure. Each field is read only after the frame confirms it
    // holds one, and close comes last, once both are consumed.
    return frame.holdsField(b) && issuer->decode(b) && frame.holdsField(b) &&
                   serialNumber.decode(b) && frame.close(b)
               ? 1
               : 0;
}
