/*
 * Reads signed-data envelopes from disk and writes them back as DER. Reading tries the file's
 * bytes as DER first and falls back to Base64, decoding into the buffer that the envelope keeps
 * beside its signed data. Writing goes through ReplacingFile, where commit is the last step after
 * all the bytes. To add a document without holding it in memory, the head of the envelope is
 * rebuilt with longer lengths, the document is copied in pieces behind it, and the untouched tail
 * of the DER follows.
 */
#include "envelopeFiles.h"

#include "ContentInfo.h"
#include "FileReader.h"
#include "ObjectIdentifier.h"
#include "ReplacingFile.h"
#include "TokenSession.h"
#include "base64Lines.h"
#include "contentTypes.h"
#include "cvCrypto.h"

#include <vector>

namespace {

constexpr unsigned char tagSequence = 0x30;
constexpr unsigned char tagExplicit = 0xA0;
constexpr unsigned char tagOctetString = 0x04;

// ContentInfo { signedData, [0] SignedData }, either length form.
bool decodeSignedData(Buffer* b, CMSSignedData* signedData) {
    // tag and length are used twice, for the outer SEQUENCE and then for the [0]. The && chain
    // also fixes the order of reads, since each read moves the buffer's position to the next
    // element.
    unsigned char tag;
    uint32_t length;
    ObjectIdentifier type;
    return b->readHeader(&tag, &length) && tag == tagSequence && b->readObjectIdentifier(&type) &&
           type.equalsText(contentTypeSignedData) && b->readHeader(&tag, &length) &&
           tag == tagExplicit && signedData->decodeInPlace(b) == 1;
}

// One header of the DER: where it starts, its tag and content length, and its own size.
struct Header {
    uint32_t start = 0;
    unsigned char tag = 0;
    uint32_t length = 0;
    uint32_t size = 0;
};

bool readHeaderAt(Buffer* b, Header* h) {
    h->start = b->getPosition();
    if (!b->readHeader(&h->tag, &h->length))
        return false;
    // The size is measured from the position, so it holds for either length form: 30 82 01 00
    // gives size 4 and length 256.
    h->size = b->getPosition() - h->start;
    return true;
}

bool skipElement(Buffer* b) {
    Header h;
    // The length is compared with the bytes that remain instead of being added to the position, so
    // a huge length cannot wrap past the check.
    if (!readHeaderAt(b, &h) || h.length > b->getLength() - b->getPosition())
        return false;
    b->setPosition(b->getPosition() + h.length);
    return true;
}

// The envelope with the eContent spliced in after the eContentType: everything before the eContent
// (each enclosing header lengthened), and where in the DER the rest starts.
bool headWithContent(const Buffer& der, uint64_t size, Buffer* head, uint32_t* restStart) {
    Buffer b;
    b.attach(der.getData(), der.getLength());
    // ContentInfo, its [0], SignedData and EncapsulatedContentInfo enclose the eContent.
    Header enclosing[4];
    // The skipped elements are, in order, the ContentInfo's type, the SignedData's version and
    // digestAlgorithms, and the eContentType.
    if (!readHeaderAt(&b, &enclosing[0]) || !skipElement(&b) || !readHeaderAt(&b, &enclosing[1]) ||
        !readHeaderAt(&b, &enclosing[2]) || !skipElement(&b) || !skipElement(&b) ||
        !readHeaderAt(&b, &enclosing[3]) || !skipElement(&b))
        return false;
    *restStart = b.getPosition();
    // The innermost SEQUENCE has to end right behind the eContentType. If anything follows there,
    // the envelope already holds an eContent and a second one would be spliced in.
    if (*restStart != enclosing[3].start + enclosing[3].size + enclosing[3].length)
        return false;
    // The narrowing of size relies on the caller having checked it against UINT32_MAX. octets is
    // the whole OCTET STRING element: 1000 bytes of document with a 4-byte header make 1004.
    const uint64_t octets = b.headerLength(tagOctetString, uint32_t(size)) + size;
    if (octets > UINT32_MAX)
        return false;
    uint64_t growth = b.headerLength(tagExplicit, uint32_t(octets)) + octets;
    uint64_t lengths[4];
    // Works from the innermost header outwards, because a longer content can also need a longer
    // header, which the next one out must count. With 1000 bytes, growth starts at 1008; an
    // 11-byte EncapsulatedContentInfo becomes 1019, its header goes from 2 to 4 bytes, and growth
    // rises to 1010.
    for (int i = 3; i >= 0; --i) {
        lengths[i] = enclosing[i].length + growth;
        if (lengths[i] > UINT32_MAX)
            return false;
        growth += b.headerLength(enclosing[i].tag, uint32_t(lengths[i])) - enclosing[i].size;
    }
    for (int i = 0; i < 4; ++i) {
        head->writeHeader(enclosing[i].tag, uint32_t(lengths[i]));
        const uint32_t from = enclosing[i].start + enclosing[i].size;
        // Copies what stands between this header and the next enclosed one, or, for the innermost,
        // the eContentType up to restStart.
        const uint32_t to = i < 3 ? enclosing[i + 1].start : *restStart;
        head->appendBytes(der.getData() + from, to - from);
    }
    head->writeHeader(tagExplicit, uint32_t(octets));
    head->writeHeader(tagOctetString, uint32_t(size));
    return true;
}

// Exactly size bytes of the document, then its end.
bool copyDocument(const char* document, uint64_t size, ReplacingFile* out) {
    FileReader in(document);
    std::vector<unsigned char> piece(fileReadPiece);
    while (in.opened() && out->good()) {
        const ssize_t got = in.read(piece.data(), piece.size());
        // Success needs the end of the file with nothing left to count. A read error, an early end
        // or a byte too many gives false, and an empty document with size 0 succeeds on the first
        // read.
        if (got <= 0 || uint64_t(got) > size)
            return got == 0 && size == 0;
        size -= uint64_t(got);
        out->write(piece.data(), size_t(got));
    }
    return false;
}

}  // namespace

