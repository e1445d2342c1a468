// RFC 5280 PolicyInformation ::= SEQUENCE { policyIdentifier OBJECT IDENTIFIER, policyQualifiers
// SEQUENCE OF PolicyQualifierInfo OPTIONAL }: one certificate policy, and the policy of the
// time-stamp tokens whose TSTInfo carries a whole PolicyInformation.
#pragma once

#include <cstdint>
#include <memory>

class Buffer;
class ObjectIdentifier;
class PolicyQualifiers;

class PolicyInformation {
public:
    PolicyInformation();
    // The policy of the dotted text, without qualifiers.
    explicit PolicyInformation(const char* oidText);
    PolicyInformation(const PolicyInformation&) = delete;
    PolicyInformation& operator=(const PolicyInformation&) = delete;
    ~PolicyInformation();

    PolicyInformation* clone() const;
    // From dotted text (null clears); new dotted text (delete[]) or null.
    void setPolicyIdentifier(const char* oidText);
    char* getPolicyIdentifier() const;
    const ObjectIdentifier* peekPolicyIdentifier() const { return policyIdentifier.get(); }
    // 255 when the policy is the one named / has the same arcs; 0 otherwise or when unset.
    unsigned char hasPolicyIdentifier(const char* oidText) const;
    unsigned char matchesPolicyIdentifier(const ObjectIdentifier* oid) const;
    unsigned char matchesPolicyIdentifier(const ObjectIdentifier& oid) const {
        return matchesPolicyIdentifier(&oid);
    }
    // Copy in (null clears) and out (delete by the caller; null when absent).
    void setPolicyQualifiers(const PolicyQualifiers* qualifiers);
    PolicyQualifiers* getPolicyQualifiers() const;
    const PolicyQualifiers* peekPolicyQualifiers() const { return policyQualifiers.get(); }
    // Sets qualifier i's identifier from dotted text; 1, or 0 without such a qualifier.
    int setPolicyQualifierIdAt(int i, const char* oidText);

    uint32_t encodedLength(Buffer* b) const;
    void encode(Buffer* b) const;
    // Definite lengths only; the SEQUENCE must be used up.
    int decode(Buffer* b);

private:
    uint32_t contentLength(Buffer* b) const;

    std::unique_ptr<ObjectIdentifier> policyIdentifier;
    std::unique_ptr<PolicyQualifiers> policyQualifiers;
};
