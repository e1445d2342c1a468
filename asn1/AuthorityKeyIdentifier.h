// RFC 5280 AuthorityKeyIdentifier ::= SEQUENCE { keyIdentifier [0] IMPLICIT OCTET STRING OPTIONAL,
// authorityCertIssuer [1] IMPLICIT GeneralNames OPTIONAL, authorityCertSerialNumber [2] IMPLICIT
// INTEGER OPTIONAL }, the value of extension 2.5.29.35. Issuer and serial number go together: an
// issuer without a serial number fails, and they are written together, when the issuer is set.
// An element that is not known where [1] or [2] may stand (a serial number alone among them) ends
// the decode with success at the SEQUENCE's end, so nothing inside it is read as what follows.
#pragma once

#include "BigInteger.h"
#include "OwnedBytes.h"

#include <cstdint>
#include <memory>

class Buffer;
class GeneralNames;

class AuthorityKeyIdentifier {
public:
    AuthorityKeyIdentifier();
    AuthorityKeyIdentifier(const AuthorityKeyIdentifier&) = delete;
    AuthorityKeyIdentifier& operator=(const AuthorityKeyIdentifier&) = delete;
    ~AuthorityKeyIdentifier();

    AuthorityKeyIdentifier* clone() const;
    // A copy kept (null leaves none); new copy (delete[]) or null; the length.
    void setKeyIdentifier(const unsigned char* bytes, uint32_t n) { keyIdentifier.set(bytes, n); }
    unsigned char* getKeyIdentifier() const { return keyIdentifier.copy(); }
    const unsigned char* peekKeyIdentifier() const { return keyIdentifier.get(); }
    uint32_t getKeyIdentifierLength() const { return keyIdentifier.size(); }
    // Both members at once; null names clear both.
    void setAuthorityCertIssuerAndSerial(const GeneralNames* issuer, const BigInteger& serial);
    void setAuthorityCertIssuerAndSerial(const GeneralNames* issuer, unsigned long serial);
    // Deep copy (delete by the caller), null when absent.
    GeneralNames* getAuthorityCertIssuer() const;
    const GeneralNames* peekAuthorityCertIssuer() const { return authorityCertIssuer.get(); }
    BigInteger getAuthorityCertSerialNumber() const { return authorityCertSerialNumber; }
    // New text (delete[]) in radix 16 or 10; null for any other radix.
    char* getAuthorityCertSerialNumberText(int radix) const {
        return authorityCertSerialNumber.getText(radix);
    }

    uint32_t encodedLength(Buffer* b) const;
    void encode(Buffer* b) const;
    // The same content under an implicit tag instead of 0x30.
    void encodeTagged(unsigned char tag, Buffer* b) const;
    // Definite lengths only.
    int decode(Buffer* b);
    int decodeTagged(unsigned char tag, Buffer* b);

private:
    uint32_t contentLength(Buffer* b) const;

    OwnedBytes keyIdentifier;
    std::unique_ptr<GeneralNames> authorityCertIssuer;
    BigInteger authorityCertSerialNumber;
};
