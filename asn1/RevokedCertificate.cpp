#include "RevokedCertificate.h"

#include "Buffer.h"
#include "Extensions.h"
#include "Time.h"
#include "derElement.h"
#include "ownedCopy.h"

namespace {
constexpr unsigned char tagSequence = 0x30;
}

RevokedCertificate::RevokedCertificate() = default;

RevokedCertificate::~RevokedCertificate() = default;

RevokedCertificate* RevokedCertificate::clone() const {
    auto* copy = new RevokedCertificate();
    copy->userCertificate = userCertificate;
    copy->setRevocationDate(revocationDate.get());
    copy->setCrlEntryExtensions(crlEntryExtensions.get());
    return copy;
}

void RevokedCertificate::setSerialNumber(const BigInteger& value) {
    userCertificate = value;
}

void RevokedCertificate::setSerialNumberBytes(const unsigned char* bytes, uint32_t n) {
    userCertificate.setBytes(bytes, n);
}

void RevokedCertificate::setSerialNumberWord(uint64_t value) {
    userCertificate.setWord(value);
}

char* RevokedCertificate::getSerialNumberText(int radix) const {
    return userCertificate.getText(radix);
}

Time* RevokedCertificate::getRevocationDate() const {
    return cloneOf(revocationDate);
}

void RevokedCertificate::setRevocationDate(const Time* date) {
    keepCopy(&revocationDate, date);
}

Extensions* RevokedCertificate::getCrlEntryExtensions() const {
    return cloneOf(crlEntryExtensions);
}

void RevokedCertificate::setCrlEntryExtensions(const Extensions* list) {
    keepCopy(&crlEntryExtensions, list);
}

uint32_t RevokedCertificate::contentLength(Buffer* b) const {
    return userCertificate.encodedLength(b) +
           (revocationDate ? revocationDate->encodedLength(b) : 0) +
           (crlEntryExtensions ? crlEntryExtensions->encodedLength(b) : 0);
}

uint32_t RevokedCertificate::encodedLength(Buffer* b) const {
    return b->sequenceEncodedLength(contentLength(b));
}

void RevokedCertificate::encode(Buffer* b) const {
    b->writeSequenceHeader(contentLength(b));
    userCertificate.encode(b);
    if (revocationDate)
        revocationDate->encode(b);
    if (crlEntryExtensions)
        crlEntryExtensions->encode(b);
}

int RevokedCertificate::decode(Buffer* b) {
    uint32_t end;
    revocationDate.reset(new Time());
    crlEntryExtensions.reset();
    if (!readElementHeader(b, tagSequence, &end) || !userCertificate.decode(b) ||
        !revocationDate->decode(b) || b->getPosition() > end)
        return 0;
    if (b->getPosition() == end)
        return 1;
    crlEntryExtensions.reset(new Extensions());
    return crlEntryExtensions->decode(b) && b->getPosition() == end ? 1 : 0;
}
