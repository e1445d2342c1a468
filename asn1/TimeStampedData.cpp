/*
 * Encodes and decodes time-stamped data: a version, an optional URI, metadata and content, and
 * last the evidence, which a decode requires. decode and decodeInPlace share decodeWith, where the
 * next element's tag decides which optional member it fills. contentLength and encode use the same
 * presence tests and the same content tag, so the header fits what follows.
 */
#include "TimeStampedData.h"

#include "BerFrame.h"
#include "Buffer.h"
#include "Evidence.h"
#include "MetaData.h"
#include "ownedCopy.h"

namespace {
constexpr unsigned char tagSequence = 0x30;
constexpr unsigned char tagIa5String = 0x16;
constexpr unsigned char tagOctetString = 0x04;
constexpr unsigned char tagConstructedOctetString = 0x24;
}  // namespace

TimeStampedData::TimeStampedData() = default;

TimeStampedData::TimeStampedData(const TimeStampedData& other)
    : Content(),
      version(other.version),
      dataUri(other.dataUri),
      metaData(cloneOf(other.metaData)),
      content(other.content),
      temporalEvidence(cloneOf(other.temporalEvidence)) {}

TimeStampedData::~TimeStampedData() = default;

TimeStampedData* TimeStampedData::clone() const {
    return new TimeStampedData(*this);
}

// Null makes the URI absent, while an empty text is kept and written as an element without
// content.
void TimeStampedData::setDataUri(const char* uri) {
    dataUri.setText(tagIa5String, uri);
}

void TimeStampedData::setMetaData(const MetaData* value) {
    keepCopy(&metaData, value);
}

MetaData* TimeStampedData::getMetaData() const {
    return cloneOf(metaData);
}

void TimeStampedData::setTemporalEvidence(const Evidence* value) {
    keepCopy(&temporalEvidence, value);
}

Evidence* TimeStampedData::getTemporalEvidence() const {
    return cloneOf(temporalEvidence);
}

uint32_t TimeStampedData::contentLength(Buffer* b) const {
    return b->integerEncodedLength(version) + dataUri.encodedLength(b) +
           (metaData ? metaData->encodedLength(b) : 0) +
           (content.present() ? content.writtenLength(b, tagOctetString) : 0) +
           (temporalEvidence ? temporalEvidence->encodedLength(b) : 0);
}

uint32_t TimeStampedData::encodedLength(Buffer* b) const {
    return b->sequenceEncodedLength(contentLength(b));
}

void TimeStampedData::encode(Buffer* b) const {
    b->writeSequenceHeader(contentLength(b));
    b->writeInteger(version);
    dataUri.encode(b);
    if (metaData)
        metaData->encode(b);
    // The tag passed is 04 whether the content was read under 04 or 24, and contentLength has to
    // pass the same one.
    if (content.present())
        content.write(b, tagOctetString);
    if (temporalEvidence)
        temporalEvidence->encode(b);
}

int TimeStampedData::decode(Buffer* b) {
    return decodeWith(b, false);
}

int TimeStampedData::decodeInPlace(Buffer* b) {
    return decodeWith(b, true);
}

int TimeStampedData::decodeWith(Buffer* b, bool inPlace) {
    dataUri.clear();
    metaData.reset();
    content.clear();
    // The evidence gets its object before anything is read, so after an early failure it is
    // present but empty.
    temporalEvidence.reset(new Evidence());
    BerFrame frame;
    if (!frame.open(b, tagSequence) || frame.atEnd(b) || !b->readInteger(&version))
        return 0;
    // Another tag means the URI is absent and reading goes on; the right tag with an unreadable
    // element fails the whole decode.
    if (frame.nextTag(b) == tagIa5String && !dataUri.read(b, tagIa5String))
        return 0;
    // Any SEQUENCE at this place is taken as the metadata. It is decoded the same way in both
    // modes, so inPlace matters only for the content and the evidence.
    if (frame.nextTag(b) == tagSequence) {
        metaData.reset(new MetaData());
        if (!metaData->decode(b))
            return 0;
    }
    const unsigned char tag = frame.nextTag(b);
    if ((tag == tagOctetString || tag == tagConstructedOctetString) && !content.read(b, inPlace))
        return 0;
    // The evidence is mandatory, so data that ends after the optional elements fails here.
    if (frame.isPast(b) || frame.atEnd(b))
        return 0;
    const int result = inPlace ? temporalEvidence->decodeInPlace(b) : temporalEvidence->decode(b);
    // A 2 from the evidence survives only if the SEQUENCE also closes properly; otherwise 1 and 2
    // alike become 0.
    return result && !frame.isPast(b) && frame.close(b) ? result : 0;
}
