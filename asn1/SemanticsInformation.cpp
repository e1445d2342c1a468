/*
 * Holds an optional identifier and an optional list of authorities, and converts them to and from
 * a SEQUENCE. The identifier is stored as an object but passes through the public interface as
 * dotted text; the list is copied on the way in and out. contentLength supplies the length that
 * encode writes before the members, so the two must cover the same members.
 */
#include "SemanticsInformation.h"

#include "Buffer.h"
#include "NameRegistrationAuthorities.h"
#include "derElement.h"
#include "oidMember.h"
#include "ownedCopy.h"

namespace {
constexpr unsigned char tagSequence = 0x30;
}

SemanticsInformation::SemanticsInformation() = default;

SemanticsInformation::~SemanticsInformation() = default;

SemanticsInformation* SemanticsInformation::clone() const {
    auto* copy = new SemanticsInformation();
    // Cloned as an object because the setter accepts only dotted text; this avoids a trip through
    // text.
    copy->semanticsIdentifier.reset(cloneOf(semanticsIdentifier));
    copy->setNameRegistrationAuthorities(nameRegistrationAuthorities.get());
    return copy;
}

void SemanticsInformation::setSemanticsIdentifier(const char* oidText) {
    setOidText(&semanticsIdentifier, oidText);
}

char* SemanticsInformation::getSemanticsIdentifier() const {
    return oidTextOf(semanticsIdentifier);
}

void SemanticsInformation::setNameRegistrationAuthorities(const NameRegistrationAuthorities* list) {
    keepCopy(&nameRegistrationAuthorities, list);
}

NameRegistrationAuthorities* SemanticsInformation::getNameRegistrationAuthorities() const {
    return cloneOf(nameRegistrationAuthorities);
}

uint32_t SemanticsInformation::contentLength(Buffer* b) const {
    return b->objectIdentifierEncodedLength(semanticsIdentifier.get()) +
           (nameRegistrationAuthorities ? nameRegistrationAuthorities->encodedLength(b) : 0);
}

uint32_t SemanticsInformation::encodedLength(Buffer* b) const {
    return b->sequenceEncodedLength(contentLength(b));
}

void SemanticsInformation::encode(Buffer* b) const {
    b->writeSequenceHeader(contentLength(b));
    b->writeObjectIdentifier(semanticsIdentifier.get());
    if (nameRegistrationAuthorities)
        nameRegistrationAuthorities->encode(b);
}

int SemanticsInformation::decode(Buffer* b) {
    // Clearing both first means a member that is absent from the input, or not reached before a
    // failure, ends up null.
    semanticsIdentifier.reset();
    nameRegistrationAuthorities.reset();
    uint32_t end;
    if (!readElementHeader(b, tagSequence, &end))
        return 0;
    if (!readOptionalOid(b, end, &semanticsIdentifier))
        return 0;
    // Bytes left after the optional identifier can only be the authorities, so their presence is
    // decided by position alone.
    if (b->getPosition() < end) {
        nameRegistrationAuthorities.reset(new NameRegistrationAuthorities());
        if (!nameRegistrationAuthorities->decode(b))
            return 0;
    }
    // Fails both when bytes are left over and when the list ran past the end of the SEQUENCE.
    return b->getPosition() == end ? 1 : 0;
}
