/*
 * Reads, stores and writes one CRL entry, keeping the serial as raw INTEGER content octets. Each
 * way of setting the serial ends in keepSerialContent, which picks inline or heap storage, and
 * readers go through serialContent to find it. Encoding puts a header in front of the stored
 * octets, so a decoded serial is written back octet for octet. BigInteger is used only at the
 * edges, for callers that pass or want a number.
 */
#include "RevokedCertificate.h"

#include "Buffer.h"
#include "Extensions.h"
#include "derElement.h"
#include "ownedCopy.h"

#include <cstring>

namespace {

constexpr unsigned char tagInteger = 0x02;
constexpr unsigned char tagSequence = 0x30;

// The hexadecimal text BigInteger::getText(16) gives for non-negative content octets: upper-case
// whole bytes without leading zero bytes, "0" for zero.
char* nonNegativeHex(const unsigned char* content, uint32_t n) {
    static const char digits[] = "0123456789ABCDEF";
    uint32_t first = 0;
    while (first < n && content[first] == 0)
        ++first;
    // Empty content and content of zero bytes alone both end here, since the loop found no byte to
    // print.
    if (first == n) {
        auto* zero = new char[2];
        std::memcpy(zero, "0", 2);
        return zero;
    }
    // Two digits per remaining byte plus the terminator: content 00 8F gives first = 1, so 3 chars
    // hold "8F".
    auto* text = new char[2 * (n - first) + 1];
    char* out = text;
    for (uint32_t i = first; i < n; ++i) {
        *out++ = digits[content[i] >> 4];
        *out++ = digits[content[i] & 0x0F];
    }
    *out = '\0';
    return text;
}

}  // namespace

// A new entry has serial zero, the single content octet 00, so it encodes as 02 01 00.
RevokedCertificate::RevokedCertificate() : serialInline{0}, serialLength(1) {}

RevokedCertificate::~RevokedCertificate() = default;

RevokedCertificate* RevokedCertificate::clone() const {
    auto* copy = new RevokedCertificate();
    copy->keepSerialContent(serialContent(), serialLength);
    copy->revocationDate = revocationDate;
    copy->setCrlEntryExtensions(crlEntryExtensions.get());
    return copy;
}

// A heap block, when there is one, takes precedence over the inline array, so keepSerialContent
// has to release it whenever a short serial is stored.
const unsigned char* RevokedCertificate::serialContent() const {
    return serialHeap ? serialHeap.get() : serialInline;
}

// Up to 24 octets go inline, 25 or more to a new heap block. In both cases the old block is
// released only after the copy, so content may point into it.
void RevokedCertificate::keepSerialContent(const unsigned char* content, uint32_t n) {
    if (n <= inlineSerialSize) {
        std::memcpy(serialInline, content, n);
        serialHeap.reset();
    } else {
        std::unique_ptr<unsigned char[]> heap(new unsigned char[n]);
        std::memcpy(heap.get(), content, n);
        serialHeap = std::move(heap);
    }
    serialLength = n;
}

BigInteger RevokedCertificate::getSerialNumber() const {
    BigInteger value;
    value.setContent(serialContent(), serialLength);
    return value;
}

void RevokedCertificate::setSerialNumber(const BigInteger& value) {
    // BigInteger is made to write its whole INTEGER, then the header is read back; that leaves the
    // position on the first content octet and n as the content length.
    Buffer encoded;
    value.encode(&encoded);
    encoded.setPosition(0);
    unsigned char tag;
    uint32_t n;
    encoded.readHeader(&tag, &n);
    keepSerialContent(encoded.getData() + encoded.getPosition(), n);
}

void RevokedCertificate::setSerialNumberBytes(const unsigned char* bytes, uint32_t n) {
    BigInteger value;
    value.setBytes(bytes, n);
    setSerialNumber(value);
}

void RevokedCertificate::setSerialNumberWord(uint64_t value) {
    setSerialNumber(BigInteger(value));
}

char* RevokedCertificate::getSerialNumberText(int radix) const {
    // A clear top bit in the first octet means a non-negative two's complement value, whose hex
    // text comes straight from the octets. Negative values and other radixes need the BigInteger.
    if (radix == 16 && !(serialContent()[0] & 0x80))
        return nonNegativeHex(serialContent(), serialLength);
    return getSerialNumber().getText(radix);
}

Time* RevokedCertificate::getRevocationDate() const {
    return revocationDate ? new Time(*revocationDate) : nullptr;
}

void RevokedCertificate::setRevocationDate(const Time* date) {
    if (date)
        revocationDate = *date;
    else
        revocationDate.reset();
}

Extensions* RevokedCertificate::getCrlEntryExtensions() const {
    return cloneOf(crlEntryExtensions);
}

void RevokedCertificate::setCrlEntryExtensions(const Extensions* list) {
    keepCopy(&crlEntryExtensions, list);
}

uint32_t RevokedCertificate::contentLength(Buffer* b) const {
    return b->headerLength(tagInteger, serialLength) + serialLength +
           (revocationDate ? revocationDate->encodedLength(b) : 0) +
           (crlEntryExtensions ? crlEntryExtensions->encodedLength(b) : 0);
}

uint32_t RevokedCertificate::encodedLength(Buffer* b) const {
    return b->sequenceEncodedLength(contentLength(b));
}

void RevokedCertificate::encode(Buffer* b) const {
    b->writeSequenceHeader(contentLength(b));
    b->writeHeader(tagInteger, serialLength);
    b->appendBytes(serialContent(), serialLength);
    if (revocationDate)
        revocationDate->encode(b);
    if (crlEntryExtensions)
        crlEntryExtensions->encode(b);
}

int RevokedCertificate::decode(Buffer* b) {
    uint32_t end;
    const unsigned char* serial;
    uint32_t n;
    // Gives the date an empty Time to decode into, held by value.
    revocationDate.emplace();
    crlEntryExtensions.reset();
    if (!readElementHeader(b, tagSequence, &end) || !BigInteger::readContent(b, &serial, &n))
        return 0;
    keepSerialContent(serial, n);
    // The position only moves forward, so this one check catches a serial or a date that ran past
    // the end of the SEQUENCE.
    if (!revocationDate->decode(b) || b->getPosition() > end)
        return 0;
    if (b->getPosition() == end)
        return 1;
    crlEntryExtensions.reset(new Extensions());
    // Extensions must finish exactly at the end; trailing bytes fail the decode.
    return crlEntryExtensions->decode(b) && b->getPosition() == end ? 1 : 0;
}
