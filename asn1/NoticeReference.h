// RFC 5280 NoticeReference ::= SEQUENCE { organization DisplayText, noticeNumbers SEQUENCE OF
// INTEGER }. The organization keeps its content octets and the tag it came under (22 IA5String,
// 26 VisibleString, 30 BMPString, 12 UTF8String); each notice number is an INTEGER of at most 8
// content bytes, written minimally.
#pragma once

#include "TextOctets.h"

#include <cstdint>
#include <vector>

class Buffer;

class NoticeReference {
public:
    static constexpr unsigned char tagUtf8String = 12;
    static constexpr unsigned char tagVisibleString = 26;
    static constexpr unsigned char tagBmpString = 30;

    NoticeReference();
    NoticeReference(const NoticeReference&) = delete;
    NoticeReference& operator=(const NoticeReference&) = delete;
    ~NoticeReference();

    NoticeReference* clone() const;
    // The text without its NUL as a VisibleString; null clears.
    void setOrganizationVisible(const char* text);
    // The octets as a UTF8String or BMPString; null clears.
    void setOrganizationUTF8(const unsigned char* bytes, uint32_t n);
    void setOrganizationBMP(const unsigned char* bytes, uint32_t n);
    // New copy of the octets (delete[]), null when absent; the tag (0 when absent); the count.
    unsigned char* getOrganization() const { return organization.newBytes(); }
    unsigned char getOrganizationType() const { return organization.tag(); }
    uint32_t getOrganizationLength() const { return organization.size(); }
    // Replaces the numbers by the count given (null or 0 clears); appends one.
    void setNoticeNumbers(const int64_t* numbers, int count);
    void addNoticeNumber(int64_t number) { noticeNumbers.push_back(number); }
    int getNoticeNumberCount() const { return int(noticeNumbers.size()); }
    // Number i; 0 when out of range.
    int64_t getNoticeNumber(int i) const;

    uint32_t encodedLength(Buffer* b) const;
    void encode(Buffer* b) const;
    // Definite lengths only; the SEQUENCE must be used up.
    int decode(Buffer* b);

private:
    uint32_t numbersLength(Buffer* b) const;
    uint32_t contentLength(Buffer* b) const;

    TextOctets organization;
    std::vector<int64_t> noticeNumbers;
};
