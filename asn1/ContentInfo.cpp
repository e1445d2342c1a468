#include "ContentInfo.h"

#include "BerFrame.h"
#include "Buffer.h"
#include "CMSDigestedData.h"
#include "CMSSignedData.h"
#include "Content.h"
#include "EncryptedData.h"
#include "ObjectIdentifier.h"
#include "PKCS7DigestedData.h"
#include "PKCS7SignedData.h"
#include "PlainData.h"
#include "TimeStampedData.h"
#include "contentTypes.h"

namespace {

constexpr unsigned char tagSequence = 0x30;
constexpr unsigned char tagContent = 0xA0;
// Envelopes nest through signed and digested data; real ones go a few levels deep, and a cap keeps
// hostile nesting from exhausting the stack.
constexpr int maxNesting = 32;

thread_local int nesting = 0;

// Counts one ContentInfo being decoded on this thread for as long as it lives.
class NestingGuard {
public:
    NestingGuard() { ++nesting; }
    ~NestingGuard() { --nesting; }
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;
    bool withinLimit() const { return nesting <= maxNesting; }
};

// A new content of the class the type and the version ahead name; null when there is none. A type
// outside the table gives plain data when asked to.
Content* newContentFor(const ObjectIdentifier& type, Buffer* b, bool otherTypesAsData) {
    if (type.equalsText(contentTypeData))
        return new PlainData();
    if (type.equalsText(contentTypeSignedData)) {
        switch (SignedData::probeVersion(b)) {
        case 1:
            return new PKCS7SignedData();
        case 3:
        case 4:
        case 5:
            return new CMSSignedData();
        default:
            return nullptr;
        }
    }
    if (type.equalsText(contentTypeDigestedData)) {
        switch (DigestedData::probeVersion(b)) {
        case 0:
            return new PKCS7DigestedData();
        case 2:
        case 4:
            return new CMSDigestedData();
        default:
            return nullptr;
        }
    }
    if (type.equalsText(contentTypeEncryptedData))
        return new EncryptedData();
    if (type.equalsText(contentTypeTimeStampedData))
        return new TimeStampedData();
    return otherTypesAsData ? new PlainData() : nullptr;
}

}  // namespace

ContentInfo::ContentInfo() = default;

ContentInfo::ContentInfo(const char* oidText) {
    setContentType(oidText);
}

ContentInfo::~ContentInfo() = default;

ContentInfo* ContentInfo::clone() const {
    auto* copy = new ContentInfo();
    if (contentType)
        copy->contentType.reset(contentType->clone());
    copy->setContent(content.get());
    return copy;
}

void ContentInfo::setContentType(const char* oidText) {
    contentType.reset(oidText ? new ObjectIdentifier(oidText) : nullptr);
}

char* ContentInfo::getContentType() const {
    return contentType ? contentType->toText() : nullptr;
}

unsigned char ContentInfo::hasContentType(const char* oidText) const {
    return contentType && oidText ? contentType->equalsText(oidText) : 0;
}

void ContentInfo::setContent(const Content* value) {
    content.reset(value ? value->clone() : nullptr);
}

Content* ContentInfo::getContent() const {
    return content ? content->clone() : nullptr;
}

uint32_t ContentInfo::contentLength(Buffer* b) const {
    return content ? content->encodedLength(b) : 0;
}

uint32_t ContentInfo::encodedLength(Buffer* b) const {
    uint32_t n = b->objectIdentifierEncodedLength(contentType.get());
    if (content) {
        uint32_t inner = contentLength(b);
        n += b->headerLength(tagContent, inner) + inner;
    }
    return b->sequenceEncodedLength(n);
}

void ContentInfo::encode(Buffer* b) const {
    uint32_t inner = contentLength(b);
    uint32_t n = b->objectIdentifierEncodedLength(contentType.get());
    if (content)
        n += b->headerLength(tagContent, inner) + inner;
    b->writeSequenceHeader(n);
    b->writeObjectIdentifier(contentType.get());
    if (content) {
        b->writeHeader(tagContent, inner);
        content->encode(b);
    }
}

uint32_t ContentInfo::encodedLengthIndefinite(Buffer* b) const {
    uint32_t n = b->sequenceIndefiniteHeaderLength() +
                 b->objectIdentifierEncodedLength(contentType.get()) + b->endOfContentsLength();
    if (content)
        n += b->indefiniteHeaderLength(tagContent) + contentLength(b) + b->endOfContentsLength();
    return n;
}

void ContentInfo::encodeIndefinite(Buffer* b) const {
    b->writeSequenceIndefiniteHeader();
    b->writeObjectIdentifier(contentType.get());
    if (content) {
        b->writeIndefiniteHeader(tagContent);
        content->encode(b);
        b->writeEndOfContents();
    }
    b->writeEndOfContents();
}

int ContentInfo::decode(Buffer* b) {
    return decodeWith(b, false, false);
}

int ContentInfo::decodeInPlace(Buffer* b) {
    return decodeWith(b, true, false);
}

int ContentInfo::decodeSignedContent(Buffer* b, bool inPlace) {
    return decodeWith(b, inPlace, true);
}

int ContentInfo::decodeWith(Buffer* b, bool inPlace, bool otherTypesAsData) {
    content.reset();
    contentType.reset(new ObjectIdentifier());
    NestingGuard guard;
    if (!guard.withinLimit())
        return 0;
    BerFrame outer, explicitTag;
    if (!outer.open(b, tagSequence) || !outer.holdsField(b) ||
        !b->readObjectIdentifier(contentType.get()))
        return 0;
    if (outer.atEnd(b))
        return outer.close(b);
    if (!explicitTag.open(b, tagContent) || !explicitTag.holdsField(b))
        return 0;
    content.reset(newContentFor(*contentType, b, otherTypesAsData));
    if (!content)
        return 0;
    int result = inPlace ? content->decodeInPlace(b) : content->decode(b);
    if (result != 1)
        return result;
    // Under a definite SEQUENCE the length of a definite [0] is not held against what the content
    // used: only the content's own decoder and the SEQUENCE's end decide. Under an indefinite one
    // the [0] must end where its header says, so that the end-of-contents that follows is not
    // taken from inside it.
    if ((!outer.isDefinite() || !explicitTag.isDefinite()) && !explicitTag.close(b))
        return 0;
    return outer.close(b);
}
