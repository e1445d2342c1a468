/*
 * Holds the body of an OCSP request and converts it to and from DER. The accessors copy, so the
 * body owns its name, list and extensions. Encoding measures the content for the SEQUENCE header
 * and then writes the same fields under the same tests. Decoding looks at the next tag to choose
 * the optional leading fields, requires the request list, and must finish exactly at the end of
 * the body.
 */
#include "TBSRequest.h"

#include "Buffer.h"
#include "Extensions.h"
#include "GeneralName.h"
#include "RequestList.h"
#include "explicitTag.h"
#include "ownedCopy.h"

namespace {

constexpr unsigned char tagSequence = 0x30;
constexpr unsigned char tagVersion = 0xA0;
constexpr unsigned char tagRequestorName = 0xA1;
constexpr unsigned char tagExtensions = 0xA2;

}  // namespace

TBSRequest::TBSRequest() = default;

TBSRequest::~TBSRequest() = default;

TBSRequest* TBSRequest::clone() const {
    auto* copy = new TBSRequest();
    copy->version = version;
    // The mark travels with the version, so the clone also remembers whether the version was
    // received.
    copy->versionPresent = versionPresent;
    copy->setRequestorName(requestorName.get());
    copy->setRequestList(requestList.get());
    copy->setRequestExtensions(requestExtensions.get());
    return copy;
}

void TBSRequest::setRequestorName(const GeneralName* value) {
    keepCopy(&requestorName, value);
}

GeneralName* TBSRequest::getRequestorName() const {
    return cloneOf(requestorName);
}

void TBSRequest::setRequestList(const RequestList* value) {
    keepCopy(&requestList, value);
}

RequestList* TBSRequest::getRequestList() const {
    return cloneOf(requestList);
}

void TBSRequest::setRequestExtensions(const Extensions* value) {
    keepCopy(&requestExtensions, value);
}

Extensions* TBSRequest::getRequestExtensions() const {
    return cloneOf(requestExtensions);
}

uint32_t TBSRequest::contentLength(Buffer* b) const {
    uint32_t n = 0;
    // The same writesVersion test guards the write in encode; the two must change together. A
    // version 0, when written, takes five bytes: A0 03 02 01 00.
    if (writesVersion())
        n += explicitIntegerLength(b, tagVersion, version);
    if (requestorName)
        n += explicitEncodedLength(b, tagRequestorName, *requestorName);
    if (requestList)
        n += requestList->encodedLength(b);
    if (requestExtensions)
        n += explicitEncodedLength(b, tagExtensions, *requestExtensions);
    return n;
}

uint32_t TBSRequest::encodedLength(Buffer* b) const {
    return b->sequenceEncodedLength(contentLength(b));
}

void TBSRequest::encode(Buffer* b) const {
    // The length goes out before the content, so it has to be computed from the fields as they
    // stand now.
    b->writeSequenceHeader(contentLength(b));
    if (writesVersion())
        writeExplicitInteger(b, tagVersion, version);
    if (requestorName)
        writeExplicit(b, tagRequestorName, *requestorName);
    if (requestList)
        requestList->encode(b);
    if (requestExtensions)
        writeExplicit(b, tagExtensions, *requestExtensions);
}

int TBSRequest::decode(Buffer* b) {
    uint32_t end;
    if (!readElementHeader(b, tagSequence, &end))
        return 0;
    // Looking ahead only up to the end keeps a tag that follows the body from being taken for one
    // of its fields.
    if (nextTagBefore(b, end) == tagVersion) {
        if (!readExplicitInteger(b, tagVersion, end, &version))
            return 0;
        // Set only after a successful read, to record that the version came from the input.
        versionPresent = 255;
    }
    // A different tag is no error here, because the name is optional; the element is then left for
    // the request list.
    if (nextTagBefore(b, end) == tagRequestorName &&
        !readExplicit(b, tagRequestorName, end, &requestorName))
        return 0;
    requestList.reset(new RequestList());
    // The list decoder is not told where the body ends, so an overrun is caught afterwards.
    if (!requestList->decode(b) || b->getPosition() > end)
        return 0;
    // A request may stop after its list. Otherwise the remaining bytes must be the [2] extensions
    // alone, ending exactly at the end.
    if (b->getPosition() == end)
        return 1;
    return readExplicit(b, tagExtensions, end, &requestExtensions) && b->getPosition() == end ? 1
                                                                                              : 0;
}