bool readEnvelope(const char* path, EnvelopeFile* envelope) {
    if (!path || !envelope->bytes.loadFile(path))
        return failWith(cvErrMemoryStream, false);
    if (decodeSignedData(&envelope->bytes, &envelope->signedData))
        return true;
    std::vector<unsigned char> decoded;
    if (!base64FromLines(envelope->bytes.getData(), envelope->bytes.getLength(), &decoded) ||
        decoded.empty())
        return failWith(cvErrLoadEnvelope, false);
    // The decoded DER takes the place of the Base64 text in envelope->bytes, because the signed
    // data may point into that buffer.
    envelope->bytes.assign(decoded.data(), uint32_t(decoded.size()));
    return decodeSignedData(&envelope->bytes, &envelope->signedData)
               ? true
               : failWith(cvErrLoadEnvelope, false);
}

void encodeEnvelope(const CMSSignedData& signedData, Buffer* der) {
    ContentInfo info(contentTypeSignedData);
    info.setContent(&signedData);
    info.encode(der);
}

bool writeEnvelope(const Buffer& der, const char* path) {
    ReplacingFile out(path);
    if (out.write(der.getData(), der.getLength()) && out.commit())
        return true;
    return failWith(cvErrWriteEnvelope, false);
}

bool writeEnvelopeWithContent(const Buffer& withoutContent, const char* document, uint64_t size,
                              const char* path) {
    Buffer head;
    uint32_t restStart = 0;
    ReplacingFile out(path);
    // The size check comes first because headWithContent narrows the size to 32 bits. The order of
    // the writes is the order of the bytes in the file, and any failure stops the chain before
    // commit.
    if (size <= UINT32_MAX && headWithContent(withoutContent, size, &head, &restStart) &&
        out.write(head.getData(), head.getLength()) && copyDocument(document, size, &out) &&
        out.write(withoutContent.getData() + restStart, withoutContent.getLength() - restStart) &&
        out.commit())
        return true;
    return failWith(cvErrWriteEnvelope, false);
}
