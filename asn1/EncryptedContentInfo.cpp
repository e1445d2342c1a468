/*
 * Converts between the BER form of an encrypted content's description and its three fields. Both
 * decoders run through decodeWith, which opens a BerFrame, reads the two mandatory fields and lets
 * the next tag choose how the content is read; a constructed [0] goes on to readSegments. Encoding
 * works from contentLength, which supplies the sequence header before the fields are written.
 */
#include "EncryptedContentInfo.h"

#include "AlgorithmIdentifier.h"
#include "BerFrame.h"
#include "Buffer.h"
#include "ObjectIdentifier.h"
#include "ownedCopy.h"

#include <cstring>

namespace {
constexpr unsigned char tagSequence = 0x30;
constexpr unsigned char tagOctetString = 0x04;
constexpr unsigned char tagPrimitiveContent = 0x80;
constexpr unsigned char tagConstructedContent = 0xA0;

// Reads one segment in place; the bytes of a segment that was itself constructed are joined into
// *joined. 1 for a segment that holds bytes, 0 otherwise.
int readSegment(Buffer* b, const unsigned char** bytes, uint32_t* n,
                std::unique_ptr<unsigned char[]>* joined) {
    // A result of 2 means the bytes were newly allocated, so *joined takes them over. The caller
    // must keep it alive for as long as it uses *bytes.
    int result = b->readOctetStringInPlace(bytes, n);
    if (result == 2)
        joined->reset(const_cast<unsigned char*>(*bytes));
    // A null pointer fails the segment even after a successful read, so the memcpy in readSegments
    // has a real source.
    return result && *bytes ? 1 : 0;
}
}  // namespace

EncryptedContentInfo::EncryptedContentInfo() = default;

EncryptedContentInfo::~EncryptedContentInfo() = default;

EncryptedContentInfo* EncryptedContentInfo::clone() const {
    auto* copy = new EncryptedContentInfo();
    if (contentType)
        copy->contentType.reset(contentType->clone());
    copy->setContentEncryptionAlgorithm(contentEncryptionAlgorithm.get());
    copy->encryptedContent.set(encryptedContent.peek(), encryptedContent.size());
    return copy;
}

void EncryptedContentInfo::setContentType(const char* oidText) {
    contentType.reset(oidText ? new ObjectIdentifier(oidText) : nullptr);
}

char* EncryptedContentInfo::getContentType() const {
    return contentType ? contentType->toText() : nullptr;
}

AlgorithmIdentifier* EncryptedContentInfo::getContentEncryptionAlgorithm() const {
    return cloneOf(contentEncryptionAlgorithm);
}

void EncryptedContentInfo::setContentEncryptionAlgorithm(const AlgorithmIdentifier* algorithm) {
    keepCopy(&contentEncryptionAlgorithm, algorithm);
}

// Must add up exactly what encode writes after the header: an absent algorithm or content counts 0
// here and is skipped there.
uint32_t EncryptedContentInfo::contentLength(Buffer* b) const {
    return b->objectIdentifierEncodedLength(contentType.get()) +
           (contentEncryptionAlgorithm ? contentEncryptionAlgorithm->encodedLength(b) : 0) +
           (encryptedContent.present() ? encryptedContent.writtenLength(b, tagPrimitiveContent)
                                       : 0);
}

uint32_t EncryptedContentInfo::encodedLength(Buffer* b) const {
    return b->sequenceEncodedLength(contentLength(b));
}

void EncryptedContentInfo::encode(Buffer* b) const {
    b->writeSequenceHeader(contentLength(b));
    b->writeObjectIdentifier(contentType.get());
    if (contentEncryptionAlgorithm)
        contentEncryptionAlgorithm->encode(b);
    if (encryptedContent.present())
        encryptedContent.write(b, tagPrimitiveContent);
}

int EncryptedContentInfo::decode(Buffer* b) {
    return decodeWith(b, false);
}

int EncryptedContentInfo::decodeInPlace(Buffer* b) {
    return decodeWith(b, true);
}

int EncryptedContentInfo::readSegments(Buffer* b, const BerFrame& segments, bool inPlace) {
    // A first walk counts and sizes the segments, so that the joined content is allocated once.
    uint32_t start = b->getPosition();
    // The lengths are 32-bit; a 64-bit sum keeps many of them from wrapping before the allocation.
    uint64_t total = 0;
    int count = 0;
    while (!segments.atEnd(b)) {
        const unsigned char* bytes;
        uint32_t n;
        std::unique_ptr<unsigned char[]> joined;
        if (!readSegment(b, &bytes, &n, &joined))
            return 0;
        total += n;
        ++count;
    }
    // The first walk consumed the segments, and they are read again from here.
    b->setPosition(start);
    // A lone segment needs no joining, so it is read directly and may stay borrowed. Any other
    // count, 0 included, ends in owned storage.
    if (count == 1) {
        if (!encryptedContent.read(b, inPlace))
            return 0;
    } else {
        // Segments lie within the data, so their total does too.
        std::unique_ptr<unsigned char[]> content(new unsigned char[total]);
        // Segments 04 03 and 04 02 give count 2 and total 5: the first is copied to offset 0, the
        // second to offset 3, and at ends at 5.
        uint64_t at = 0;
        for (int i = 0; i < count; ++i) {
            const unsigned char* bytes;
            uint32_t n;
            std::unique_ptr<unsigned char[]> joined;
            // The result is not tested because the first walk already read these same segments
            // from the same start.
            readSegment(b, &bytes, &n, &joined);
            std::memcpy(content.get() + at, bytes, n);
            at += n;
        }
        encryptedContent.adopt(content.release(), uint32_t(total));
    }
    return segments.close(b);
}

// Old values go before anything is read, so a failed decode leaves empty or partly filled fields,
// not the previous ones.
int EncryptedContentInfo::decodeWith(Buffer* b, bool inPlace) {
    encryptedContent.clear();
    contentType.reset(new ObjectIdentifier());
    contentEncryptionAlgorithm.reset(new AlgorithmIdentifier());
    BerFrame frame;
    if (!frame.open(b, tagSequence) || !frame.holdsField(b) ||
        !b->readObjectIdentifier(contentType.get()) || !frame.holdsField(b) ||
        !contentEncryptionAlgorithm->decode(b))
        return 0;
    int read;
    switch (frame.nextTag(b)) {
    case 0:
        // No encrypted content.
        read = 1;
        break;
    case tagPrimitiveContent:
        read = encryptedContent.readTagged(b, tagPrimitiveContent, inPlace);
        break;
    case tagOctetString:
        read = encryptedContent.read(b, inPlace);
        break;
    case tagConstructedContent: {
        BerFrame segments;
        read = segments.open(b, tagConstructedContent) && readSegments(b, segments, inPlace);
        break;
    }
    default:
        return 0;
    }
    return read && frame.close(b) ? 1 : 0;
}
