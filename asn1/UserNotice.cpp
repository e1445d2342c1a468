/*
 * Holds an optional reference and an optional text, and turns them into a SEQUENCE and back. The
 * reference is cloned on its way in and out, so no caller shares the owned one. encode writes the
 * header from contentLength before the fields, so both must cover the same fields.
 */
#include "UserNotice.h"

#include "Buffer.h"
#include "NoticeReference.h"
#include "derElement.h"
#include "ownedCopy.h"

namespace {
constexpr unsigned char tagSequence = 0x30;
constexpr unsigned char tagUtf8String = 12;
constexpr unsigned char tagVisibleString = 26;
constexpr unsigned char tagBmpString = 30;
}  // namespace

UserNotice::UserNotice() = default;

// Defined where NoticeReference is complete, since the unique_ptr member deletes it.
UserNotice::~UserNotice() = default;

UserNotice* UserNotice::clone() const {
    auto* copy = new UserNotice();
    copy->setNoticeRef(noticeRef.get());
    copy->explicitText = explicitText;
    return copy;
}

void UserNotice::setNoticeRef(const NoticeReference* reference) {
    keepCopy(&noticeRef, reference);
}

NoticeReference* UserNotice::getNoticeRef() const {
    return cloneOf(noticeRef);
}

void UserNotice::setExplicitTextVisible(const char* text) {
    explicitText.setText(tagVisibleString, text);
}

void UserNotice::setExplicitTextUTF8(const char* text) {
    explicitText.setText(tagUtf8String, text);
}

void UserNotice::setExplicitTextBMP(const unsigned char* bytes, uint32_t n) {
    explicitText.setBytes(tagBmpString, bytes, n);
}

// A notice with a reference equals none, itself included; a null other gives 0.
unsigned char UserNotice::equals(const UserNotice* other) const {
    return other && !noticeRef && !other->noticeRef ? explicitText.equals(other->explicitText) : 0;
}

uint32_t UserNotice::contentLength(Buffer* b) const {
    return (noticeRef ? noticeRef->encodedLength(b) : 0) + explicitText.encodedLength(b);
}

uint32_t UserNotice::encodedLength(Buffer* b) const {
    return b->sequenceEncodedLength(contentLength(b));
}

void UserNotice::encode(Buffer* b) const {
    b->writeSequenceHeader(contentLength(b));
    if (noticeRef)
        noticeRef->encode(b);
    explicitText.encode(b);
}

int UserNotice::decode(Buffer* b) {
    noticeRef.reset();
    explicitText.clear();
    uint32_t end;
    if (!readElementHeader(b, tagSequence, &end))
        return 0;
    // The end is tested before the peek, so an empty SEQUENCE (30 00) gives a notice with neither
    // field and the byte after it is not examined.
    if (b->getPosition() < end && b->peekByte() == tagSequence) {
        noticeRef.reset(new NoticeReference());
        if (!noticeRef->decode(b) || b->getPosition() > end)
            return 0;
    }
    if (b->getPosition() < end && !explicitText.read(b, TextOctets::anyTag))
        return 0;
    // Fails when the text ran past the end or anything follows it.
    return b->getPosition() == end ? 1 : 0;
}
