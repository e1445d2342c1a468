/*
 * Holds one OCSP answer about a certificate and converts it to and from DER. Setters and getters
 * pass copies, so the object owns its parts. Encoding first sums the content for the header and
 * then writes the fields, so contentLength and encode must agree on presence and order. Decoding
 * reads the three mandatory fields, then hands over to decodeOptional, with the position checked
 * against the end of the SEQUENCE.
 */
#include "SingleResponse.h"

#include "Buffer.h"
#include "CertID.h"
#include "CertStatus.h"
#include "Extensions.h"
#include "Time.h"
#include "explicitTag.h"
#include "generalizedTime.h"
#include "ownedCopy.h"

namespace {

constexpr unsigned char tagSequence = 0x30;
// Context tags combine class 0x80, the constructed bit 0x20 and the number: [0] gives 0xA0, [1]
// gives 0xA1.
constexpr unsigned char tagNextUpdate = 0xA0;
constexpr unsigned char tagExtensions = 0xA1;

}  // namespace

SingleResponse::SingleResponse() = default;

SingleResponse::~SingleResponse() = default;

SingleResponse* SingleResponse::clone() const {
    auto* copy = new SingleResponse();
    copy->setCertID(certID.get());
    copy->setCertStatus(certStatus.get());
    // The times are copied directly because they already passed the GeneralizedTime filter in the
    // setters or in decode.
    copy->thisUpdate.reset(cloneOf(thisUpdate));
    copy->nextUpdate.reset(cloneOf(nextUpdate));
    copy->setSingleExtensions(singleExtensions.get());
    return copy;
}

void SingleResponse::setCertID(const CertID* value) {
    keepCopy(&certID, value);
}

CertID* SingleResponse::getCertID() const {
    return cloneOf(certID);
}

void SingleResponse::setCertStatus(const CertStatus* value) {
    keepCopy(&certStatus, value);
}

CertStatus* SingleResponse::getCertStatus() const {
    return cloneOf(certStatus);
}

void SingleResponse::setThisUpdate(const Time* time) {
    keepGeneralizedTime(&thisUpdate, time);
}

Time* SingleResponse::getThisUpdate() const {
    return cloneOf(thisUpdate);
}

void SingleResponse::setNextUpdate(const Time* time) {
    keepGeneralizedTime(&nextUpdate, time);
}

Time* SingleResponse::getNextUpdate() const {
    return cloneOf(nextUpdate);
}

void SingleResponse::setSingleExtensions(const Extensions* value) {
    keepCopy(&singleExtensions, value);
}

Extensions* SingleResponse::getSingleExtensions() const {
    return cloneOf(singleExtensions);
}

uint32_t SingleResponse::contentLength(Buffer* b) const {
    // An absent field adds nothing. Each test here must match the one in encode, or the header
    // would announce a wrong length.
    return (certID ? certID->encodedLength(b) : 0) +
           (certStatus ? certStatus->encodedLength(b) : 0) +
           (thisUpdate ? thisUpdate->encodedLength(b) : 0) +
           (nextUpdate ? explicitEncodedLength(b, tagNextUpdate, *nextUpdate) : 0) +
           (singleExtensions ? explicitEncodedLength(b, tagExtensions, *singleExtensions) : 0);
}

uint32_t SingleResponse::encodedLength(Buffer* b) const {
    return b->sequenceEncodedLength(contentLength(b));
}

void SingleResponse::encode(Buffer* b) const {
    b->writeSequenceHeader(contentLength(b));
    if (certID)
        certID->encode(b);
    if (certStatus)
        certStatus->encode(b);
    if (thisUpdate)
        thisUpdate->encode(b);
    if (nextUpdate)
        writeExplicit(b, tagNextUpdate, *nextUpdate);
    if (singleExtensions)
        writeExplicit(b, tagExtensions, *singleExtensions);
}

int SingleResponse::decode(Buffer* b) {
    uint32_t end;
    if (!readElementHeader(b, tagSequence, &end))
        return 0;
    certID.reset(new CertID());
    certStatus.reset(new CertStatus());
    // The nested decoders are not given the end, so the position is checked after each one; a
    // field that runs past the SEQUENCE fails the decode.
    if (!certID->decode(b) || b->getPosition() > end || !certStatus->decode(b) ||
        b->getPosition() > end || !readGeneralizedTimeWithin(b, end, &thisUpdate))
        return 0;
    return decodeOptional(b, end);
}

int SingleResponse::decodeOptional(Buffer* b, uint32_t end) {
    // The [0] wrapper must lie inside the body and be filled by its time. With content starting at
    // 102 and 17 bytes long, timeEnd is 119, and the time must stop at exactly 119.
    if (nextTagBefore(b, end) == tagNextUpdate) {
        uint32_t timeEnd;
        if (!readElementHeader(b, tagNextUpdate, &timeEnd) || timeEnd > end ||
            !readGeneralizedTimeWithin(b, timeEnd, &nextUpdate) || b->getPosition() != timeEnd)
            return 0;
    }
    // Both optional fields may be missing, so stopping at the end is success. Any remaining bytes
    // must be the [1] extensions and reach the end exactly.
    if (b->getPosition() == end)
        return 1;
    return readExplicit(b, tagExtensions, end, &singleExtensions) && b->getPosition() == end ? 1
                                                                                             : 0;
}
