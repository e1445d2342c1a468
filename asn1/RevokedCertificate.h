// One CRL entry: SEQUENCE { userCertificate INTEGER, revocationDate Time,
// crlEntryExtensions Extensions OPTIONAL }. An entry has extensions only when bytes remain inside
// its SEQUENCE after the date.
//
// A CRL may hold hundreds of thousands of entries, so an entry keeps its serial as the INTEGER's
// content octets (inline up to 24 of them) and its date by value: decoding and encoding an entry
// allocate nothing but the entry, and the serial becomes a BigInteger only when asked for.
#pragma once

#include "BigInteger.h"
#include "Time.h"

#include <cstdint>
#include <memory>
#include <optional>

class Buffer;
class Extensions;

class RevokedCertificate {
public:
    RevokedCertificate();
    RevokedCertificate(const RevokedCertificate&) = delete;
    RevokedCertificate& operator=(const RevokedCertificate&) = delete;
    ~RevokedCertificate();

    RevokedCertificate* clone() const;

    BigInteger getSerialNumber() const;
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
    const Time* peekRevocationDate() const { return revocationDate ? &*revocationDate : nullptr; }
    const Extensions* peekCrlEntryExtensions() const { return crlEntryExtensions.get(); }

    void encode(Buffer* b) const;
    uint32_t encodedLength(Buffer* b) const;
    int decode(Buffer* b);

private:
    static constexpr uint32_t inlineSerialSize = 24;

    uint32_t contentLength(Buffer* b) const;
    const unsigned char* serialContent() const;
    void keepSerialContent(const unsigned char* content, uint32_t n);

    // userCertificate: the content octets of its INTEGER, as read or as BigInteger writes them.
    unsigned char serialInline[inlineSerialSize];
    uint32_t serialLength;
    std::unique_ptr<unsigned char[]> serialHeap;
    std::optional<Time> revocationDate;
    std::unique_ptr<Extensions> crlEntryExtensions;
};
