/*
 * Holds the two texts of an EDI party name and moves them to and from a SEQUENCE, or an implicit
 * tag in its place. encode and decode are the tagged versions called with the SEQUENCE tag, so
 * both routes share one body. Texts are copied on the way in and out, so the object alone owns the
 * ones it holds.
 */
#include "EDIPartyName.h"

#include "Buffer.h"
#include "derElement.h"
#include "pkiText.h"

namespace {

constexpr unsigned char tagSequence = 0x30;
constexpr unsigned char tagNameAssigner = 0x80;
constexpr unsigned char tagPartyName = 0x81;

}  // namespace

EDIPartyName::EDIPartyName() = default;

EDIPartyName::~EDIPartyName() = default;

EDIPartyName* EDIPartyName::clone() const {
    auto* copy = new EDIPartyName();
    copy->nameAssigner = textCopy(nameAssigner.get());
    copy->partyName = textCopy(partyName.get());
    return copy;
}

char* EDIPartyName::getNameAssigner() const {
    return newTextCopy(nameAssigner.get());
}

void EDIPartyName::setNameAssigner(const char* text) {
    nameAssigner = textCopy(text);
}

char* EDIPartyName::getPartyName() const {
    return newTextCopy(partyName.get());
}

void EDIPartyName::setPartyName(const char* text) {
    partyName = textCopy(text);
}

uint32_t EDIPartyName::contentLength(Buffer* b) const {
    // Only nameAssigner may be left out; partyName is counted and written even when it is null. A
    // lone partyName "AB" is 81 02 41 42, so 4 octets here and 6 with the SEQUENCE header.
    return (nameAssigner ? b->textTaggedEncodedLength(nameAssigner.get(), tagNameAssigner) : 0) +
           b->textTaggedEncodedLength(partyName.get(), tagPartyName);
}

uint32_t EDIPartyName::encodedLength(Buffer* b) const {
    uint32_t n = contentLength(b);
    return b->headerLength(tagSequence, n) + n;
}

void EDIPartyName::encode(Buffer* b) const {
    encodeTagged(tagSequence, b);
}

void EDIPartyName::encodeTagged(unsigned char tag, Buffer* b) const {
    b->writeHeader(tag, contentLength(b));
    if (nameAssigner)
        b->writeTextTagged(nameAssigner.get(), tagNameAssigner);
    b->writeTextTagged(partyName.get(), tagPartyName);
}

int EDIPartyName::decode(Buffer* b) {
    return decodeTagged(tagSequence, b);
}

int EDIPartyName::decodeTagged(unsigned char tag, Buffer* b) {
    nameAssigner.reset();
    partyName.reset();
    uint32_t end, length;
    unsigned char next;
    if (!readElementHeader(b, tag, &end) || !b->peekHeader(&next, &length))
        return 0;
    char* read = nullptr;
    if (next == tagNameAssigner) {
        int ok = b->readTextTagged(&read, tagNameAssigner);
        // Owned before the result is tested, so text handed back with a failure is still freed.
        nameAssigner.reset(read);
        if (!ok)
            return 0;
    }
    int ok = b->readTextTagged(&read, tagPartyName);
    partyName.reset(read);
    // The end has to match exactly, which turns down both trailing elements and a text that ran
    // past the SEQUENCE.
    return ok && b->getPosition() == end ? 1 : 0;
}
