// RFC 5544 TimeStampAndCRL ::= SEQUENCE { timeStamp TimeStampToken, crl CertificateList OPTIONAL }:
// one link of time-stamped data's evidence chain. The next token stamps the DER of this whole
// element, so encode writes the token's definite ContentInfo form and the CRL as decoded.
//
// A token whose certificates fail (its ContentInfo decode gives 2) is kept as far as it was read;
// reading goes on after the token's whole element, and decode then gives 2. Either length form is
// read.
#pragma once

#include <cstdint>
#include <memory>

class Buffer;
class CertificateList;
class ContentInfo;

class TimeStampAndCRL {
public:
    TimeStampAndCRL();
    TimeStampAndCRL(const TimeStampAndCRL&) = delete;
    TimeStampAndCRL& operator=(const TimeStampAndCRL&) = delete;
    ~TimeStampAndCRL();

    TimeStampAndCRL* clone() const;
    // The token's clone (a plain ContentInfo) in (null clears) and out (null when absent).
    void setTimeStamp(const ContentInfo* token);
    ContentInfo* getTimeStamp() const;
    const ContentInfo* peekTimeStamp() const { return timeStamp.get(); }
    // Copy in (null clears) and out (delete by the caller; null when absent).
    void setCrl(const CertificateList* list);
    CertificateList* getCrl() const;
    const CertificateList* peekCrl() const { return crl.get(); }

    uint32_t encodedLength(Buffer* b) const;
    void encode(Buffer* b) const;
    // 1, 0, or 2 as above; in place, the token's document and the bodies it carries, and the
    // CRL's body, point into the Buffer (see Content).
    int decode(Buffer* b);
    int decodeInPlace(Buffer* b);

private:
    int decodeWith(Buffer* b, bool inPlace);
    uint32_t contentLength(Buffer* b) const;

    std::unique_ptr<ContentInfo> timeStamp;
    std::unique_ptr<CertificateList> crl;
};
