// CMS SignerIdentifier ::= CHOICE { issuerAndSerialNumber, subjectKeyIdentifier [0] IMPLICIT
// OCTET STRING }. Setting one alternative removes the other.
#pragma once

#include "OwnedBytes.h"

#include <cstdint>
#include <memory>

class Buffer;
class IssuerAndSerialNumber;

class SignerIdentifier {
public:
    SignerIdentifier();
    SignerIdentifier(const SignerIdentifier&) = delete;
    SignerIdentifier& operator=(const SignerIdentifier&) = delete;
    ~SignerIdentifier();

    SignerIdentifier* clone() const;
    // Deep copy out, null when the other alternative is chosen; in: a copy, null clears.
    IssuerAndSerialNumber* getIssuerAndSerialNumber() const;
    void setIssuerAndSerialNumber(const IssuerAndSerialNumber* value);
    const IssuerAndSerialNumber* peekIssuerAndSerialNumber() const {
        return issuerAndSerialNumber.get();
    }
    // The key identifier's octets: new copy (delete[]) or null; a copy kept, null leaves none.
    unsigned char* getSubjectKeyIdentifier() const { return subjectKeyIdentifier.copy(); }
    uint32_t getSubjectKeyIdentifierLength() const { return subjectKeyIdentifier.size(); }
    const unsigned char* peekSubjectKeyIdentifier() const { return subjectKeyIdentifier.get(); }
    void setSubjectKeyIdentifier(const unsigned char* bytes, uint32_t n);

    // The chosen alternative; nothing (size 0) when neither is.
    uint32_t encodedLength(Buffer* b) const;
    void encode(Buffer* b) const;
    int decode(Buffer* b);

private:
    std::unique_ptr<IssuerAndSerialNumber> issuerAndSerialNumber;
    OwnedBytes subjectKeyIdentifier;
};
