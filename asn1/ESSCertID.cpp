/*
 * Wraps the hash and serial of ESSCertIDCore in a SEQUENCE; only the outer header is handled here,
 * and decode hands its open frame to the base, which closes it.
 */
#include "ESSCertID.h"

#include "BerFrame.h"
#include "Buffer.h"

ESSCertID::ESSCertID() = default;

ESSCertID::ESSCertID(const ESSCertID& other) = default;

ESSCertID::~ESSCertID() = default;

ESSCertID* ESSCertID::clone() const {
    return new ESSCertID(*this);
}

uint32_t ESSCertID::encodedLength(Buffer* b) const {
    return b->sequenceEncodedLength(hashAndSerialLength(b));
}

void ESSCertID::encode(Buffer* b) const {
    b->writeSequenceHeader(hashAndSerialLength(b));
    encodeHashAndSerial(b);
}

int ESSCertID::decode(Buffer* b) {
    BerFrame frame;
    return frame.open(b, 0x30) && decodeHashAndSerial(b, frame);
}
