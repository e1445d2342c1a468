/*
 * Holds the body of a certificate revocation list and converts it to and from DER. Accessors copy
 * on the way in and out, and an absent field is a null pointer, or -1 for the version. Encoding
 * measures the content before writing it, so contentLength and encode walk the same fields in the
 * same order. Decoding reads the mandatory part first, then decodeOptionalFields recognises the
 * rest by tag until the end of the body.
 */
#include "TBSCertList.h"

#include "AlgorithmIdentifier.h"
#include "Buffer.h"
#include "Extensions.h"
#include "Name.h"
#include "RevokedCertificates.h"
#include "Time.h"
#include "derElement.h"
#include "ownedCopy.h"

namespace {

constexpr unsigned char tagInteger = 0x02;
constexpr unsigned char tagSequence = 0x30;
constexpr unsigned char tagExtensions = 0xA0;

}  // namespace

TBSCertList::TBSCertList() = default;

TBSCertList::~TBSCertList() = default;

TBSCertList* TBSCertList::clone() const {
    // Going through the setters gives the clone its own copies; a null field stays null, since
    // null clears.
    auto* copy = new TBSCertList();
    copy->version = version;
    copy->setSignature(signature.get());
    copy->setIssuer(issuer.get());
    copy->setThisUpdate(thisUpdate.get());
    copy->setNextUpdate(nextUpdate.get());
    copy->setRevokedCertificates(revokedCertificates.get());
    copy->setCrlExtensions(crlExtensions.get());
    return copy;
}

AlgorithmIdentifier* TBSCertList::getSignature() const {
    return cloneOf(signature);
}

void TBSCertList::setSignature(const AlgorithmIdentifier* algorithm) {
    keepCopy(&signature, algorithm);
}

Name* TBSCertList::getIssuer() const {
    return cloneOf(issuer);
}

void TBSCertList::setIssuer(const Name* name) {
    keepCopy(&issuer, name);
}

Time* TBSCertList::getThisUpdate() const {
    return cloneOf(thisUpdate);
}

void TBSCertList::setThisUpdate(const Time* time) {
    keepCopy(&thisUpdate, time);
}

Time* TBSCertList::getNextUpdate() const {
    return cloneOf(nextUpdate);
}

void TBSCertList::setNextUpdate(const Time* time) {
    keepCopy(&nextUpdate, time);
}

RevokedCertificates* TBSCertList::getRevokedCertificates() const {
    return cloneOf(revokedCertificates);
}

void TBSCertList::setRevokedCertificates(const RevokedCertificates* list) {
    keepCopy(&revokedCertificates, list);
}

Extensions* TBSCertList::getCrlExtensions() const {
    return cloneOf(crlExtensions);
}

void TBSCertList::setCrlExtensions(const Extensions* list) {
    keepCopy(&crlExtensions, list);
}

uint32_t TBSCertList::contentLength(Buffer* b) const {
    // A version of -1 takes no bytes, while version 1 takes three: 02 01 01.
    uint32_t n = version != -1 ? b->integerEncodedLength(version) : 0;
    if (signature)
        n += signature->encodedLength(b);
    if (issuer)
        n += issuer->encodedLength(b);
    if (thisUpdate)
        n += thisUpdate->encodedLength(b);
    if (nextUpdate)
        n += nextUpdate->encodedLength(b);
    if (revokedCertificates)
        n += revokedCertificates->encodedLength(b);
    if (crlExtensions) {
        // The EXPLICIT wrapper adds its own header around the complete list. A 40-byte list needs
        // the two bytes A0 28 in front, so it counts 42.
        uint32_t list = crlExtensions->encodedLength(b);
        n += b->headerLength(tagExtensions, list) + list;
    }
    return n;
}

uint32_t TBSCertList::encodedLength(Buffer* b) const {
    return b->sequenceEncodedLength(contentLength(b));
}

void TBSCertList::encode(Buffer* b) const {
    // The header carries the content length, so the whole body is measured before its first field
    // is written.
    b->writeSequenceHeader(contentLength(b));
    if (version != -1)
        b->writeInteger(version);
    if (signature)
        signature->encode(b);
    if (issuer)
        issuer->encode(b);
    if (thisUpdate)
        thisUpdate->encode(b);
    if (nextUpdate)
        nextUpdate->encode(b);
    if (revokedCertificates)
        revokedCertificates->encode(b);
    if (crlExtensions) {
        b->writeHeader(tagExtensions, crlExtensions->encodedLength(b));
        crlExtensions->encode(b);
    }
}

int TBSCertList::decode(Buffer* b) {
    uint32_t end, length;
    unsigned char next;
    // The version has no wrapper, so only the next tag tells whether it is there: 0x02 is a
    // version, while 0x30 already starts the signature algorithm.
    if (!readElementHeader(b, tagSequence, &end) || !b->peekHeader(&next, &length))
        return 0;
    // Cleared first, so that a body without a version does not keep the value held before the
    // decode.
    version = -1;
    if (next == tagInteger && !b->readInteger(&version))
        return 0;
    signature.reset(new AlgorithmIdentifier());
    issuer.reset(new Name());
    thisUpdate.reset(new Time());
    // One check after the three fields is enough here: reading moves forward, so an overrun in an
    // earlier field still shows after the last.
    if (!signature->decode(b) || !issuer->decode(b) || !thisUpdate->decode(b) ||
        b->getPosition() > end)
        return 0;
    return decodeOptionalFields(b, end);
}

int TBSCertList::decodeOptionalFields(Buffer* b, uint32_t end) {
    // Each round reads one element and checks its end, so the loop can only finish normally with
    // the position exactly at the end.
    while (b->getPosition() < end) {
        unsigned char next;
        uint32_t length;
        if (!b->peekHeader(&next, &length))
            return 0;
        // Time is a choice of two types without a tag of its own, so either tag marks nextUpdate.
        // The mandatory thisUpdate has already been consumed by decode.
        if (next == Time::tagUtcTime || next == Time::tagGeneralizedTime) {
            nextUpdate.reset(new Time());
            if (!nextUpdate->decode(b))
                return 0;
        } else if (next == tagSequence) {
            // The earlier SEQUENCE fields, signature and issuer, are behind us, so a 0x30 here
            // means the revoked entries.
            revokedCertificates.reset(new RevokedCertificates());
            if (!revokedCertificates->decode(b))
                return 0;
        } else if (next == tagExtensions) {
            uint32_t listEnd;
            crlExtensions.reset(new Extensions());
            // The extensions close the body: the wrapper must end where the body ends and the list
            // must fill the wrapper. If end is 500, a wrapper ending at 490 fails even when its
            // list is well formed.
            return readElementHeader(b, tagExtensions, &listEnd) && listEnd == end &&
                           crlExtensions->decode(b) && b->getPosition() == end
                       ? 1
                       : 0;
        } else {
            return 0;
        }
        // An element may start inside the body and still run past it; this refuses that before the
        // next round.
        if (b->getPosition() > end)
            return 0;
    }
    return 1;
}
