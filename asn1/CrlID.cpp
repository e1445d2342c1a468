/*
 * Encodes and decodes a CRL reference of three optional fields, each wrapped in its own explicit
 * tag. Encoding first sums the field lengths for the SEQUENCE header, then writes the fields in
 * the same order. Decoding looks at the next tag to tell whether a field is there and holds every
 * wrapper to its stated end. The URL's string tag travels with its text, through cloning too, so
 * that a decoded reference is written back in the form it had.
 */
#include "CrlID.h"

#include "Buffer.h"
#include "Time.h"
#include "derElement.h"
#include "explicitTag.h"
#include "generalizedTime.h"

#include <cstring>

namespace {

constexpr unsigned char tagSequence = 0x30;
constexpr unsigned char tagUrl = 0xA0;
constexpr unsigned char tagNumber = 0xA1;
constexpr unsigned char tagTime = 0xA2;
constexpr unsigned char tagOctetString = 0x04;
constexpr unsigned char tagIa5String = 0x16;

char* copyText(const char* text) {
    if (!text)
        return nullptr;
    // Counts the terminator, so the copy is a complete C string.
    const size_t n = std::strlen(text) + 1;
    auto* copy = new char[n];
    std::memcpy(copy, text, n);
    return copy;
}

}  // namespace

CrlID::CrlID() = default;

CrlID::~CrlID() = default;

CrlID* CrlID::clone() const {
    auto* copy = new CrlID();
    copy->crlUrl.reset(copyText(crlUrl.get()));
    copy->crlUrlTag = crlUrlTag;
    copy->crlNum = crlNum;
    copy->crlTime.reset(crlTime ? crlTime->clone() : nullptr);
    return copy;
}

char* CrlID::getCrlUrl() const {
    return copyText(crlUrl.get());
}

void CrlID::setCrlUrl(const char* text) {
    // The text is copied before the old one is freed, so passing the pointer from peekCrlUrl is
    // fine.
    crlUrl.reset(copyText(text));
    crlUrlTag = tagOctetString;
}

char* CrlID::getCrlNumText(int radix) const {
    return radix == 16 || radix == 10 ? crlNum.getText(radix) : nullptr;
}

Time* CrlID::getCrlTime() const {
    return crlTime ? crlTime->clone() : nullptr;
}

void CrlID::setCrlTime(const Time* time) {
    keepGeneralizedTime(&crlTime, time);
}

uint32_t CrlID::urlLength(Buffer* b) const {
    return crlUrlTag == tagIa5String ? b->textTaggedEncodedLength(crlUrl.get(), tagIa5String)
                                     : b->octetStringTextEncodedLength(crlUrl.get());
}

// Must leave out the same fields as encode, or the SEQUENCE header would state a wrong length. A
// URL string element of 12 octets, for instance, gets a 2-octet A0 header and adds 14.
uint32_t CrlID::contentLength(Buffer* b) const {
    uint32_t n = 0;
    if (crlUrl) {
        const uint32_t inner = urlLength(b);
        n += b->headerLength(tagUrl, inner) + inner;
    }
    // Zero doubles as the mark for an absent number, so a decoded 0 is lost when the reference is
    // written again.
    if (!crlNum.isZero()) {
        const uint32_t inner = crlNum.encodedLength(b);
        n += b->headerLength(tagNumber, inner) + inner;
    }
    if (crlTime)
        n += explicitEncodedLength(b, tagTime, *crlTime);
    return n;
}

uint32_t CrlID::encodedLength(Buffer* b) const {
    return b->sequenceEncodedLength(contentLength(b));
}

void CrlID::encode(Buffer* b) const {
    b->writeSequenceHeader(contentLength(b));
    if (crlUrl) {
        b->writeHeader(tagUrl, urlLength(b));
        if (crlUrlTag == tagIa5String)
            b->writeTextTagged(crlUrl.get(), tagIa5String);
        else
            b->writeOctetStringText(crlUrl.get());
    }
    if (!crlNum.isZero()) {
        b->writeHeader(tagNumber, crlNum.encodedLength(b));
        crlNum.encode(b);
    }
    if (crlTime)
        writeExplicit(b, tagTime, *crlTime);
}

int CrlID::decode(Buffer* b) {
    uint32_t end;
    if (!readElementHeader(b, tagSequence, &end))
        return 0;
    // A tag that doesn't match means the field is absent and is passed over; only a field that is
    // present but malformed fails here.
    if (nextTagBefore(b, end) == tagUrl && !readUrl(b, end))
        return 0;
    if (nextTagBefore(b, end) == tagNumber && !readNumber(b, end))
        return 0;
    if (nextTagBefore(b, end) == tagTime && !readTime(b, end))
        return 0;
    // Catches unknown, repeated and misordered fields. With A1 before A0, the number is read, the
    // time test then meets A0, and the position stays short of the end.
    return b->getPosition() == end ? 1 : 0;
}

int CrlID::readUrl(Buffer* b, uint32_t end) {
    uint32_t urlEnd;
    // The wrapper may not reach past the SEQUENCE that holds it.
    if (!readElementHeader(b, tagUrl, &urlEnd) || urlEnd > end)
        return 0;
    char* text = nullptr;
    const unsigned char tag = b->peekByte();
    int read = 0;
    if (tag == tagOctetString)
        read = b->readOctetStringText(&text);
    else if (tag == tagIa5String)
        read = b->readTextTagged(&text, tagIa5String);
    // With any other string tag nothing was read, so this clears the URL and the call returns 0.
    crlUrl.reset(text);
    // Keeps the tag to the two values that urlLength and encode tell apart.
    crlUrlTag = tag == tagIa5String ? tagIa5String : tagOctetString;
    return read && b->getPosition() == urlEnd ? 1 : 0;
}

int CrlID::readNumber(Buffer* b, uint32_t end) {
    uint32_t numberEnd;
    // The checks run in order: the number is decoded only once its wrapper is known to fit, and it
    // must then fill that wrapper exactly.
    return readElementHeader(b, tagNumber, &numberEnd) && numberEnd <= end && crlNum.decode(b) &&
                   b->getPosition() == numberEnd
               ? 1
               : 0;
}

int CrlID::readTime(Buffer* b, uint32_t end) {
    uint32_t timeEnd;
    return readElementHeader(b, tagTime, &timeEnd) && timeEnd <= end &&
                   readGeneralizedTimeWithin(b, timeEnd, &crlTime) && b->getPosition() == timeEnd
               ? 1
               : 0;
}
