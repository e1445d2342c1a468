/*
 * Holds an issuer's names, a serial number and an optional unique identifier, and encodes or
 * decodes them as one element. encode and decode are the tagged versions called with the SEQUENCE
 * tag, so an owner can place the same content under an implicit tag. contentLength serves both the
 * size query and the header.
 */
#include "AttCertIssuerSerial.h"

#include "Buffer.h"
#include "GeneralNames.h"
#include "bitBytes.h"
#include "derElement.h"
#include "ownedCopy.h"

namespace {
constexpr unsigned char tagSequence = 0x30;
}

AttCertIssuerSerial::AttCertIssuerSerial() = default;

AttCertIssuerSerial::~AttCertIssuerSerial() = default;

AttCertIssuerSerial* AttCertIssuerSerial::clone() const {
    auto* copy = new AttCertIssuerSerial();
    copy->setIssuer(issuer.get());
    // The serial and the identifier are members held by value, so plain assignment does; the
    // issuer sits behind a pointer and needs the copying setter.
    copy->serial = serial;
    copy->issuerUID = issuerUID;
    return copy;
}

GeneralNames* AttCertIssuerSerial::getIssuer() const {
    return cloneOf(issuer);
}

void AttCertIssuerSerial::setIssuer(const GeneralNames* names) {
    keepCopy(&issuer, names);
}

uint32_t AttCertIssuerSerial::contentLength(Buffer* b) const {
    return (issuer ? issuer->encodedLength(b) : 0) + serial.encodedLength(b) +
           bitBytesLength(b, issuerUID, true);
}

uint32_t AttCertIssuerSerial::encodedLength(Buffer* b) const {
    return b->sequenceEncodedLength(contentLength(b));
}

void AttCertIssuerSerial::encode(Buffer* b) const {
    encodeTagged(tagSequence, b);
}

// Only the outer tag changes with the argument. encodedLength also holds for another tag, provided
// that it takes one byte.
void AttCertIssuerSerial::encodeTagged(unsigned char tag, Buffer* b) const {
    b->writeHeader(tag, contentLength(b));
    if (issuer)
        issuer->encode(b);
    serial.encode(b);
    writeBitBytes(b, issuerUID, true);
}

int AttCertIssuerSerial::decode(Buffer* b) {
    return decodeTagged(tagSequence, b);
}

int AttCertIssuerSerial::decodeTagged(unsigned char tag, Buffer* b) {
    issuer.reset(new GeneralNames());
    // Emptied up front, because an input without the identifier skips the read below and would
    // otherwise keep the old bytes.
    issuerUID.clear();
    uint32_t end;
    if (!readElementHeader(b, tag, &end) || !issuer->decode(b) || !serial.decode(b))
        return 0;
    // Bytes left before end can only be the identifier, so anything readBitBytes refuses fails the
    // whole decode.
    if (b->getPosition() < end && !readBitBytes(b, &issuerUID))
        return 0;
    return b->getPosition() == end ? 1 : 0;
}
