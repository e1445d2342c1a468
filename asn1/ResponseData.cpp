/*
 * Holds the body of an OCSP response: version, responder, production time, single responses and
 * extensions, in that order on the wire. Lengths are computed first and the members written after,
 * both passes skipping what is unset. Decoding goes through the same order once, with the version
 * and the extensions optional and the three parts between them required.
 */
#include "ResponseData.h"

#include "Buffer.h"
#include "Extensions.h"
#include "ResponderID.h"
#include "SingleResponseList.h"
#include "Time.h"
#include "explicitTag.h"
#include "generalizedTime.h"
#include "ownedCopy.h"

namespace {

constexpr unsigned char tagSequence = 0x30;
constexpr unsigned char tagVersion = 0xA0;
// The same octet opens a ResponderID given by name. Only the position tells them apart, so the
// fixed reading order matters.
constexpr unsigned char tagExtensions = 0xA1;

}  // namespace

ResponseData::ResponseData() = default;

ResponseData::~ResponseData() = default;

ResponseData* ResponseData::clone() const {
    auto* copy = new ResponseData();
    copy->version = version;
    copy->versionPresent = versionPresent;
    copy->setResponderID(responderID.get());
    // Copied directly, since the stored time has already been through setProducedAt() or decode().
    copy->producedAt.reset(cloneOf(producedAt));
    copy->setResponses(responses.get());
    copy->setResponseExtensions(responseExtensions.get());
    return copy;
}

void ResponseData::setResponderID(const ResponderID* value) {
    keepCopy(&responderID, value);
}

ResponderID* ResponseData::getResponderID() const {
    return cloneOf(responderID);
}

// Unlike the other setters this uses keepGeneralizedTime() in place of a plain copy, as producedAt
// is a GeneralizedTime on the wire.
void ResponseData::setProducedAt(const Time* time) {
    keepGeneralizedTime(&producedAt, time);
}

Time* ResponseData::getProducedAt() const {
    return cloneOf(producedAt);
}

void ResponseData::setResponses(const SingleResponseList* value) {
    keepCopy(&responses, value);
}

SingleResponseList* ResponseData::getResponses() const {
    return cloneOf(responses);
}

void ResponseData::setResponseExtensions(const Extensions* value) {
    keepCopy(&responseExtensions, value);
}

Extensions* ResponseData::getResponseExtensions() const {
    return cloneOf(responseExtensions);
}

// Keep the conditions here identical to those in encode(), since the header is written from this
// sum.
uint32_t ResponseData::contentLength(Buffer* b) const {
    uint32_t n = 0;
    if (writesVersion())
        n += explicitIntegerLength(b, tagVersion, version);
    if (responderID)
        n += responderID->encodedLength(b);
    if (producedAt)
        n += producedAt->encodedLength(b);
    if (responses)
        n += responses->encodedLength(b);
    if (responseExtensions)
        n += explicitEncodedLength(b, tagExtensions, *responseExtensions);
    return n;
}

uint32_t ResponseData::encodedLength(Buffer* b) const {
    return b->sequenceEncodedLength(contentLength(b));
}

void ResponseData::encode(Buffer* b) const {
    b->writeSequenceHeader(contentLength(b));
    if (writesVersion())
        writeExplicitInteger(b, tagVersion, version);
    if (responderID)
        responderID->encode(b);
    if (producedAt)
        producedAt->encode(b);
    if (responses)
        responses->encode(b);
    if (responseExtensions)
        writeExplicit(b, tagExtensions, *responseExtensions);
}

int ResponseData::readVersion(Buffer* b, uint32_t end) {
    if (!readExplicitInteger(b, tagVersion, end, &version))
        return 0;
    // Remembers that a version of 0 was spelled out, which the number alone cannot tell from one
    // left out.
    if (version == 0)
        versionPresent = 255;
    return 1;
}

int ResponseData::decode(Buffer* b) {
    uint32_t end;
    if (!readElementHeader(b, tagSequence, &end))
        return 0;
    // The version is optional, so it is read only when its tag comes next; a responder starts with
    // another tag.
    if (nextTagBefore(b, end) == tagVersion && !readVersion(b, end))
        return 0;
    responderID.reset(new ResponderID());
    responses.reset(new SingleResponseList());
    // Evaluated left to right, which is the wire order. The responder and the list are not given
    // the end, so the position is checked after each; the time reader takes the end itself.
    if (!responderID->decode(b) || b->getPosition() > end ||
        !readGeneralizedTimeWithin(b, end, &producedAt) || !responses->decode(b) ||
        b->getPosition() > end)
        return 0;
    if (b->getPosition() == end)
        return 1;
    // Octets left after the responses must be exactly one extensions wrapper; anything after it
    // fails.
    return readExplicit(b, tagExtensions, end, &responseExtensions) && b->getPosition() == end ? 1
                                                                                               : 0;
}
