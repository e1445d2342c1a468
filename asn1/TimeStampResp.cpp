/*
 * Reads and writes a time-stamp authority's reply, a status with an optional token after it.
 * contentLength and encode skip the same absent members, which keeps the header's length true to
 * the output. decode requires the status and accepts a reply that ends after it.
 */
#include "TimeStampResp.h"

#include "BerFrame.h"
#include "Buffer.h"
#include "PKIStatusInfo.h"
#include "TimeStampToken.h"
#include "ownedCopy.h"

TimeStampResp::TimeStampResp() = default;

TimeStampResp::~TimeStampResp() = default;

TimeStampResp* TimeStampResp::clone() const {
    auto* copy = new TimeStampResp();
    copy->setStatus(status.get());
    copy->setTimeStampToken(timeStampToken.get());
    return copy;
}

void TimeStampResp::setStatus(const PKIStatusInfo* value) {
    keepCopy(&status, value);
}

PKIStatusInfo* TimeStampResp::getStatus() const {
    return cloneOf(status);
}

void TimeStampResp::setTimeStampToken(const ContentInfo* token) {
    keepCopy(&timeStampToken, token);
}

ContentInfo* TimeStampResp::getTimeStampToken() const {
    return cloneOf(timeStampToken);
}

// Gives 0 both when the header cannot be read and when its length field is 0, so a caller cannot
// tell the two apart.
uint32_t TimeStampResp::peekLength(Buffer* b) {
    unsigned char tag;
    uint32_t length;
    return b->peekHeader(&tag, &length) ? length : 0;
}

uint32_t TimeStampResp::contentLength(Buffer* b) const {
    return (status ? status->encodedLength(b) : 0) +
           (timeStampToken ? timeStampToken->encodedLength(b) : 0);
}

uint32_t TimeStampResp::encodedLength(Buffer* b) const {
    return b->sequenceEncodedLength(contentLength(b));
}

void TimeStampResp::encode(Buffer* b) const {
    b->writeSequenceHeader(contentLength(b));
    if (status)
        status->encode(b);
    if (timeStampToken)
        timeStampToken->encode(b);
}

int TimeStampResp::decode(Buffer* b) {
    status.reset(new PKIStatusInfo());
    timeStampToken.reset();
    BerFrame frame;
    if (!frame.open(b, 0x30) || frame.atEnd(b) || !status->decode(b) || frame.isPast(b))
        return 0;
    // A status alone is a complete reply; timeStampToken then stays null.
    if (frame.atEnd(b))
        return frame.close(b);
    timeStampToken.reset(new TimeStampToken());
    int result = timeStampToken->decode(b);
    // Both 0 and 2 leave at once without closing the frame. After a 2 the position is therefore
    // not reliably at the end of the reply, and a caller must not go on reading from it.
    if (result != 1)
        return result;
    return frame.close(b);
}
