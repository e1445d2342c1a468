/*
 * Copies an OCSP reply and converts it to and from its encoding. Writing takes two passes, because
 * the SEQUENCE header that comes first carries the length of what follows: contentLength and
 * encode must therefore cover the same fields under the same condition. Reading accepts the
 * element only if its fields stop exactly where the header says it ends.
 */
#include "OCSPResponse.h"

#include "Buffer.h"
#include "ResponseBytes.h"
#include "explicitTag.h"
#include "ownedCopy.h"

namespace {

constexpr unsigned char tagSequence = 0x30;
constexpr unsigned char tagResponseBytes = 0xA0;

}  // namespace

OCSPResponse::OCSPResponse() = default;

// Defined here because the header only forward-declares ResponseBytes, and unique_ptr needs the
// complete type to delete it.
OCSPResponse::~OCSPResponse() = default;

OCSPResponse* OCSPResponse::clone() const {
    auto* copy = new OCSPResponse();
    copy->responseStatus = responseStatus;
    copy->setResponseBytes(responseBytes.get());
    return copy;
}

void OCSPResponse::setResponseBytes(const ResponseBytes* value) {
    keepCopy(&responseBytes, value);
}

ResponseBytes* OCSPResponse::getResponseBytes() const {
    return cloneOf(responseBytes);
}

uint32_t OCSPResponse::contentLength(Buffer* b) const {
    return b->enumeratedEncodedLength(responseStatus) +
           (responseBytes ? explicitEncodedLength(b, tagResponseBytes, *responseBytes) : 0);
}

uint32_t OCSPResponse::encodedLength(Buffer* b) const {
    return b->sequenceEncodedLength(contentLength(b));
}

void OCSPResponse::encode(Buffer* b) const {
    b->writeSequenceHeader(contentLength(b));
    b->writeEnumerated(responseStatus);
    if (responseBytes)
        writeExplicit(b, tagResponseBytes, *responseBytes);
}

int OCSPResponse::decode(Buffer* b) {
    uint32_t end;
    if (!readElementHeader(b, tagSequence, &end) || !b->readEnumerated(&responseStatus) ||
        b->getPosition() > end)
        return 0;
    // The bytes 30 03 0A 01 06 end right after the status, so this is a complete reply without
    // responseBytes.
    if (b->getPosition() == end)
        return 1;
    return readExplicit(b, tagResponseBytes, end, &responseBytes) && b->getPosition() == end ? 1
                                                                                             : 0;
}
