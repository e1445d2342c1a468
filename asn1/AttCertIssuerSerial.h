// RFC 3281 IssuerSerial ::= SEQUENCE { issuer GeneralNames, serial CertificateSerialNumber,
// issuerUID UniqueIdentifier OPTIONAL }: the certificate an attribute certificate's holder or
// issuer refers to.
#pragma once

#include "BigInteger.h"
#include "OwnedBytes.h"

#include <cstdint>
#include <memory>

class Buffer;
class GeneralNames;

class AttCertIssuerSerial {
public:
    AttCertIssuerSerial();
    AttCertIssuerSerial(const AttCertIssuerSerial&) = delete;
    AttCertIssuerSerial& operator=(const AttCertIssuerSerial&) = delete;
    ~AttCertIssuerSerial();

    AttCertIssuerSerial* clone() const;
    // Deep copy out (null when absent) / in (null clears).
    GeneralNames* getIssuer() const;
    void setIssuer(const GeneralNames* names);
    const GeneralNames* peekIssuer() const { return issuer.get(); }
    BigInteger getSerial() const { return serial; }
    void setSerial(const BigInteger& value) { serial = value; }
    void setSerialWord(uint64_t value) { serial.setWord(value); }
    // New text (delete[]) in radix 16 or 10; null for any other radix.
    char* getSerialText(int radix) const { return serial.getText(radix); }
    // The unique identifier's bytes (a BIT STRING of whole bytes): new copy (delete[]) or null; a
    // copy kept, null leaves none.
    unsigned char* getIssuerUID() const { return issuerUID.copy(); }
    uint32_t getIssuerUIDLength() const { return issuerUID.size(); }
    const unsigned char* peekIssuerUID() const { return issuerUID.get(); }
    void setIssuerUID(const unsigned char* bytes, uint32_t n) { issuerUID.set(bytes, n); }

    uint32_t encodedLength(Buffer* b) const;
    void encode(Buffer* b) const;
    // The same content under an implicit tag instead of 0x30.
    void encodeTagged(unsigned char tag, Buffer* b) const;
    int decode(Buffer* b);
    int decodeTagged(unsigned char tag, Buffer* b);

private:
    uint32_t contentLength(Buffer* b) const;

    std::unique_ptr<GeneralNames> issuer;
    BigInteger serial;
    OwnedBytes issuerUID;
};
