// RFC 5280 PolicyQualifierInfo ::= SEQUENCE { policyQualifierId OBJECT IDENTIFIER, qualifier }:
// the qualifier is required; its alternative follows its tag (Qualifier).
#pragma once

#include <cstdint>
#include <memory>

class Buffer;
class ObjectIdentifier;
class Qualifier;

class PolicyQualifierInfo {
public:
    PolicyQualifierInfo();
    PolicyQualifierInfo(const PolicyQualifierInfo&) = delete;
    PolicyQualifierInfo& operator=(const PolicyQualifierInfo&) = delete;
    ~PolicyQualifierInfo();

    PolicyQualifierInfo* clone() const;
    // From dotted text (null clears); new dotted text (delete[]) or null.
    void setPolicyQualifierId(const char* oidText);
    char* getPolicyQualifierId() const;
    // 255 when the identifier is the one named / has the same arcs; 0 otherwise or when unset.
    unsigned char hasPolicyQualifierId(const char* oidText) const;
    unsigned char matchesPolicyQualifierId(const ObjectIdentifier* oid) const;
    // Copy in (null clears) and out (delete by the caller; null when absent).
    void setQualifier(const Qualifier* value);
    Qualifier* getQualifier() const;
    const Qualifier* peekQualifier() const { return qualifier.get(); }

    uint32_t encodedLength(Buffer* b) const;
    void encode(Buffer* b) const;
    // Definite lengths only; the SEQUENCE must be used up.
    int decode(Buffer* b);

private:
    uint32_t contentLength(Buffer* b) const;

    std::unique_ptr<ObjectIdentifier> policyQualifierId;
    std::unique_ptr<Qualifier> qualifier;
};
