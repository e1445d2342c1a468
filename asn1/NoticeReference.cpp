/*
 * Holds an organization text with its tag and a list of notice numbers, and writes and reads them
 * as two nested SEQUENCEs. DER puts lengths before contents, so encode first sums the sizes
 * through contentLength and numbersLength, and these must count exactly what it then writes.
 * decode goes the other way and checks each inner end against the outer one.
 */
#include "NoticeReference.h"

#include "Buffer.h"
#include "derElement.h"

namespace {
constexpr unsigned char tagSequence = 0x30;
}

NoticeReference::NoticeReference() = default;

NoticeReference::~NoticeReference() = default;

NoticeReference* NoticeReference::clone() const {
    auto* copy = new NoticeReference();
    copy->organization = organization;
    copy->noticeNumbers = noticeNumbers;
    return copy;
}

void NoticeReference::setOrganizationVisible(const char* text) {
    organization.setText(tagVisibleString, text);
}

void NoticeReference::setOrganizationUTF8(const unsigned char* bytes, uint32_t n) {
    organization.setBytes(tagUtf8String, bytes, n);
}

void NoticeReference::setOrganizationBMP(const unsigned char* bytes, uint32_t n) {
    organization.setBytes(tagBmpString, bytes, n);
}

void NoticeReference::setNoticeNumbers(const int64_t* numbers, int count) {
    noticeNumbers.clear();
    // The old numbers are already gone here, so a null pointer clears the list even with a
    // positive count.
    if (numbers && count > 0)
        noticeNumbers.assign(numbers, numbers + count);
}

int64_t NoticeReference::getNoticeNumber(int i) const {
    // The sign is tested before the cast, which would turn -1 into a huge index. A stored 0 looks
    // like an index out of range; getNoticeNumberCount tells them apart.
    return i >= 0 && size_t(i) < noticeNumbers.size() ? noticeNumbers[size_t(i)] : 0;
}

uint32_t NoticeReference::numbersLength(Buffer* b) const {
    uint32_t n = 0;
    for (int64_t number : noticeNumbers)
        n += b->longIntegerEncodedLength(number);
    return n;
}

uint32_t NoticeReference::contentLength(Buffer* b) const {
    // For a VisibleString "AB" and the numbers 1 and 2: 4 bytes of text, plus 2 of header and 2 x
    // 3 of INTEGERs, make 12, and encodedLength gives 14.
    return organization.encodedLength(b) + b->sequenceEncodedLength(numbersLength(b));
}

uint32_t NoticeReference::encodedLength(Buffer* b) const {
    return b->sequenceEncodedLength(contentLength(b));
}

void NoticeReference::encode(Buffer* b) const {
    b->writeSequenceHeader(contentLength(b));
    organization.encode(b);
    b->writeSequenceHeader(numbersLength(b));
    for (int64_t number : noticeNumbers)
        b->writeLongInteger(number);
}

int NoticeReference::decode(Buffer* b) {
    noticeNumbers.clear();
    uint32_t end, numbersEnd;
    // The inner SEQUENCE may not claim more than the outer one holds.
    if (!readElementHeader(b, tagSequence, &end) || !organization.read(b, TextOctets::anyTag) ||
        !readElementHeader(b, tagSequence, &numbersEnd) || numbersEnd > end)
        return 0;
    while (b->getPosition() < numbersEnd) {
        int64_t number;
        // A number that starts inside the list but runs past its end is refused. Numbers read
        // before a failure stay in the object.
        if (!b->readLongInteger(&number) || b->getPosition() > numbersEnd)
            return 0;
        noticeNumbers.push_back(number);
    }
    return b->getPosition() == end ? 1 : 0;
}
