/*
 * Pairs a response type identifier with the octets of that response, which are stored and written
 * without being interpreted. A caller checks the type, then decodes the octets itself.
 */
#include "ResponseBytes.h"

#include "Buffer.h"
#include "derElement.h"
#include "oidMember.h"

namespace {

constexpr unsigned char tagSequence = 0x30;

}  // namespace

ResponseBytes::ResponseBytes() = default;

ResponseBytes::~ResponseBytes() = default;

ResponseBytes* ResponseBytes::clone() const {
    auto* copy = new ResponseBytes();
    copy->responseType.reset(responseType ? responseType->clone() : nullptr);
    copy->response = response;
    return copy;
}

void ResponseBytes::setResponseType(const char* oidText) {
    setOidText(&responseType, oidText);
}

char* ResponseBytes::getResponseType() const {
    return oidTextOf(responseType);
}

bool ResponseBytes::hasResponseType(const char* oidText) const {
    // oidIs() answers 255 or 0, reduced here to a bool.
    return oidIs(responseType, oidText) != 0;
}

void ResponseBytes::setResponse(const unsigned char* bytes, uint32_t n) {
    response.set(bytes, bytes ? n : 0);
}

// Both fields are counted unconditionally, as encode() writes both. For id-pkix-ocsp-basic (11
// octets encoded) and a 100-octet response (102 encoded) the content is 113 and the SEQUENCE 115.
uint32_t ResponseBytes::contentLength(Buffer* b) const {
    return b->objectIdentifierEncodedLength(responseType.get()) +
           b->octetStringEncodedLength(response.get(), response.size());
}

uint32_t ResponseBytes::encodedLength(Buffer* b) const {
    return b->sequenceEncodedLength(contentLength(b));
}

void ResponseBytes::encode(Buffer* b) const {
    b->writeSequenceHeader(contentLength(b));
    b->writeObjectIdentifier(responseType.get());
    b->writeOctetString(response.get(), response.size());
}

int ResponseBytes::decode(Buffer* b) {
    uint32_t end;
    if (!readElementHeader(b, tagSequence, &end))
        return 0;
    responseType.reset(new ObjectIdentifier());
    // The identifier is read without a limit, so its end is checked before the octets are read
    // against the same end.
    if (!b->readObjectIdentifier(responseType.get()) || b->getPosition() > end)
        return 0;
    return readOctetStringWithin(b, end, &response) && b->getPosition() == end ? 1 : 0;
}
