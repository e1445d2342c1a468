// RFC 5280 UserNotice ::= SEQUENCE { noticeRef NoticeReference OPTIONAL, explicitText DisplayText
// OPTIONAL }. The explicit text keeps its content octets and the tag it came under, whatever it
// is (12 UTF8String, 22 IA5String, 26 VisibleString, 30 BMPString); the text setters store the
// characters without their NUL.
#pragma once

#include "TextOctets.h"

#include <cstdint>
#include <memory>

class Buffer;
class NoticeReference;

class UserNotice {
public:
    UserNotice();
    UserNotice(const UserNotice&) = delete;
    UserNotice& operator=(const UserNotice&) = delete;
    ~UserNotice();

    UserNotice* clone() const;
    // Copy in (null clears) and out (delete by the caller; null when absent).
    void setNoticeRef(const NoticeReference* reference);
    NoticeReference* getNoticeRef() const;
    const NoticeReference* peekNoticeRef() const { return noticeRef.get(); }
    // The text without its NUL as a VisibleString (26) or UTF8String (12); null clears.
    void setExplicitTextVisible(const char* text);
    void setExplicitTextUTF8(const char* text);
    // The octets as a BMPString (30); null clears.
    void setExplicitTextBMP(const unsigned char* bytes, uint32_t n);
    // New copy of the octets (delete[]), null when absent; the tag (0 when absent); the count.
    unsigned char* getExplicitText() const { return explicitText.newBytes(); }
    unsigned char getExplicitTextType() const { return explicitText.tag(); }
    uint32_t getExplicitTextLength() const { return explicitText.size(); }
    // 255 when neither has a noticeRef and both explicit texts have the same type and octets.
    unsigned char equals(const UserNotice* other) const;

    uint32_t encodedLength(Buffer* b) const;
    void encode(Buffer* b) const;
    // Definite lengths only; the SEQUENCE must be used up.
    int decode(Buffer* b);

private:
    uint32_t contentLength(Buffer* b) const;

    std::unique_ptr<NoticeReference> noticeRef;
    TextOctets explicitText;
};
