// What the two TSTInfo classes share: RFC 3161 TSTInfo ::= SEQUENCE { version INTEGER, policy,
// messageImprint MessageImprint, serialNumber INTEGER, genTime GeneralizedTime, accuracy Accuracy
// OPTIONAL, ordering BOOLEAN DEFAULT FALSE, nonce INTEGER OPTIONAL, tsa [0] EXPLICIT GeneralName
// OPTIONAL, extensions [1] IMPLICIT Extensions OPTIONAL }, with the policy and accuracy classes of
// each.
//
// Only the definite length form is read, and the optional elements only in this order; an element
// out of order, of another tag, or a genTime that is no UTCTime or GeneralizedTime fails, and the
// SEQUENCE must be used up. ordering keeps the byte read and is written only when not 0. A nonce
// is written when present: in TSTInfo when one was read or set, in the variant when it is not 0.
#pragma once

#include "BigInteger.h"

#include <cstdint>
#include <memory>

class Buffer;
class Extensions;
class GeneralName;
class MessageImprint;
class Time;

template <class Policy, class AccuracyType, bool flagsNonce>
class TSTInfoCore {
public:
    TSTInfoCore& operator=(const TSTInfoCore&) = delete;

    int32_t getVersion() const { return version; }
    void setVersion(int32_t value) { version = value; }
    // Copies in (null clears) and out (delete by the caller; null when absent).
    void setMessageImprint(const MessageImprint* value);
    MessageImprint* getMessageImprint() const;
    const MessageImprint* peekMessageImprint() const { return messageImprint.get(); }
    void setGenTime(const Time* value);
    Time* getGenTime() const;
    const Time* peekGenTime() const { return genTime.get(); }
    void setAccuracy(const AccuracyType* value);
    AccuracyType* getAccuracy() const;
    const AccuracyType* peekAccuracy() const { return accuracy.get(); }
    void setTsa(const GeneralName* value);
    GeneralName* getTsa() const;
    const GeneralName* peekTsa() const { return tsa.get(); }
    void setExtensions(const Extensions* value);
    Extensions* getExtensions() const;
    const Extensions* peekExtensions() const { return extensions.get(); }

    void setSerialNumber(unsigned long value) { serialNumber.setWord(value); }
    void setSerialNumber(const BigInteger& value) { serialNumber = value; }
    BigInteger getSerialNumber() const { return serialNumber; }
    // New text (delete[]) in radix 16 or 10; null for any other radix.
    char* getSerialNumberText(int radix) const { return serialNumber.getText(radix); }
    void setNonce(unsigned long value);
    void setNonce(const BigInteger& value);
    BigInteger getNonce() const { return nonce; }
    char* getNonceText(int radix) const { return nonce.getText(radix); }
    // The low byte is kept.
    void setOrdering(int value) { ordering = (unsigned char)value; }
    unsigned char getOrdering() const { return ordering; }

    uint32_t encodedLength(Buffer* b) const;
    void encode(Buffer* b) const;
    int decode(Buffer* b);

protected:
    TSTInfoCore(int32_t initialVersion);
    TSTInfoCore(const TSTInfoCore& other);
    ~TSTInfoCore();

    bool writesNonce() const;

    int32_t version;
    std::unique_ptr<Policy> policy;
    bool noncePresent = false;

private:
    uint32_t contentLength(Buffer* b) const;
    uint32_t tsaLength(Buffer* b) const;
    int decodeOptional(Buffer* b, uint32_t end);
    int decodeElement(Buffer* b, unsigned char tag);

    std::unique_ptr<MessageImprint> messageImprint;
    BigInteger serialNumber;
    std::unique_ptr<Time> genTime;
    std::unique_ptr<AccuracyType> accuracy;
    unsigned char ordering = 0;
    BigInteger nonce;
    std::unique_ptr<GeneralName> tsa;
    std::unique_ptr<Extensions> extensions;
};
