/*
 * Holds one method OID with one location and converts the pair to and from an encoded SEQUENCE.
 * Both members sit in unique_ptrs in which null means absent, and the setters and getters pass
 * copies. contentLength supplies both encodedLength and the header that encode writes, so a change
 * to what encode writes must be made there too.
 */
#include "AccessDescription.h"

#include "Buffer.h"
#include "GeneralName.h"
#include "derElement.h"
#include "oidMember.h"
#include "ownedCopy.h"

namespace {
constexpr unsigned char tagSequence = 0x30;
}

AccessDescription::AccessDescription() = default;

AccessDescription::~AccessDescription() = default;

AccessDescription* AccessDescription::clone() const {
    auto* copy = new AccessDescription();
    copy->accessMethod.reset(cloneOf(accessMethod));
    copy->setAccessLocation(accessLocation.get());
    return copy;
}

void AccessDescription::setAccessMethod(const char* oidText) {
    setOidText(&accessMethod, oidText);
}

char* AccessDescription::getAccessMethod() const {
    return oidTextOf(accessMethod);
}

unsigned char AccessDescription::hasAccessMethod(const char* oidText) const {
    return oidIs(accessMethod, oidText);
}

void AccessDescription::setAccessLocation(const GeneralName* name) {
    keepCopy(&accessLocation, name);
}

GeneralName* AccessDescription::getAccessLocation() const {
    return cloneOf(accessLocation);
}

uint32_t AccessDescription::contentLength(Buffer* b) const {
    return b->objectIdentifierEncodedLength(accessMethod.get()) +
           (accessLocation ? accessLocation->encodedLength(b) : 0);
}

uint32_t AccessDescription::encodedLength(Buffer* b) const {
    return b->sequenceEncodedLength(contentLength(b));
}

void AccessDescription::encode(Buffer* b) const {
    b->writeSequenceHeader(contentLength(b));
    b->writeObjectIdentifier(accessMethod.get());
    if (accessLocation)
        accessLocation->encode(b);
}

int AccessDescription::decode(Buffer* b) {
    // Both members are dropped first, so a reused object cannot keep an old location when the
    // input has none. A failure further down leaves the object partly filled.
    accessMethod.reset();
    accessLocation.reset();
    uint32_t end;
    if (!readElementHeader(b, tagSequence, &end))
        return 0;
    if (!readOptionalOid(b, end, &accessMethod))
        return 0;
    // An OID that ends exactly at end leaves the location null, and the decode still succeeds.
    if (b->getPosition() < end) {
        accessLocation.reset(new GeneralName());
        if (!accessLocation->decode(b))
            return 0;
    }
    return b->getPosition() == end ? 1 : 0;
}
