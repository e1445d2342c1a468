// One CRL entry: SEQUENCE { userCertificate INTEGER, revocationDate Time,
// crlEntryExtensions Extensions OPTIONAL }. An entry has extensions only when bytes remain inside
// its SEQUENCE after the date.
#pragma once

#include "BigInteger.h"

#include <cstdint>
#include <memory>

class Buffer;
class Extensions;
class Time;

class RevokedCertificate {
public:
    RevokedCertificate();
    RevokedCertificate(const RevokedCertificate&) = delete;
    RevokedCertificate& operator=(const RevokedCertificate&) = delete;
    ~RevokedCertificate();

    RevokedCertificate* clone() const;

    BigInteger getSerialNumber() const { return userCertificate; }
    const BigInteger& peekSerialNumber() const { return userCertificate; }
    void setSerialNumber(const BigInteger& value);
    // From n big-endian unsigned bytes / from a word.
    void setSerialNumberBytes(const unsigned char* bytes, uint32_t n);
    void setSerialNumberWord(uint64_t value);
    // New text in radix 16 (upper-case, whole bytes) or 10, as TBSCertificate gives it.
    char* getSerialNumberText(int radix) const;
    // Deep copies out (null when absent) and in (null clears).
    Time* getRevocationDate() const;
    void setRevocationDate(const Time* date);
    Extensions* getCrlEntryExtensions() const;
    void setCrlEntryExtensions(const Extensions* list);
    const Time* peekRevocationDate() const { return revocationDate.get(); }
    const Extensions* peekCrlEntryExtensions() const { return crlEntryExtensions.get(); }

    void encode(Buffer* b) const;
    uint32_t encodedLength(Buffer* b) const;
    int decode(Buffer* b);

private:
    uint32_t contentLength(Buffer* b) const;

    BigInteger userCertificate;
    std::unique_ptr<Time> revocationDate;
    std::unique_ptr<Extensions> crlEntryExtensions;
};
