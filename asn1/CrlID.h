// The CRL reference of an OCSP single response (RFC 6960 CrlID, extension 1.3.6.1.5.5.7.48.1.3):
// SEQUENCE { crlUrl [0] EXPLICIT, crlNum [1] EXPLICIT INTEGER, crlTime [2] EXPLICIT
// GeneralizedTime }, each optional and in that order. The URL is read as an OCTET STRING or as the
// IA5String of RFC 6960 and written back in the form read (an OCTET STRING when set here). A crlNum
// of 0 is not written.
#pragma once

#include "BigInteger.h"

#include <cstdint>
#include <memory>

class Buffer;
class Time;

class CrlID {
public:
    CrlID();
    CrlID(const CrlID&) = delete;
    CrlID& operator=(const CrlID&) = delete;
    ~CrlID();

    CrlID* clone() const;

    // New text (delete[]), null when absent; a copy in (null clears).
    char* getCrlUrl() const;
    const char* peekCrlUrl() const { return crlUrl.get(); }
    void setCrlUrl(const char* text);
    // The tag the URL is written under: 0x04 OCTET STRING or 0x16 IA5String.
    unsigned char getCrlUrlTag() const { return crlUrlTag; }
    BigInteger getCrlNum() const { return crlNum; }
    void setCrlNum(const BigInteger& value) { crlNum = value; }
    void setCrlNum(unsigned long value) { crlNum.setWord(value); }
    // Radix 16 or 10, new text; null for other radixes.
    char* getCrlNumText(int radix) const;
    // A copy of a GeneralizedTime; any other time, like null, clears.
    Time* getCrlTime() const;
    void setCrlTime(const Time* time);

    void encode(Buffer* b) const;
    uint32_t encodedLength(Buffer* b) const;
    int decode(Buffer* b);

private:
    uint32_t urlLength(Buffer* b) const;
    uint32_t contentLength(Buffer* b) const;
    int readUrl(Buffer* b, uint32_t end);
    int readNumber(Buffer* b, uint32_t end);
    int readTime(Buffer* b, uint32_t end);

    std::unique_ptr<char[]> crlUrl;
    unsigned char crlUrlTag = 0x04;
    BigInteger crlNum;
    std::unique_ptr<Time> crlTime;
};
