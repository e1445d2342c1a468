/*
 * Reads and writes one time-stamp token with an optional revocation list behind it. Both decode
 * methods run through decodeWith, which measures the token before decoding it, so that the list
 * can be found even when the token was read only in part.
 */
#include "TimeStampAndCRL.h"

#include "BerFrame.h"
#include "Buffer.h"
#include "CertificateList.h"
#include "TimeStampToken.h"
#include "berElement.h"
#include "ownedCopy.h"

TimeStampAndCRL::TimeStampAndCRL() = default;

TimeStampAndCRL::~TimeStampAndCRL() = default;

// Goes through the setters, which copy deeply and accept an absent member; the token's copy is
// held as a ContentInfo.
TimeStampAndCRL* TimeStampAndCRL::clone() const {
    auto* copy = new TimeStampAndCRL();
    copy->setTimeStamp(timeStamp.get());
    copy->setCrl(crl.get());
    return copy;
}

void TimeStampAndCRL::setTimeStamp(const ContentInfo* token) {
    keepCopy(&timeStamp, token);
}

ContentInfo* TimeStampAndCRL::getTimeStamp() const {
    return cloneOf(timeStamp);
}

void TimeStampAndCRL::setCrl(const CertificateList* list) {
    keepCopy(&crl, list);
}

CertificateList* TimeStampAndCRL::getCrl() const {
    return cloneOf(crl);
}

uint32_t TimeStampAndCRL::contentLength(Buffer* b) const {
    return (timeStamp ? timeStamp->encodedLength(b) : 0) + (crl ? crl->encodedLength(b) : 0);
}

uint32_t TimeStampAndCRL::encodedLength(Buffer* b) const {
    return b->sequenceEncodedLength(contentLength(b));
}

void TimeStampAndCRL::encode(Buffer* b) const {
    b->writeSequenceHeader(contentLength(b));
    if (timeStamp)
        timeStamp->encode(b);
    if (crl)
        crl->encode(b);
}

int TimeStampAndCRL::decode(Buffer* b) {
    return decodeWith(b, false);
}

int TimeStampAndCRL::decodeInPlace(Buffer* b) {
    return decodeWith(b, true);
}

int TimeStampAndCRL::decodeWith(Buffer* b, bool inPlace) {
    timeStamp.reset(new TimeStampToken());
    crl.reset();
    BerFrame frame;
    uint32_t span;
    if (!frame.open(b, 0x30) || frame.atEnd(b) || !measureBerElement(b, &span))
        return 0;
    // Must be computed before the token is decoded, while the position is still at its first byte.
    const uint32_t tokenEnd = b->getPosition() + span;
    const int result = inPlace ? timeStamp->decodeInPlace(b) : timeStamp->decode(b);
    // A full read (1) has to end exactly at the measured end; a partial one (2) may stop earlier
    // and is moved on below.
    if (!result || (result == 1 && b->getPosition() != tokenEnd))
        return 0;
    // The rest of a token whose certificates failed was not read.
    b->setPosition(tokenEnd);
    // The token was measured on its own, so its end may lie beyond the enclosing SEQUENCE.
    if (frame.isPast(b))
        return 0;
    if (!frame.atEnd(b)) {
        crl.reset(new CertificateList());
        if (!(inPlace ? crl->decodeInPlace(b) : crl->decode(b)))
            return 0;
    }
    // The token's 1 or 2 is passed on only when the SEQUENCE closes properly; a list that fails
    // gives 0 even after a token that gave 2.
    return frame.close(b) ? result : 0;
}
