/*
 * Names an OCSP responder by name or by key octets, each in an explicit wrapper. Each setter
 * empties the other member, and both output methods look at the name first and use the key form
 * otherwise.
 */
#include "ResponderID.h"

#include "Buffer.h"
#include "Name.h"
#include "derElement.h"
#include "explicitTag.h"
#include "ownedCopy.h"

namespace {

constexpr unsigned char tagByName = 0xA1;
constexpr unsigned char tagByKey = 0xA2;

}  // namespace

ResponderID::ResponderID() = default;

ResponderID::~ResponderID() = default;

ResponderID* ResponderID::clone() const {
    auto* copy = new ResponderID();
    copy->byName.reset(cloneOf(byName));
    copy->byKey = byKey;
    return copy;
}

void ResponderID::setByName(const Name* name) {
    keepCopy(&byName, name);
    byKey.clear();
}

Name* ResponderID::getByName() const {
    return cloneOf(byName);
}

void ResponderID::setByKey(const unsigned char* bytes, uint32_t n) {
    // A null pointer forces the length to 0, whatever n says.
    byKey.set(bytes, bytes ? n : 0);
    byName.reset();
}

uint32_t ResponderID::encodedLength(Buffer* b) const {
    if (byName)
        return explicitEncodedLength(b, tagByName, *byName);
    // The wrapper's length covers the whole OCTET STRING: a 20-octet key gives 22 inside and 24 in
    // all.
    const uint32_t inner = b->octetStringEncodedLength(byKey.get(), byKey.size());
    return b->headerLength(tagByKey, inner) + inner;
}

void ResponderID::encode(Buffer* b) const {
    if (byName) {
        writeExplicit(b, tagByName, *byName);
        return;
    }
    b->writeHeader(tagByKey, b->octetStringEncodedLength(byKey.get(), byKey.size()));
    b->writeOctetString(byKey.get(), byKey.size());
}

int ResponderID::decode(Buffer* b) {
    unsigned char tag;
    uint32_t length, end;
    if (!b->peekHeader(&tag, &length))
        return 0;
    if (tag == tagByName) {
        byKey.clear();
        // No enclosing end is known here, so no limit is given; ResponseData::decode() compares
        // the position with its own end afterwards.
        return readExplicit(b, tagByName, UINT32_MAX, &byName);
    }
    byName.reset();
    // The wrapper must hold one primitive OCTET STRING (0x04) that ends exactly where the wrapper
    // does.
    return readElementHeader(b, tag, &end) && b->peekByte() == 0x04 &&
                   readOctetStringWithin(b, end, &byKey) && b->getPosition() == end
               ? 1
               : 0;
}
