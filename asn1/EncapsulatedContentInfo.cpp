/*
 * Pairs a content type with optional content and reads or writes them as a SEQUENCE, the content
 * being an OCTET STRING under an explicit [0] tag. There are two ways out, definite and indefinite
 * length, each with its own length method that must match it. Both decode methods run through
 * decodeWith and differ only in the flag handed on to eContent.
 */
#include "EncapsulatedContentInfo.h"

#include "BerFrame.h"
#include "Buffer.h"
#include "ObjectIdentifier.h"

namespace {
constexpr unsigned char tagSequence = 0x30;
constexpr unsigned char tagOctetString = 0x04;
constexpr unsigned char tagContent = 0xA0;
}  // namespace

EncapsulatedContentInfo::EncapsulatedContentInfo() = default;

EncapsulatedContentInfo::EncapsulatedContentInfo(const char* oidText) {
    setEContentType(oidText);
}

EncapsulatedContentInfo::~EncapsulatedContentInfo() = default;

EncapsulatedContentInfo* EncapsulatedContentInfo::clone() const {
    auto* copy = new EncapsulatedContentInfo();
    if (eContentType)
        copy->eContentType.reset(eContentType->clone());
    copy->eContent.set(eContent.peek(), eContent.size());
    return copy;
}

void EncapsulatedContentInfo::setEContentType(const char* oidText) {
    eContentType.reset(oidText ? new ObjectIdentifier(oidText) : nullptr);
}

char* EncapsulatedContentInfo::getEContentType() const {
    return eContentType ? eContentType->toText() : nullptr;
}

unsigned char EncapsulatedContentInfo::hasEContentType(const char* oidText) const {
    // Gives 0 when either side is null.
    return eContentType && oidText ? eContentType->equalsText(oidText) : 0;
}

uint32_t EncapsulatedContentInfo::contentLength(Buffer* b) const {
    uint32_t n = b->objectIdentifierEncodedLength(eContentType.get());
    if (eContent.present()) {
        // The explicit header counts the whole OCTET STRING, its own header included: for 5 octets
        // written as 04 05 plus data, octets is 7, the header A0 07 adds 2, and n grows by 9.
        uint32_t octets = eContent.writtenLength(b, tagOctetString);
        n += b->headerLength(tagContent, octets) + octets;
    }
    return n;
}

uint32_t EncapsulatedContentInfo::encodedLength(Buffer* b) const {
    return b->sequenceEncodedLength(contentLength(b));
}

void EncapsulatedContentInfo::encode(Buffer* b) const {
    b->writeSequenceHeader(contentLength(b));
    b->writeObjectIdentifier(eContentType.get());
    if (eContent.present()) {
        b->writeHeader(tagContent, eContent.writtenLength(b, tagOctetString));
        eContent.write(b, tagOctetString);
    }
}

uint32_t EncapsulatedContentInfo::encodedLengthIndefinite(Buffer* b) const {
    // Each indefinite header needs its own end-of-contents, so an OCTET STRING of 7 octets in all
    // takes A0 80, the 7 octets and 00 00, which makes 11.
    uint32_t n = b->sequenceIndefiniteHeaderLength() +
                 b->objectIdentifierEncodedLength(eContentType.get()) + b->endOfContentsLength();
    if (eContent.present())
        n += b->indefiniteHeaderLength(tagContent) + eContent.writtenLength(b, tagOctetString) +
             b->endOfContentsLength();
    return n;
}

void EncapsulatedContentInfo::encodeIndefinite(Buffer* b) const {
    b->writeSequenceIndefiniteHeader();
    b->writeObjectIdentifier(eContentType.get());
    if (eContent.present()) {
        b->writeIndefiniteHeader(tagContent);
        eContent.write(b, tagOctetString);
        b->writeEndOfContents();
    }
    // Closes the SEQUENCE; the [0] tag, when written, was closed just before, as the inner one
    // must be.
    b->writeEndOfContents();
}

int EncapsulatedContentInfo::decode(Buffer* b) {
    return decodeWith(b, false);
}

int EncapsulatedContentInfo::decodeInPlace(Buffer* b) {
    return decodeWith(b, true);
}

int EncapsulatedContentInfo::decodeWith(Buffer* b, bool inPlace) {
    eContent.clear();
    // Set before anything is read, so after a failure a non-null type does not mean that one was
    // decoded.
    eContentType.reset(new ObjectIdentifier());
    BerFrame frame, explicitTag;
    if (!frame.open(b, tagSequence) || !frame.holdsField(b) ||
        !b->readObjectIdentifier(eContentType.get()))
        return 0;
    // A SEQUENCE that ends after the type is accepted and leaves eContent cleared.
    if (frame.atEnd(b))
        return frame.close(b);
    // The order of the operands is the order of reading, and the inner tag has to close before the
    // outer frame.
    return explicitTag.open(b, tagContent) && explicitTag.holdsField(b) &&
                   eContent.read(b, inPlace) && explicitTag.close(b) && frame.close(b)
               ? 1
               : 0;
}
