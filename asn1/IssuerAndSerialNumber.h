// IssuerAndSerialNumber ::= SEQUENCE { issuer Name, serialNumber CertificateSerialNumber }: how a
// signer info names the signer's certificate.
#pragma once

#include "BigInteger.h"

#include <cstdint>
#include <memory>

class Buffer;
class Name;

class IssuerAndSerialNumber {
public:
    IssuerAndSerialNumber();
    IssuerAndSerialNumber(const IssuerAndSerialNumber&) = delete;
    IssuerAndSerialNumber& operator=(const IssuerAndSerialNumber&) = delete;
    ~IssuerAndSerialNumber();

    IssuerAndSerialNumber* clone() const;
    // Deep copy out (null when absent) / in (null clears).
    Name* getIssuer() const;
    void setIssuer(const Name* name);
    const Name* peekIssuer() const { return issuer.get(); }
    BigInteger getSerialNumber() const { return serialNumber; }
    void setSerialNumber(const BigInteger& value) { serialNumber = value; }
    void setSerialNumber(unsigned long value) { serialNumber.setWord(value); }
    // New text (delete[]) in radix 16 or 10; null for any other radix.
    char* getSerialNumberText(int radix) const { return serialNumber.getText(radix); }

    uint32_t encodedLength(Buffer* b) const;
    void encode(Buffer* b) const;
    // Definite or indefinite; 1 or 0.
    int decode(Buffer* b);

private:
    uint32_t contentLength(Buffer* b) const;

    std::unique_ptr<Name> issuer;
    BigInteger serialNumber;
};
