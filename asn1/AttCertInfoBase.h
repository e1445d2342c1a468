// The fields that close both forms of attribute certificate info: signature AlgorithmIdentifier,
// serialNumber CertificateSerialNumber, the validity period, attributes SEQUENCE OF Attribute,
// issuerUniqueID UniqueIdentifier OPTIONAL and extensions Extensions OPTIONAL.
#pragma once

#include "BigInteger.h"
#include "OwnedBytes.h"

#include <cstddef>
#include <cstdint>
#include <memory>

class AlgorithmIdentifier;
class AttCertValidityPeriod;
class AttributeList;
class BerFrame;
class Buffer;
class Extensions;

class AttCertInfoBase {
public:
    AttCertInfoBase& operator=(const AttCertInfoBase&) = delete;

    // Deep copy out (null when absent); in from a copy or from dotted text with NULL parameters;
    // null clears.
    AlgorithmIdentifier* getSignature() const;
    void setSignature(const AlgorithmIdentifier* algorithm);
    void setSignature(const char* oidText);
    void setSignature(std::nullptr_t);
    const AlgorithmIdentifier* peekSignature() const { return signature.get(); }
    BigInteger getSerialNumber() const { return serialNumber; }
    void setSerialNumber(const BigInteger& value) { serialNumber = value; }
    void setSerialNumberWord(uint64_t value) { serialNumber.setWord(value); }
    // New text (delete[]) in radix 16 or 10; null for any other radix.
    char* getSerialNumberText(int radix) const { return serialNumber.getText(radix); }
    // Deep copies out (null when absent) and in (null clears).
    AttributeList* getAttributes() const;
    void setAttributes(const AttributeList* list);
    const AttributeList* peekAttributes() const { return attributes.get(); }
    Extensions* getExtensions() const;
    void setExtensions(const Extensions* list);
    const Extensions* peekExtensions() const { return extensions.get(); }
    // The unique identifier's bytes: new copy (delete[]) or null; a copy kept, null leaves none.
    unsigned char* getIssuerUniqueID() const { return issuerUniqueID.copy(); }
    uint32_t getIssuerUniqueIDLength() const { return issuerUniqueID.size(); }
    const unsigned char* peekIssuerUniqueID() const { return issuerUniqueID.get(); }
    void setIssuerUniqueID(const unsigned char* bytes, uint32_t n) { issuerUniqueID.set(bytes, n); }

protected:
    AttCertInfoBase();
    AttCertInfoBase(const AttCertInfoBase& other);
    ~AttCertInfoBase();

    uint32_t tailLength(Buffer* b) const;
    void encodeTail(Buffer* b) const;
    // The fields up to the end of the info's frame, which is closed.
    int decodeTail(Buffer* b, const BerFrame& frame);

    std::unique_ptr<AttCertValidityPeriod> validityPeriod;

private:
    std::unique_ptr<AlgorithmIdentifier> signature;
    BigInteger serialNumber;
    std::unique_ptr<AttributeList> attributes;
    OwnedBytes issuerUniqueID;
    std::unique_ptr<Extensions> extensions;
};
