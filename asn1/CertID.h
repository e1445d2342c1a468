// The identifier of one certificate in OCSP (RFC 6960 CertID): SEQUENCE { hashAlgorithm
// AlgorithmIdentifier, issuerNameHash OCTET STRING, issuerKeyHash OCTET STRING, serialNumber
// INTEGER }. Each hash keeps its own bytes and length; getHashLength is the length of the hash set
// last. An absent hash is written as NULL (05 00). A decode whose two hashes differ in length
// fails: one algorithm makes both.
#pragma once

#include "BigInteger.h"
#include "OwnedBytes.h"

#include <cstdint>
#include <memory>

class AlgorithmIdentifier;
class Buffer;

class CertID {
public:
    CertID();
    CertID(const CertID&) = delete;
    CertID& operator=(const CertID&) = delete;
    ~CertID();

    CertID* clone() const;

    // Deep copy in (null clears) and out (null when absent); the text form builds the algorithm
    // from dotted text.
    void setHashAlgorithm(const AlgorithmIdentifier* algorithm);
    void setHashAlgorithmByOid(const char* oidText);
    AlgorithmIdentifier* getHashAlgorithm() const;
    const AlgorithmIdentifier* peekHashAlgorithm() const { return hashAlgorithm.get(); }

    // A copy of n bytes, and hashLength := n; null clears that hash and sets hashLength to 0.
    void setIssuerNameHash(const unsigned char* bytes, uint32_t n);
    void setIssuerKeyHash(const unsigned char* bytes, uint32_t n);
    // New copies (delete[]) of the whole hash, null when absent.
    unsigned char* getIssuerNameHash() const { return issuerNameHash.copy(); }
    unsigned char* getIssuerKeyHash() const { return issuerKeyHash.copy(); }
    const unsigned char* peekIssuerNameHash() const { return issuerNameHash.get(); }
    const unsigned char* peekIssuerKeyHash() const { return issuerKeyHash.get(); }
    uint32_t getIssuerNameHashLength() const { return issuerNameHash.size(); }
    uint32_t getIssuerKeyHashLength() const { return issuerKeyHash.size(); }
    uint32_t getHashLength() const { return hashLength; }

    void setSerialNumber(const BigInteger& value) { serialNumber = value; }
    void setSerialNumber(unsigned long value) { serialNumber.setWord(value); }
    BigInteger getSerialNumber() const { return serialNumber; }
    // Radix 16 or 10, new text (delete[]); null for other radixes.
    char* getSerialNumberText(int radix) const;

    void encode(Buffer* b) const;
    uint32_t encodedLength(Buffer* b) const;
    int decode(Buffer* b);

private:
    uint32_t contentLength(Buffer* b) const;

    std::unique_ptr<AlgorithmIdentifier> hashAlgorithm;
    OwnedBytes issuerNameHash;
    OwnedBytes issuerKeyHash;
    BigInteger serialNumber;
    uint32_t hashLength = 0;
};
